/**
 * The home page's proxy mode and Stream Boost switch. A change is saved in the settings; a core
 * that runs picks it up by a restart (keeping the connection), one that does not at its next start.
 */
import { computed } from 'vue'
import { applyRoutingChange } from '@/connection/session'
import { proxyModeOf, xraySettingsForMode, type ProxyMode } from '@/display/home'
import { useDebugStore } from '@/stores/debug'
import { useSettingsStore } from '@/stores/settings'

export function useRoutingModes() {
  const settings = useSettingsStore()
  const debug = useDebugStore()

  const proxyMode = computed<ProxyMode>(() => proxyModeOf(settings.settings.xray, settings.isChinaUser))
  const killSwitchConflict = computed(() => settings.settings.killSwitch && proxyMode.value !== 'global')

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
