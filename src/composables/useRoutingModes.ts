/**
 * The home page's proxy mode and Stream Boost switch. A change is saved in the settings; a core
 * that runs picks it up by a restart (with the system proxy when connected), one that does not
 * at its next start.
 */
import { computed } from 'vue'
import type { StartOptions } from '@/connection/core-start'
import { proxyModeOf, xraySettingsForMode, type ProxyMode } from '@/display/home'
import type { NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'

export function useRoutingModes(queueStartNode: (node: NodeRecord, options: StartOptions) => Promise<void>) {
  const connection = useConnectionStore()
  const servers = useServersStore()
  const settings = useSettingsStore()
  const debug = useDebugStore()

  const proxyMode = computed<ProxyMode>(() => proxyModeOf(settings.settings.xray, settings.isChinaUser))
  const killSwitchConflict = computed(() => settings.settings.killSwitch && proxyMode.value !== 'global')

  async function applyRoutingChange(): Promise<void> {
    const node = servers.selectedNode
    if (!connection.isXrayRunning || !node) return
    const wasConnected = connection.isConnected
    connection.setSwitching(true)
    debug.info('正在应用新的分流设置...')
    try {
      await queueStartNode(node, { forceRestart: true, skipProxy: !wasConnected })
    } finally {
      connection.setSwitching(false)
    }
  }

  async function setProxyMode(mode: ProxyMode): Promise<void> {
    if (mode === proxyMode.value) return
    await settings.updateSettings({ xray: xraySettingsForMode(settings.settings.xray, mode) })
    debug.info(`代理模式已切换: ${mode}`)
    await applyRoutingChange()
  }

  async function toggleStreamBoost(): Promise<void> {
    const value = !settings.settings.xray.youtubeAdBlock
    await settings.updateSettings({ xray: { ...settings.settings.xray, youtubeAdBlock: value } })
    debug.info(`分流设置已更改: youtubeAdBlock = ${value}`)
    await applyRoutingChange()
  }

  return { proxyMode, killSwitchConflict, setProxyMode, toggleStreamBoost }
}
