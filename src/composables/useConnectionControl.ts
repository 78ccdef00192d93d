/**
 * The home page's routines: the connect button and the tray's toggle, the node list, the
 * purchase page, and the page's life: the check of the core when it opens, the pre-start, the
 * clock, and the pieces it owns while shown (the tray items, the routing switches, the
 * supervision of a connection).
 *
 * What changes the tunnel is the session owner's (`connection/session.ts`); this only asks.
 */
import { computed, onScopeDispose, ref, watch } from 'vue'
import { useI18n } from 'vue-i18n'
import { apiErrorText } from '@/account/forms'
import { openSignedIn } from '@/account/web-login'
import { whenLocalStateLoaded } from '@/app/startup'
import { PRODUCT_NAME } from '@/constants/product'
import { ask } from '@/bridge/plugins'
import {
  checkCoreOnOpen,
  clearHomeLine,
  clearLineForPress,
  connect,
  disconnect,
  forceDisconnect,
  homeLineTexts,
  notePressWithoutConfiguration,
  preStart as preStartCore,
} from '@/connection/session'
import { tunnelPort } from '@/connection/steps'
import { connectedNode, membershipRequirement, namedNode, type DisplayState } from '@/display/home'
import { AUTO_SELECT_NODE, AUTO_SELECT_NODE_ID, type NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { configContextKey, useServersStore } from '@/stores/servers'
import { fetchClientConfig } from '@/stores/client-config'
import { testAllNodeLatencies } from '@/stores/latency'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { messageOf } from '@/utils/message'
import { findById } from '@/utils/same-id'
import { useDisplayState } from './useDisplayState'
import { useRoutingModes } from './useRoutingModes'
import { useSupervision } from './useSupervision'
import { useTrayItems } from './useTrayItems'
import { useViewInterval } from './useViewInterval'

export const PURCHASE_PATH = '/dashboard/membership'
export const CLOCK_INTERVAL_MS = 1000

export function useConnectionControl() {
  const { t, locale } = useI18n()
  const connection = useConnectionStore()
  const servers = useServersStore()
  const settings = useSettingsStore()
  const user = useUserStore()
  const release = useReleaseStore()
  const debug = useDebugStore()

  // The last failure reported and every standing condition, each for as long as its cause stands.
  const errorLine = computed(() => homeLineTexts(t).join('\n'))
  const selectorVisible = ref(false)
  const refreshing = ref(false)
  // The service's word outlives this page (the user may be elsewhere when it comes): the store keeps it.
  const trafficExhaustedVisible = computed({
    get: () => connection.serviceEndedReason === 'traffic_exhausted',
    set: (visible: boolean) => {
      if (!visible) connection.dismissServiceEnded()
    },
  })
  const trialDeniedVisible = ref(false)
  const clock = ref(Date.now())
  const clockTicks = useViewInterval(() => (clock.value = Date.now()), CLOCK_INTERVAL_MS)

  const display = useDisplayState(connection)

  const transitionUnderWay = computed(
    () => connection.isConnecting || connection.isDisconnecting || connection.isXrayStarting || connection.isSwitching,
  )
  const requirement = computed(() =>
    membershipRequirement(servers.noMembership, servers.membershipInfo, user.membership),
  )
  // The node the page and the tray name: the selection, or the one a connected core runs instead.
  const node = computed(() =>
    namedNode(servers.selectedNode, connectedNode(connection.isConnected, connection.session, servers.nodes)),
  )
  // The port the core listens on while one runs (a new setting it could not take up yet is said
  // under its field), else the setting the next start takes.
  const localPort = computed(() => tunnelPort())

  const { heartbeat, probe, watchdog } = useSupervision({
    shown: display.shown,
    forceDisconnect: endSession,
    refreshNodes,
  })
  const routing = useRoutingModes()
  const tray = useTrayItems({
    shown: display.shown,
    node,
    onToggle: () => {
      if (!transitionUnderWay.value) void toggleConnection()
    },
    onOpenNodes: () => (selectorVisible.value = true),
  })

  // ---- connect and disconnect ----

  async function toggleConnection(): Promise<void> {
    try {
      await pressConnect()
    } finally {
      display.follow()
    }
  }

  async function pressConnect(): Promise<void> {
    preStartPendingSince = null
    if (!connection.isConnected) {
      // Asked now; the connect waits for the answer only before it changes the tunnel.
      void release.refresh()
      if (release.forceUpdate) return
    }
    clearLineForPress()
    const disconnecting = connection.isConnected
    display.showNow(disconnecting ? 'disconnecting' : 'connecting')
    if (disconnecting) {
      heartbeat.stopHeartbeat()
      return disconnect()
    }
    if (connection.isConnecting || connection.isSwitching) return

    if (servers.configContext !== configContextKey()) {
      await refreshNodes()
      if (servers.configContext !== configContextKey()) {
        // Said while it stands: whatever fetch brings the configuration takes it away.
        notePressWithoutConfiguration()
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
    return connect(node)
  }

  /**
   * Ends the session on the service's word, which stands whatever the user did meanwhile; a service
   * that says the traffic is used up gets its notice, also when the user left this page meanwhile.
   */
  async function endSession(reason: string): Promise<void> {
    heartbeat.stopHeartbeat()
    await forceDisconnect(reason)
  }

  // ---- node list, purchase page ----

  async function refreshNodes(): Promise<void> {
    if (refreshing.value) return
    refreshing.value = true
    servers.setLoading(true)
    debug.info('正在刷新节点列表...')
    try {
      const data = await fetchClientConfig(t('errors.unknown'))
      if (servers.noMembership && (connection.isConnected || connection.isXrayRunning)) {
        debug.warn('刷新配置发现会员已失效，断开连接')
        void endSession('membership_expired')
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
    clearHomeLine()
    debug.info('正在生成登录链接...')
    try {
      await openSignedIn(PURCHASE_PATH, { beforeOpen: () => debug.info('正在打开浏览器...') })
      debug.info('已打开浏览器，请在浏览器中完成购买')
    } catch (error) {
      connection.reportFailure('purchase', apiErrorText(error, 'errors.openPurchasePageFailed'))
      debug.error('打开购买页面失败', messageOf(error))
    }
  }

  // ---- the page's life ----

  let disposed = false
  // The session version when the page found no nodes to pre-start with; any session operation
  // since (a connect the user pressed among them) voids the pre-start.
  let preStartPendingSince: number | null = null

  function onFocus(): void {
    if (servers.noMembership) void refreshNodes()
  }

  /**
   * Brings the core to "proxy ready" (or connects, with auto-connect) for the node to start,
   * unless a core runs or something else touched the session since.
   */
  function preStart(): void {
    preStartPendingSince = null
    if (connection.isXrayRunning || connection.isXrayStarting || !user.accessToken || requirement.value.required) return
    if (servers.nodes.length === 0) {
      // The node list may still be on its way from the shell's own fetch.
      preStartPendingSince = connection.sessionVersion
      return
    }
    const pick = servers.canFreeSelectNode
      ? (servers.lastConnectedNodeId ?? servers.selectedNodeId ?? AUTO_SELECT_NODE_ID)
      : AUTO_SELECT_NODE_ID
    // Selected by the start itself once it runs: a pre-start that yields to a core started meanwhile
    // (by the user's pick, say) leaves the selection to what that core runs.
    const listed = pick === AUTO_SELECT_NODE_ID ? undefined : findById(servers.nodes, pick)
    const node: NodeRecord = listed ?? { ...AUTO_SELECT_NODE, tags: [], name: t('nodes.bestNode') }
    const connectAtOnce = settings.settings.autoConnect
    if (connectAtOnce) debug.info('自动连接中...', { id: node.id, name: node.name })
    else debug.info('预热代理到就绪态...', { nodeId: node.id })
    void preStartCore(node, connectAtOnce, connection.sessionVersion)
  }

  watch(
    () => servers.nodes.length,
    (count) => {
      const since = preStartPendingSince
      if (since === null || count === 0 || disposed) return
      if (since === connection.sessionVersion) preStart()
      else preStartPendingSince = null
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
    tray.listenToItems()
    window.addEventListener('focus', onFocus)

    await whenLocalStateLoaded()
    if (disposed) return
    tray.sendTexts()

    await checkCoreOnOpen()
    if (disposed) return
    // A connection that came up later is picked up by the supervision's own watcher.
    if (connection.isConnected) void heartbeat.startHeartbeat()

    if (user.accessToken && servers.nodes.length === 0) await refreshNodes()
    if (disposed) return
    if (user.accessToken && servers.selectedNodeId === null) servers.selectNode(AUTO_SELECT_NODE_ID)
    preStart()
  }

  // The clock, the pending display update and the supervision end with the scope on their own.
  onScopeDispose(() => {
    disposed = true
    preStartPendingSince = null
    window.removeEventListener('focus', onFocus)
    tray.stop()
  })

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
    proxyMode: routing.proxyMode,
    killSwitchConflict: routing.killSwitchConflict,
    requirement,
    node,
    localPort,
    labels: tray.labels,
    // routines
    toggleConnection,
    forceDisconnect: endSession,
    refreshNodes,
    openPurchasePage,
    setProxyMode: routing.setProxyMode,
    toggleStreamBoost: routing.toggleStreamBoost,
    mount,
    // supervision
    heartbeat,
    probe,
    watchdog,
  }
}

export type ConnectionControl = ReturnType<typeof useConnectionControl>
export type { DisplayState }
