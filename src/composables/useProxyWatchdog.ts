/**
 * While connected, checks every 15 s that the system proxy still points at the local inbound and
 * sets it again when someone else changed it. The re-set is a non-superseding session operation
 * for the very session it saw, so a user action or a new session voids it.
 */
import { onScopeDispose, watch } from 'vue'
import { getSystemProxyInfo, setProxy, type SystemProxyInfo } from '@/bridge/native-commands'
import { LOCAL_HOST } from '@/connection/core-start'
import type { useConnectionStore } from '@/stores/connection'
import type { useDebugStore } from '@/stores/debug'
import type { useSettingsStore } from '@/stores/settings'

export const PROXY_WATCHDOG_INTERVAL_MS = 15_000

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '::1', '[::1]'])

/** Whether the system proxy points at our local inbound on `localPort`. */
export function isOurProxy(info: SystemProxyInfo, localPort: number): boolean {
  const host = typeof info.host === 'string' ? info.host.trim().toLowerCase() : ''
  return info.enable === true && LOOPBACK_HOSTS.has(host) && info.port === localPort
}

export interface ProxyWatchdogOptions {
  connectionStore: ReturnType<typeof useConnectionStore>
  settingsStore: ReturnType<typeof useSettingsStore>
  debugStore: ReturnType<typeof useDebugStore>
}

export function useProxyWatchdog(options: ProxyWatchdogOptions) {
  const { connectionStore: connection, settingsStore: settings, debugStore: debug } = options
  let timer: ReturnType<typeof setInterval> | undefined

  async function checkProxy(): Promise<void> {
    if (!connection.isConnected || connection.isSwitching) return
    const info = await getSystemProxyInfo()
    if (!info || !connection.isConnected) return
    const port = settings.settings.localPort
    if (isOurProxy(info, port)) return
    debug.warn('检测到系统代理被外部关闭或改动，自动恢复', { enable: info.enable, host: info.host, port: info.port })
    const seen = connection.session
    await connection.enqueueSessionOperation(async (isCurrent) => {
      if (!isCurrent() || !connection.isConnected || connection.session !== seen) return
      const result = await setProxy(LOCAL_HOST, settings.settings.localPort)
      if (!result.success && isCurrent()) debug.error('系统代理自动恢复失败', result.error)
    })
  }

  function stopProxyWatchdog(): void {
    clearInterval(timer)
    timer = undefined
  }

  const stopWatching = watch(
    () => connection.isConnected,
    (connected) => {
      stopProxyWatchdog()
      if (connected) timer = setInterval(() => void checkProxy(), PROXY_WATCHDOG_INTERVAL_MS)
    },
    { immediate: true },
  )

  function dispose(): void {
    stopWatching()
    stopProxyWatchdog()
  }

  onScopeDispose(dispose)

  return { checkProxy, stopProxyWatchdog: dispose }
}
