/**
 * The supervision of a connected session while the home page is shown: the heartbeat, the
 * tunnel probe, the proxy watchdog and the exit-address log. It starts whenever the connection
 * is up and settled, whoever brought it up, and ends with the page; it changes the tunnel only
 * through the session owner.
 */
import { watch, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { features } from '@/stores/features'
import { getExitIp } from '@/bridge/native-commands'
import { clearHomeLine, failOver, rebuildConnectedCore } from '@/connection/session'
import { tunnelPort } from '@/connection/steps'
import type { DisplayState } from '@/display/home'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { useHeartbeat } from './useHeartbeat'
import { useProxyWatchdog } from './useProxyWatchdog'
import { useTunnelProbe } from './useTunnelProbe'

/** What the supervision asks of the home page. */
export interface SupervisionHooks {
  /** The state the page shows. */
  shown: Readonly<Ref<DisplayState>>
  forceDisconnect(reason: string): Promise<void>
  refreshNodes(): Promise<void>
}

export function useSupervision(hooks: SupervisionHooks) {
  const { t } = useI18n()
  const connection = useConnectionStore()
  const servers = useServersStore()
  const settings = useSettingsStore()
  const debug = useDebugStore()

  let heartbeat: ReturnType<typeof useHeartbeat> | undefined
  const probe = useTunnelProbe({
    connectionStore: connection,
    serversStore: servers,
    debugStore: debug,
    sendHeartbeat: () => heartbeat!.sendHeartbeat(),
    // Decided now, for the connection the probe watched: a user action meanwhile voids it.
    restartOnNode: (node) => failOver(node, connection.sessionVersion),
    showError: (text) => connection.reportFailure('probe', text),
    clearError: (afterFailures) => clearHomeLine(afterFailures ? undefined : ['probe']),
    allFailedText: () => t('errors.allEntriesFailed'),
  })
  heartbeat = useHeartbeat({
    connectionStore: connection,
    serversStore: servers,
    userStore: useUserStore(),
    settingsStore: settings,
    debugStore: debug,
    onForceDisconnect: (reason) => void hooks.forceDisconnect(reason),
    onAnnouncement: (announcement) => features().announcements?.updateFromHeartbeat?.(announcement),
    onConfigUpdated: () => hooks.refreshNodes(),
    onRebuildRestart: rebuildConnectedCore,
    startTunnelProbe: probe.startTunnelProbe,
    stopTunnelProbe: probe.stopTunnelProbe,
  })
  const watchdog = useProxyWatchdog({ connectionStore: connection, debugStore: debug })

  // The page shown supervises a connection once it is up and settled, whoever brought it up: a
  // start begun on a page left meanwhile, a region reload, a restart while connected (whose
  // "connecting" can stop the probe on its way). The heartbeat ignores a start while it runs.
  watch(
    () => connection.isConnected && !connection.isSwitching,
    (settled) => {
      if (settled) void heartbeat!.startHeartbeat()
    },
  )

  // Each time the page comes to show the connection as up, the address seen through the tunnel.
  watch(hooks.shown, async (shown, before) => {
    if (shown !== 'connected' || before === 'connected') return
    const exitIp = await getExitIp(tunnelPort())
    if (exitIp && connection.isConnected) debug.info('出口 IP 自检', { exitIp })
  })

  return { heartbeat, probe, watchdog }
}
