/**
 * While connected, checks every 15 s that the system proxy still points at the local inbound and
 * has the session owner set it again when someone else changed it, for the very session it saw,
 * so a user action or a new session voids the re-set.
 */
import { onScopeDispose, watch } from 'vue'
import { restoreProxy } from '@/connection/session'
import { askProxy, isOurProxy, tunnelPort } from '@/connection/steps'
import type { useConnectionStore } from '@/stores/connection'
import type { useDebugStore } from '@/stores/debug'

export const PROXY_WATCHDOG_INTERVAL_MS = 15_000

export interface ProxyWatchdogOptions {
  connectionStore: ReturnType<typeof useConnectionStore>
  debugStore: ReturnType<typeof useDebugStore>
}

export function useProxyWatchdog(options: ProxyWatchdogOptions) {
  const { connectionStore: connection, debugStore: debug } = options
  let timer: ReturnType<typeof setInterval> | undefined

  async function checkProxy(): Promise<void> {
    if (!connection.isConnected || connection.isSwitching) return
    const info = await askProxy()
    if (!info || !connection.isConnected) return
    if (isOurProxy(info, tunnelPort())) return
    debug.warn('检测到系统代理被外部关闭或改动，自动恢复', { enable: info.enable, host: info.host, port: info.port })
    await restoreProxy()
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
