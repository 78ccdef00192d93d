/**
 * The home page's routines: connect and disconnect, start the core for a node (hot switch or a
 * full start, then the system proxy), disconnect by force, refresh the node list, open the
 * purchase page, change the proxy mode, and the page's life: the pre-start when it opens, the
 * tray texts and picks, and the supervision of a connected session (heartbeat, tunnel probe,
 * proxy watchdog, exit-address log).
 *
 * Everything that changes the tunnel runs as a session operation of the connection store.
 */
import { computed, onScopeDispose, ref, watch } from 'vue'
import { useI18n } from 'vue-i18n'
import { clientApi } from '@/api/api-client'
import { mapApiError } from '@/api/api-errors'
import { features } from '@/app/features'
import { whenLocalStateLoaded } from '@/app/startup'
import { PRODUCT_NAME } from '@/app/product'
import { clearProxy, getExitIp, isVpnRunning, setProxy, stopXray, updateTray } from '@/bridge/native-commands'
import { ask, listen, openUrl, type Unlisten } from '@/bridge/plugins'
import { hotSwitch, LOCAL_HOST, resolveTarget, sessionCurrency, sessionNodeId, startCore } from '@/connection/core-start'
import {
  membershipRequirement,
  proxyModeOf,
  trayLabels,
  xraySettingsForMode,
  type DisplayState,
  type ProxyMode,
} from '@/pages/home-view'
import { AUTO_SELECT_NODE, AUTO_SELECT_NODE_ID, type NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { configContextKey, fetchClientConfig, testAllNodeLatencies, useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { applyKillSwitchSetting, deactivateKillSwitch } from '@/utils/kill-switch'
import { messageOf } from '@/utils/message'
import type { IsCurrent } from '@/utils/operation-queue'
import { useDisplayState } from './useDisplayState'
import { useHeartbeat } from './useHeartbeat'
import { useProxyWatchdog } from './useProxyWatchdog'
import { useTunnelProbe } from './useTunnelProbe'
import { useViewInterval } from './useViewInterval'

export const TRAY_TOGGLE_EVENT = 'tray://toggle-connection'
export const TRAY_NODE_SELECTOR_EVENT = 'tray://open-node-selector'
export const PURCHASE_PATH = '/dashboard/membership'
export const CLOCK_INTERVAL_MS = 1000

export interface StartOptions {
  forceRestart?: boolean
  skipProxy?: boolean
}

export function useConnectionControl() {
  const { t, te, locale } = useI18n()
  const connection = useConnectionStore()
  const servers = useServersStore()
  const settings = useSettingsStore()
  const user = useUserStore()
  const release = useReleaseStore()
  const debug = useDebugStore()

  const errorLine = ref('')
  const selectorVisible = ref(false)
  const refreshing = ref(false)
  const trafficExhaustedVisible = ref(false)
  const trialDeniedVisible = ref(false)
  const clock = ref(Date.now())
  const clockTicks = useViewInterval(() => (clock.value = Date.now()), CLOCK_INTERVAL_MS)

  const display = useDisplayState(connection)

  const transitionUnderWay = computed(
    () => connection.isConnecting || connection.isDisconnecting || connection.isXrayStarting || connection.isSwitching,
  )
  const proxyMode = computed<ProxyMode>(() => proxyModeOf(settings.settings.xray, settings.isChinaUser))
  const killSwitchConflict = computed(() => settings.settings.killSwitch && proxyMode.value !== 'global')
  const requirement = computed(() =>
    membershipRequirement(servers.noMembership, servers.membershipInfo, user.membership),
  )

  const translate = (key: string, values?: Record<string, unknown>) => (values ? t(key, values) : t(key))
  const hasKey = (key: string, code?: string) => (code ? te(key, code) : te(key))
  const killSwitchContext = () => ({ serversStore: servers, settingsStore: settings, debugStore: debug, t: translate })

  function clearError(): void {
    errorLine.value = ''
  }

  function showError(text: string): void {
    errorLine.value = text
  }

  /** Applies the kill-switch setting for the running session; its failure only fills the error line. */
  async function applyKillSwitch(): Promise<void> {
    const result = await applyKillSwitchSetting(killSwitchContext())
    if (!result.ok) showError(result.error)
  }

  // ---- supervision of a connected session ----

  let heartbeat: ReturnType<typeof useHeartbeat> | undefined
  const probe = useTunnelProbe({
    connectionStore: connection,
    serversStore: servers,
    settingsStore: settings,
    debugStore: debug,
    sendHeartbeat: () => heartbeat!.sendHeartbeat(),
    restartOnNode: (node) => queueStartNode(node, { forceRestart: true }),
    showError,
    clearError,
    allFailedText: () => t('errors.allEntriesFailed'),
  })
  heartbeat = useHeartbeat({
    connectionStore: connection,
    serversStore: servers,
    userStore: user,
    settingsStore: settings,
    debugStore: debug,
    onForceDisconnect: (reason) => void forceDisconnect(reason),
    onAnnouncement: (announcement) => features().announcements?.updateFromHeartbeat?.(announcement),
    onConfigUpdated: () => refreshNodes(),
    onRebuildRestart: async () => {
      const id = connection.connectedNodeId
      const node = servers.nodes.find((candidate) => id !== null && String(candidate.id) === String(id))
      if (node) await queueStartNode(node, { forceRestart: true, skipProxy: true })
    },
    onRelayMembersChanged: applyKillSwitch,
    startTunnelProbe: probe.startTunnelProbe,
    stopTunnelProbe: probe.stopTunnelProbe,
  })
  const watchdog = useProxyWatchdog({ connectionStore: connection, settingsStore: settings, debugStore: debug })

  // Each time the page comes to show the connection as up, the address seen through the tunnel.
  watch(display.shown, async (shown, before) => {
    if (shown !== 'connected' || before === 'connected') return
    const exitIp = await getExitIp(settings.settings.localPort)
    if (exitIp && connection.isConnected) debug.info('出口 IP 自检', { exitIp })
  })

  // ---- starting a node ----

  async function startNode(node: NodeRecord, options: StartOptions, queueCurrent: IsCurrent): Promise<void> {
    if (release.forceUpdate) return
    clearError()
    const isCurrent = sessionCurrency(queueCurrent)
    connection.setSwitching(true)
    try {
      const target = resolveTarget(node)
      if (!options.forceRestart) {
        const outcome = await hotSwitch(node, target, isCurrent)
        if (outcome === 'superseded') return
        if (outcome === 'switched') {
          await applyKillSwitch()
          return
        }
      }

      const started = await startCore(node, isCurrent, { afterStop: () => heartbeat!.resetTrafficStats() })
      if (!started) return
      const { snapshot, localPort } = started
      const nodeId = sessionNodeId(snapshot)

      if (options.skipProxy) {
        if (connection.isConnected) await applyKillSwitch()
        return
      }
      debug.info('设置系统代理...')
      connection.setConnecting()
      const proxied = await setProxy(LOCAL_HOST, localPort)
      if (!isCurrent()) return
      if (!proxied.success) {
        connection.setError()
        throw new Error(proxied.error || t('errors.setProxyFailed'))
      }
      connection.setConnected(nodeId)
      await applyKillSwitch()
      if (!isCurrent()) return
      void heartbeat!.startHeartbeat()
      debug.info('已连接', { id: nodeId, name: (snapshot.node as { name?: string } | null)?.name })
    } catch (error) {
      if (!isCurrent()) return
      showError(mapApiError(error, t('errors.connectionFailed'), translate, hasKey))
      debug.error('快速连接失败', messageOf(error))
      connection.setXrayError()
    } finally {
      connection.setSwitching(false)
    }
  }

  /** Starts `node` as a user action, superseding every earlier session operation. */
  async function runStartNode(node: NodeRecord, options: StartOptions): Promise<void> {
    await connection.runSessionOperation((isCurrent) => startNode(node, options, isCurrent))
  }

  /** Refreshes the release policy; unless an update is forced, starts `node` as a user action. */
  async function queueStartNode(node: NodeRecord, options: StartOptions = {}): Promise<void> {
    await release.refresh()
    if (release.forceUpdate) return
    await runStartNode(node, options)
  }

  // ---- connect and disconnect ----

  async function disconnect(): Promise<void> {
    heartbeat!.stopHeartbeat()
    await connection.runSessionOperation(async (isCurrent) => {
      connection.setDisconnecting()
      const cleared = await clearProxy()
      if (!isCurrent()) return
      if (!cleared.success) {
        showError(cleared.error || t('errors.disconnectFailed'))
        connection.setError()
        return
      }
      await deactivateKillSwitch(debug)
      if (isCurrent()) connection.setDisconnected()
    })
  }

  /** The core already runs with the current configuration: only the system proxy is set. */
  async function shortConnect(): Promise<void> {
    const key = configContextKey()
    await connection.runSessionOperation(async (queueCurrent) => {
      const isCurrent = () =>
        queueCurrent() &&
        servers.configContext === key &&
        configContextKey() === key &&
        connection.session?.context === key
      if (!isCurrent()) return
      connection.setConnecting()
      const proxied = await setProxy(LOCAL_HOST, settings.settings.localPort)
      if (!isCurrent()) return
      if (!proxied.success) {
        showError(proxied.error || t('errors.setProxyFailed'))
        connection.setError()
        return
      }
      connection.setConnected(sessionNodeId(connection.session))
      await applyKillSwitch()
      if (isCurrent()) void heartbeat!.startHeartbeat()
    })
  }

  async function toggleConnection(): Promise<void> {
    if (!connection.isConnected) {
      await release.refresh()
      if (release.forceUpdate) return
    }
    clearError()
    const disconnecting = connection.isConnected
    display.showNow(disconnecting ? 'disconnecting' : 'connecting')
    if (disconnecting) return disconnect()
    if (connection.isConnecting || connection.isSwitching) return

    if (servers.configContext !== configContextKey()) {
      await refreshNodes()
      if (servers.configContext !== configContextKey()) {
        showError(t('errors.generateNodeConfigFailed'))
        display.resync()
        return
      }
    }
    if (servers.noMembership) await refreshNodes()
    const needed = requirement.value
    if (needed.required) {
      display.resync()
      const yes = await ask(t(needed.reasonKey!), { title: PRODUCT_NAME }).catch(() => false)
      if (yes) await openPurchasePage()
      return
    }
    if (!servers.canFreeSelectNode) servers.selectNode(AUTO_SELECT_NODE_ID)
    const node = servers.selectedNode
    if (!node) {
      display.resync()
      selectorVisible.value = true
      return
    }
    if (!connection.isXrayRunning || connection.session?.context !== servers.configContext) {
      // The press has just refreshed the release policy; the host's own gate still guards the start.
      return runStartNode(node, { forceRestart: true })
    }
    return shortConnect()
  }

  /** Ends the session on the system's initiative: kill switch, system proxy, then the core. */
  async function forceDisconnect(reason: string): Promise<void> {
    heartbeat!.stopHeartbeat()
    await connection.runSessionOperation(async (isCurrent) => {
      await deactivateKillSwitch(debug)
      if (!isCurrent()) return
      await clearProxy()
      if (!isCurrent()) return
      await stopXray()
      if (!isCurrent()) return
      connection.setXrayStopped()
      connection.setDisconnected()
      if (reason === 'traffic_exhausted') trafficExhaustedVisible.value = true
    })
  }

  // ---- node list, purchase page, routing modes ----

  async function refreshNodes(): Promise<void> {
    if (refreshing.value) return
    refreshing.value = true
    servers.setLoading(true)
    debug.info('正在刷新节点列表...')
    try {
      const data = await fetchClientConfig(t('errors.unknown'))
      if (servers.noMembership && (connection.isConnected || connection.isXrayRunning)) {
        debug.warn('刷新配置发现会员已失效，断开连接')
        void forceDisconnect('membership_expired')
      }
      if (data) {
        debug.info(`已加载 ${servers.nodes.length} 个节点`)
        if (!servers.canFreeSelectNode && servers.selectedNodeId !== null && servers.selectedNodeId !== AUTO_SELECT_NODE_ID) {
          debug.info('auto_only 用户，强制切回优选节点')
          servers.selectNode(AUTO_SELECT_NODE_ID)
        }
        void testAllNodeLatencies()
      }
    } catch (error) {
      debug.error('刷新节点失败', messageOf(error))
    } finally {
      refreshing.value = false
      servers.setLoading(false)
    }
  }

  async function openPurchasePage(): Promise<void> {
    clearError()
    debug.info('正在生成登录链接...')
    try {
      const answer = await clientApi.createWebLoginToken(PURCHASE_PATH)
      const url = answer?.success !== false ? answer?.data?.url : undefined
      if (!url) throw new Error(answer?.error?.message || answer?.message || t('errors.generateLoginLinkFailed'))
      debug.info('正在打开浏览器...')
      await openUrl(url)
      debug.info('已打开浏览器，请在浏览器中完成购买')
    } catch (error) {
      showError(mapApiError(error, t('errors.openPurchasePageFailed'), translate, hasKey))
      debug.error('打开购买页面失败', messageOf(error))
    }
  }

  /** A running core picks up new routing settings by a restart; the system proxy only when connected. */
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

  // ---- tray ----

  const labels = computed(() =>
    trayLabels(
      { shown: display.shown.value, xrayStatus: connection.xrayStatus, selectedNode: servers.selectedNode },
      translate,
    ),
  )
  let trayStarted = false
  watch(
    () => JSON.stringify(labels.value),
    () => {
      if (trayStarted) void updateTray(labels.value)
    },
  )

  function onTrayToggle(): void {
    if (!transitionUnderWay.value) void toggleConnection()
  }

  // ---- the page's life ----

  let disposed = false
  const unlisteners: Promise<Unlisten | null>[] = []
  let preStartPending = false

  function onFocus(): void {
    if (servers.noMembership) void refreshNodes()
  }

  /** Brings the core to "proxy ready" (or connects, with auto-connect) for the node to start. */
  function preStart(): void {
    preStartPending = false
    if (connection.isXrayRunning || connection.isXrayStarting || !user.accessToken || requirement.value.required) return
    if (servers.nodes.length === 0) {
      // The node list may still be on its way from the shell's own fetch.
      preStartPending = true
      return
    }
    const pick = servers.canFreeSelectNode
      ? (servers.lastConnectedNodeId ?? servers.selectedNodeId ?? AUTO_SELECT_NODE_ID)
      : AUTO_SELECT_NODE_ID
    servers.selectNode(pick)
    const node: NodeRecord = servers.selectedNode ?? { ...AUTO_SELECT_NODE, tags: [], name: t('nodes.bestNode') }
    if (settings.settings.autoConnect) {
      debug.info('自动连接中...', { id: node.id, name: node.name })
      void queueStartNode(node)
    } else {
      debug.info('预热代理到就绪态...', { nodeId: node.id })
      void queueStartNode(node, { skipProxy: true })
    }
  }

  watch(
    () => servers.nodes.length,
    (count) => {
      if (preStartPending && count > 0 && !disposed) preStart()
    },
  )

  // A new language brings the node names in that language.
  watch(locale, () => {
    if (user.accessToken && servers.nodes.length > 0) void refreshNodes()
  })

  async function mount(): Promise<void> {
    if (sessionStorage.getItem('trial_denied') !== null) {
      sessionStorage.removeItem('trial_denied')
      trialDeniedVisible.value = true
    }
    clockTicks.start()
    for (const [event, handler] of [
      [TRAY_TOGGLE_EVENT, onTrayToggle],
      [TRAY_NODE_SELECTOR_EVENT, () => (selectorVisible.value = true)],
    ] as const) {
      unlisteners.push(
        listen(event, handler).catch((error: unknown) => {
          console.error(`listen ${event}:`, error)
          return null
        }),
      )
    }
    window.addEventListener('focus', onFocus)

    await whenLocalStateLoaded()
    if (disposed) return
    trayStarted = true
    void updateTray(labels.value)

    const running = await isVpnRunning()
    if (disposed) return
    connection.restoreFromStorage(running)
    if (running && connection.isConnected) void heartbeat!.startHeartbeat()

    if (user.accessToken && servers.nodes.length === 0) await refreshNodes()
    if (disposed) return
    if (user.accessToken && servers.selectedNodeId === null) servers.selectNode(AUTO_SELECT_NODE_ID)
    preStart()
  }

  function unmount(): void {
    disposed = true
    preStartPending = false
    window.removeEventListener('focus', onFocus)
    clockTicks.stop()
    display.cancelPending()
    watchdog.stopProxyWatchdog()
    for (const pending of unlisteners.splice(0)) void pending.then((unlisten) => unlisten?.())
    heartbeat!.stopHeartbeat()
  }

  onScopeDispose(unmount)

  return {
    // state
    errorLine,
    selectorVisible,
    refreshing,
    trafficExhaustedVisible,
    trialDeniedVisible,
    clock,
    shown: display.shown,
    transitionUnderWay,
    proxyMode,
    killSwitchConflict,
    requirement,
    labels,
    // routines
    toggleConnection,
    queueStartNode,
    startNode,
    forceDisconnect,
    refreshNodes,
    openPurchasePage,
    setProxyMode,
    toggleStreamBoost,
    mount,
    unmount,
    // supervision
    heartbeat,
    probe,
    watchdog,
  }
}

export type ConnectionControl = ReturnType<typeof useConnectionControl>
export type { DisplayState }
