/**
 * The home page's routines: connect and disconnect, start the core for a node (hot switch or a
 * full start, then the system proxy), disconnect by force, refresh the node list, open the
 * purchase page, and the page's life: the pre-start when it opens, the clock, and the pieces it
 * owns while shown (the tray items, the routing switches, the supervision of a connection).
 *
 * Everything that changes the tunnel runs as a session operation of the connection store.
 */
import { computed, onScopeDispose, ref, watch } from 'vue'
import { useI18n } from 'vue-i18n'
import { clientApi } from '@/api/endpoints'
import { mapApiError } from '@/api/api-errors'
import { whenLocalStateLoaded } from '@/app/startup'
import { PRODUCT_NAME } from '@/constants/product'
import { clearProxy, isVpnRunning, setProxy, stopXray } from '@/bridge/native-commands'
import { ask, openUrl } from '@/bridge/plugins'
import {
  hotSwitch,
  LOCAL_HOST,
  resolveTarget,
  sessionCurrency,
  sessionNodeId,
  startCore,
  type StartOptions,
} from '@/connection/core-start'
import { applyKillSwitchSetting, deactivateKillSwitch } from '@/connection/kill-switch'
import { membershipRequirement, type DisplayState } from '@/display/home'
import { AUTO_SELECT_NODE, AUTO_SELECT_NODE_ID, type NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore, type NodeId } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { configContextKey, useServersStore } from '@/stores/servers'
import { fetchClientConfig } from '@/stores/client-config'
import { testAllNodeLatencies } from '@/stores/latency'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { messageOf } from '@/utils/message'
import type { IsCurrent } from '@/utils/operation-queue'
import { useDisplayState } from './useDisplayState'
import { useRoutingModes } from './useRoutingModes'
import { useSupervision } from './useSupervision'
import { useTrayItems } from './useTrayItems'
import { useViewInterval } from './useViewInterval'

export const PURCHASE_PATH = '/dashboard/membership'
export const CLOCK_INTERVAL_MS = 1000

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

  /**
   * A connect abandoned during its system-proxy step: the operation after it waits for it to
   * return, and must not find a "connecting" that nobody ends. The status says what the host did.
   */
  function settleAbandonedConnect(proxied: boolean, nodeId: NodeId | null): void {
    if (!connection.isConnecting) return
    if (proxied) connection.setConnected(nodeId)
    else connection.setError()
  }

  /** Applies the kill-switch setting for the running session; its failure only fills the error line. */
  async function applyKillSwitch(): Promise<void> {
    const result = await applyKillSwitchSetting(killSwitchContext())
    if (!result.ok) showError(result.error)
  }

  const { heartbeat, probe, watchdog } = useSupervision({
    shown: display.shown,
    queueStartNode,
    forceDisconnect,
    refreshNodes,
    applyKillSwitch,
    showError,
    clearError,
  })
  const routing = useRoutingModes(queueStartNode)
  const tray = useTrayItems({
    shown: display.shown,
    onToggle: () => {
      if (!transitionUnderWay.value) void toggleConnection()
    },
    onOpenNodes: () => (selectorVisible.value = true),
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

      const started = await startCore(node, isCurrent)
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
      if (!isCurrent()) {
        settleAbandonedConnect(proxied.success, nodeId)
        return
      }
      if (!proxied.success) {
        connection.setError()
        throw new Error(proxied.error || t('errors.setProxyFailed'))
      }
      connection.setConnected(nodeId)
      await applyKillSwitch()
      if (!isCurrent()) return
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
    heartbeat.stopHeartbeat()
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
      if (!isCurrent()) {
        settleAbandonedConnect(proxied.success, sessionNodeId(connection.session))
        return
      }
      if (!proxied.success) {
        showError(proxied.error || t('errors.setProxyFailed'))
        connection.setError()
        return
      }
      connection.setConnected(sessionNodeId(connection.session))
      await applyKillSwitch()
    })
  }

  async function toggleConnection(): Promise<void> {
    preStartPendingSince = null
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
    heartbeat.stopHeartbeat()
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

  // ---- the page's life ----

  let disposed = false
  // The session version when the page found no nodes to pre-start with; any session operation
  // since (a connect the user pressed among them) voids the pre-start.
  let preStartPendingSince: number | null = null

  function onFocus(): void {
    if (servers.noMembership) void refreshNodes()
  }

  /**
   * Brings the core to "proxy ready" (or connects, with auto-connect) for the node to start. It
   * runs only while nothing else has touched the session, so it never overtakes what the user
   * asked for.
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
    servers.selectNode(pick)
    const node: NodeRecord = servers.selectedNode ?? { ...AUTO_SELECT_NODE, tags: [], name: t('nodes.bestNode') }
    const version = connection.sessionVersion
    const options: StartOptions = settings.settings.autoConnect ? {} : { skipProxy: true }
    if (settings.settings.autoConnect) debug.info('自动连接中...', { id: node.id, name: node.name })
    else debug.info('预热代理到就绪态...', { nodeId: node.id })
    void (async () => {
      await release.refresh()
      if (release.forceUpdate || connection.sessionVersion !== version) return
      await runStartNode(node, options)
    })()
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

    const running = await isVpnRunning()
    if (disposed) return
    connection.restoreFromStorage(running)
    if (running && connection.isConnected) void heartbeat.startHeartbeat()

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
    labels: tray.labels,
    // routines
    toggleConnection,
    queueStartNode,
    startNode,
    forceDisconnect,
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
