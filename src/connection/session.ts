/**
 * The session owner: every operation that changes the core, the system proxy or the kill switch
 * runs here, and nowhere else. Pages, the tray, the node selector, supervision, settings, the
 * update dialog and the user store ask for an operation; they never call the host's tunnel
 * commands themselves.
 *
 * One way to supersede: what the user asks for runs as a superseding session operation, what the
 * system does on its own (a crash restart, a relay change, a proxy re-set, the pre-start) waits
 * behind the running one and yields to any user action. One way to record a fact: every host
 * step records what it did (`steps.ts`) before its operation looks whether it is still current,
 * so the operation after it starts from what is. And whenever no operation runs or waits any
 * more, the session settles: no transition is left shown, Connected means a core runs with the
 * system proxy pointing at it, Disconnected means the proxy is off, and the kill switch is up
 * only while connected with its setting on.
 */
import { reactive, readonly } from 'vue'
import { mapApiError } from '@/api/api-errors'
import {
  checkPortAvailable,
  isKillSwitchActive,
  isVpnRunning,
  resolveXrayApiPort,
  type Outcome,
} from '@/bridge/native-commands'
import { t, te, type HasKey, type Translate } from '@/i18n'
import { AUTO_SELECT_NODE_ID, isAutoNode, type NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore, type RunningNodeId, type SessionSnapshot } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { buildSessionSnapshot, fetchClientConfig } from '@/stores/client-config'
import { testAllNodeLatencies } from '@/stores/latency'
import { useReleaseStore } from '@/stores/release'
import { configContextKey, useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { messageOf } from '@/utils/message'
import type { IsCurrent, Operation } from '@/utils/operation-queue'
import { sameId } from '@/utils/same-id'
import type { LanShareSettings } from '@/xray/assembly'
import {
  coreRunsNode,
  hotSwitch,
  resolveTarget,
  sessionCurrency,
  sessionNodeId,
  startCore,
  takeLocalPort,
  type StartOptions,
} from './core-start'
import { activateKillSwitch, applyKillSwitchSetting, deactivateKillSwitch, type KillSwitchResult } from './kill-switch'
import { generateLanPassword } from './lan-password'
import {
  coreOnSetPort,
  failedBefore,
  forgetFailures,
  liftKillSwitch,
  pointProxy,
  restartCore,
  runCore,
  runCoreAndProxy,
  stopCore,
  stopProxyAndCore,
  swapOutbounds,
  tunnelPort,
  unsetProxy,
} from './steps'

export type { StartOptions } from './core-start'

// ---- running operations ----

function stores() {
  const connection = useConnectionStore()
  // The store calls back whenever its queue runs dry; registering again is harmless.
  connection.onIdle(settle)
  return {
    connection,
    servers: useServersStore(),
    settings: useSettingsStore(),
    debug: useDebugStore(),
    release: useReleaseStore(),
  }
}

/** What the user asked for: it supersedes every earlier operation, and retries what failed before. */
function userOperation<T>(body: Operation<T>): Promise<T | false> {
  const { connection } = stores()
  forgetFailures()
  return connection.runSessionOperation(body)
}

/** What the system does on its own: it waits for the running operation and yields to any user action. */
function systemOperation<T>(body: Operation<T>): Promise<T | false> {
  return stores().connection.enqueueSessionOperation(body)
}

function killSwitchContext() {
  const { servers, settings, debug } = stores()
  return { serversStore: servers, settingsStore: settings, debugStore: debug, t }
}

/** Applies the kill-switch setting to the running session; a failure only fills the error line. */
async function applyKillSwitch(): Promise<void> {
  const result = await applyKillSwitchSetting(killSwitchContext())
  if (!result.ok) stores().connection.showError(result.error)
}

function liftFailedText(error: string | undefined): string {
  const base = t('errors.ksDeactivateFailed')
  return error ? `${base}：${error}` : base
}

/** Lifts the kill switch; a failure is shown, since it leaves the machine offline (the host's text is logged). */
async function liftOrSay(): Promise<KillSwitchResult> {
  const { connection, debug } = stores()
  const lifted = await deactivateKillSwitch(debug)
  if (!lifted.ok) connection.showError(t('errors.ksDeactivateFailed'))
  return lifted
}

/** The store says "stopped" only of a core that is gone: a stop the host refused leaves it as it was. */
function markStoppedIfGone(): void {
  const { connection } = stores()
  if (!connection.facts.core) connection.setXrayStopped()
}

/**
 * The core is gone or would not come back: the connection ends here. The settling then clears a
 * system proxy left pointing at nothing and lifts a kill switch that no connection needs.
 */
function endConnection(): void {
  markStoppedIfGone()
  stores().connection.setDisconnected()
}

// ---- settling ----

/**
 * Called when no operation runs or waits. What the last operations left half-way is put right
 * from the facts: the status from what runs, and the system proxy and the kill switch by a repair
 * of their own. A repair that fails is shown and not tried again until the user acts.
 */
function settle(): void {
  const { connection } = stores()
  const { facts } = connection
  const up = facts.core && facts.proxy
  connection.setSwitching(false)
  if (connection.xrayStatus === 'running' && !facts.core) connection.setXrayStopped()
  if (connection.isConnecting || connection.isDisconnecting || (connection.isConnected && !up)) {
    if (up) connection.setConnected(sessionNodeId(connection.session) ?? connection.activeNodeId)
    else connection.setDisconnected()
  }
  // Not disconnected while the system proxy could not be taken back: that is shown as an error.
  if (connection.status === 'disconnected' && facts.proxy && failedBefore('clearProxy')) proxyStuck()
  if (repairsNeeded().length > 0) void systemOperation(repair)
}

function proxyStuck(text?: string): void {
  const { connection } = stores()
  connection.setError()
  if (text || !connection.error) connection.showError(text || t('errors.disconnectFailed'))
}

type RepairStep = 'clearProxy' | 'liftKillSwitch' | 'loadKillSwitch'

function repairsNeeded(): RepairStep[] {
  const { connection, settings } = stores()
  const { facts } = connection
  // A disconnect whose proxy step failed leaves the proxy on a running core: still tunnelled,
  // and the user's next press decides.
  const failedDisconnect = connection.status === 'error' && facts.core && facts.proxy
  const wanted = connection.isConnected && settings.settings.killSwitch
  const needed: RepairStep[] = []
  if (facts.proxy && !connection.isConnected && !failedDisconnect && !failedBefore('clearProxy')) needed.push('clearProxy')
  if (facts.killSwitch && !wanted && !failedDisconnect && !failedBefore('liftKillSwitch')) needed.push('liftKillSwitch')
  if (!facts.killSwitch && wanted && !failedBefore('loadKillSwitch')) needed.push('loadKillSwitch')
  return needed
}

async function repair(isCurrent: IsCurrent): Promise<void> {
  const { debug } = stores()
  for (const step of repairsNeeded()) {
    if (!isCurrent()) return
    if (step === 'clearProxy') {
      debug.warn('系统代理仍指向已停止的连接，正在清除')
      const cleared = await unsetProxy()
      if (!cleared.success) proxyStuck(cleared.error)
    } else if (step === 'liftKillSwitch') {
      await liftOrSay()
    } else {
      await applyKillSwitch()
    }
  }
}

/** The kill switch would not come down although no connection needs it: the machine is offline. */
export function killSwitchStuck(): boolean {
  const { connection } = stores()
  return connection.facts.killSwitch && !connection.isConnected && failedBefore('liftKillSwitch')
}

/** Settles now unless an operation runs or waits, whose end will. */
function settleSoon(): void {
  const { connection } = stores()
  if (!connection.operationsBusy()) settle()
}

// ---- connect, start and pick ----

/**
 * Hot switch or full start for `node`, then the system proxy: turned on unless `skipProxy`, and
 * kept pointing at the core when it was on before. A superseded start returns at once.
 */
export async function startNode(node: NodeRecord, options: StartOptions, queueCurrent: IsCurrent): Promise<void> {
  const { connection, debug, release } = stores()
  if (release.forceUpdate) return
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

    const proxyWasOn = connection.facts.proxy
    const started = await startCore(node, isCurrent)
    if (!started) return
    const { snapshot, localPort } = started
    const nodeId = sessionNodeId(snapshot)
    if (options.skipProxy && !proxyWasOn) return

    debug.info('设置系统代理...')
    const proxied = await proxyTo(localPort, nodeId)
    if (!isCurrent()) return
    if (!proxied.success) throw new Error(proxied.error || t('errors.setProxyFailed'))
    await applyKillSwitch()
    if (!isCurrent()) return
    debug.info('已连接', { id: nodeId, name: (snapshot.node as { name?: string } | null)?.name })
  } catch (error) {
    if (!isCurrent()) return
    connection.showError(mapApiError(error, t('errors.connectionFailed'), t, te))
    debug.error('快速连接失败', messageOf(error))
    connection.setXrayError()
  } finally {
    connection.setSwitching(false)
  }
}

/** Refreshes the release policy; unless an update is forced, starts `node` as a user action. */
export async function queueStartNode(node: NodeRecord, options: StartOptions = {}): Promise<void> {
  const { connection, release } = stores()
  await release.refresh()
  if (release.forceUpdate) return
  await userOperation((isCurrent) => {
    connection.clearError()
    return startNode(node, options, isCurrent)
  })
}

/**
 * A connect's system-proxy step: "connecting" until the host answers, then connected or the
 * error, whether or not a newer operation took over meanwhile, so that none is left connecting.
 */
async function proxyTo(port: number, nodeId: RunningNodeId | null): Promise<Outcome> {
  const { connection } = stores()
  connection.setConnecting()
  const proxied = await pointProxy(port)
  if (proxied.success) connection.setConnected(nodeId)
  else connection.setError()
  return proxied
}

/** The core already runs with the current configuration: only the system proxy is set. */
async function connectOnRunningCore(queueCurrent: IsCurrent): Promise<void> {
  const { connection, servers } = stores()
  const key = configContextKey()
  const isCurrent = () =>
    queueCurrent() && servers.configContext === key && configContextKey() === key && connection.session?.context === key
  const proxied = await proxyTo(tunnelPort(), sessionNodeId(connection.session))
  if (!isCurrent()) return
  if (!proxied.success) {
    connection.showError(proxied.error || t('errors.setProxyFailed'))
    return
  }
  await applyKillSwitch()
}

/**
 * Connects through `node`: only the system proxy when the core already runs with the current
 * configuration, otherwise a full start. Decided when the operation's turn comes, from what runs.
 * The caller has just refreshed the release policy; the host's own gate still guards the start.
 */
export async function connect(node: NodeRecord): Promise<void> {
  const { connection, servers, release } = stores()
  if (release.forceUpdate) return
  await userOperation((isCurrent) => {
    connection.clearError()
    const ready = coreOnSetPort() && connection.session?.context === servers.configContext
    return ready ? connectOnRunningCore(isCurrent) : startNode(node, { forceRestart: true }, isCurrent)
  })
}

/**
 * - "upgrade": the plan cannot pick this node; ask whether to upgrade.
 * - "unchanged": the core already runs this very node.
 * - "selected": the pick ran to its end (also when it failed, which is logged).
 * - "superseded": a newer session operation took over.
 */
export type PickResult = 'upgrade' | 'unchanged' | 'selected' | 'superseded'

/** The node selector's pick: moves the core to `node` at once, keeping the connection when there is one. */
export async function switchToNode(node: NodeRecord): Promise<PickResult> {
  const { connection, servers, debug } = stores()
  const result = await userOperation<PickResult>(async (queueCurrent) => {
    if (!isAutoNode(node) && !servers.canFreeSelectNode) return 'upgrade'
    if (coreRunsNode(node)) {
      // The automatic choice may already have started the core on this node; the pick still
      // makes it the user's choice, so a later recommendation does not move the connection.
      if (!sameId(servers.selectedNodeId, node.id)) servers.selectNode(node.id)
      return 'unchanged'
    }
    debug.info(`选择节点: ${node.name ?? node.id}`, { id: node.id, code: node.code })
    const isCurrent = sessionCurrency(queueCurrent)
    if (!isCurrent()) return 'superseded'

    connection.setSwitching(true)
    try {
      const target = resolveTarget(node)
      const hot = await hotSwitch(node, target, isCurrent)
      if (hot === 'superseded') return 'superseded'
      if (hot === 'switched') {
        await applyKillSwitchSetting(killSwitchContext())
        return 'selected'
      }

      const proxyWasOn = connection.facts.proxy
      const started = await startCore(node, isCurrent)
      if (!started) return 'superseded'
      if (proxyWasOn) {
        debug.info('重新设置系统代理...')
        const proxied = await pointProxy(started.localPort)
        if (proxied.success) connection.setConnected(sessionNodeId(started.snapshot))
        else connection.setDisconnected()
        if (!isCurrent()) return 'superseded'
        if (proxied.success) {
          debug.info('系统代理已更新')
          await applyKillSwitchSetting(killSwitchContext())
        } else {
          debug.warn('系统代理设置失败，但 xray 已运行', proxied.error)
        }
      }
      return 'selected'
    } catch (error) {
      if (!isCurrent()) return 'superseded'
      debug.error('节点选择失败', messageOf(error))
      connection.setXrayError()
      return 'selected'
    } finally {
      connection.setSwitching(false)
    }
  })
  return result === false ? 'superseded' : result
}

/**
 * A relay change the core refused, or one the snapshot cannot build: the core restarts for the
 * connected node with a fresh configuration, and the system proxy keeps pointing at it.
 */
export async function rebuildConnectedCore(): Promise<void> {
  const { connection, servers } = stores()
  const node = servers.nodes.find((candidate) => sameId(candidate.id, connection.connectedNodeId))
  if (node) await queueStartNode(node, { forceRestart: true, skipProxy: true })
}

/** A new proxy mode or Stream Boost setting: a running core restarts with it, keeping the connection. */
export async function applyRoutingChange(): Promise<void> {
  const { connection, servers, debug } = stores()
  const node = servers.selectedNode
  if (!connection.facts.core || !node) return
  connection.setSwitching(true)
  debug.info('正在应用新的分流设置...')
  try {
    await queueStartNode(node, { forceRestart: true, skipProxy: true })
  } finally {
    connection.setSwitching(false)
  }
}

/**
 * Brings the core to "proxy ready" for `node` (or connects, with auto-connect) when the home page
 * opens. It waits for whatever runs and starts only when no core runs then and nothing has
 * touched the session since `version`, so it never overtakes what the user or a reload began.
 */
export async function preStart(node: NodeRecord, connectAtOnce: boolean, version: number): Promise<void> {
  const { connection, release } = stores()
  await release.refresh()
  if (release.forceUpdate || connection.sessionVersion !== version) return
  await systemOperation((isCurrent) => {
    if (connection.sessionVersion !== version || connection.facts.core || connection.isXrayStarting) return
    // Only a connect starts with a clean error line; a warm-up leaves what the line explains.
    if (connectAtOnce) connection.clearError()
    return startNode(node, connectAtOnce ? {} : { skipProxy: true }, isCurrent)
  })
}

// ---- disconnect ----

/** The user's disconnect: system proxy off, then the kill switch lifted; the core keeps running. */
export async function disconnect(): Promise<void> {
  const { connection } = stores()
  connection.clearError()
  await userOperation(async (isCurrent) => {
    connection.setDisconnecting()
    const cleared = await unsetProxy()
    if (!isCurrent()) return
    if (!cleared.success) {
      connection.showError(cleared.error || t('errors.disconnectFailed'))
      connection.setError()
      return
    }
    await liftOrSay()
    if (isCurrent()) connection.setDisconnected()
  })
}

/**
 * Ends the session on the system's initiative: kill switch, system proxy, then the core. True
 * when it ran to its end (a newer operation may take over first).
 */
export async function forceDisconnect(): Promise<boolean> {
  const { connection, debug } = stores()
  const done = await userOperation(async (isCurrent) => {
    await deactivateKillSwitch(debug)
    if (!isCurrent()) return false
    await unsetProxy()
    if (!isCurrent()) return false
    await stopCore()
    if (!isCurrent()) return false
    markStoppedIfGone()
    connection.setDisconnected()
    return true
  })
  return done === true
}

/** Before a forced update: system proxy off and kill switch lifted; the core keeps running. Gives the error, or "". */
export async function disconnectForUpdate(): Promise<string> {
  const { connection, debug } = stores()
  const error = await userOperation(async (isCurrent) => {
    const cleared = await unsetProxy()
    if (!isCurrent()) return ''
    if (!cleared.success) return cleared.error || t('errors.disconnectFailed')
    const lifted = await deactivateKillSwitch(debug)
    if (!isCurrent()) return ''
    connection.setDisconnected()
    return lifted.ok ? '' : lifted.error || t('errors.disconnectFailed')
  })
  return error || ''
}

/** Logout: the tunnel comes down, each step whatever the one before gave. */
export async function tearDown(): Promise<void> {
  await userOperation(async () => {
    await unsetProxy()
    await stopCore()
    await liftKillSwitch()
  })
}

// ---- supervision's repairs ----

export type CrashOutcome = 'restarted' | 'stopped' | 'dropped'

/**
 * The one crash path, for the heartbeat and for a page that finds the core gone: under a forced
 * update the session ends; otherwise the core restarts from its configuration, its traffic counted
 * from zero again. A failed restart ends the connection: the proxy cleared, the kill switch lifted
 * and the error shown. "dropped" when `stillWanted` turned false or a user action took over.
 */
export async function recoverCrashedCore(stillWanted: () => boolean): Promise<CrashOutcome> {
  const { connection, debug, release } = stores()
  await release.refresh()
  if (!stillWanted()) return 'dropped'
  if (release.forceUpdate) {
    await forceDisconnect()
    return 'stopped'
  }
  debug.warn('检测到 xray 崩溃，尝试重启...')
  const outcome = await systemOperation<CrashOutcome>(async (isCurrent) => {
    if (!stillWanted()) return 'dropped'
    const restarted = await restartCore()
    if (!isCurrent() || !stillWanted()) return 'dropped'
    if (restarted.success) return 'restarted'
    debug.error('xray 重启失败，断开连接', restarted.error)
    endConnection()
    connection.showError(restarted.error || t('errors.startXrayFailed'))
    return 'stopped'
  })
  return outcome === false ? 'dropped' : outcome
}

/**
 * The front end starts: takes up a core and a connection that outlived an earlier front end,
 * and the kill switch as the host has it. True when a connected session was restored.
 */
export async function restoreOnStart(): Promise<boolean> {
  const { connection } = stores()
  const [running, guarded] = await Promise.all([isVpnRunning(), isKillSwitchActive()])
  const restored = connection.restoreFromStorage(running)
  connection.recordFacts({ killSwitch: guarded })
  settleSoon()
  return restored
}

/**
 * The home page opens: takes up a core that survived a reload of the front end, and finds out
 * whether the core it believes in still runs. A connected core that died while nobody watched
 * takes the crash path at once; a proxy-ready one is only marked stopped.
 */
export async function checkCoreOnOpen(): Promise<void> {
  const { connection } = stores()
  const verdict = await systemOperation(async () => {
    const running = await isVpnRunning()
    if (!running && connection.facts.core) {
      if (connection.isConnected) return 'crashed'
      connection.recordCoreStopped()
      connection.setXrayStopped()
    }
    connection.restoreFromStorage(running)
    return 'checked'
  })
  if (verdict === 'crashed') await recoverCrashedCore(() => connection.isConnected)
}

export type RelayChange = 'applied' | 'rebuild' | 'skipped'

/**
 * Applies a planned relay change to the running core of the session seen at `version`: the
 * outbounds swapped, the snapshot updated, the kill switch following the new entries. "rebuild"
 * when the core refused it or the snapshot cannot build the new outbounds.
 */
export async function applyRelayChange(
  version: number,
  plan: (session: SessionSnapshot) => {
    relays: unknown[]
    removeTags: string[]
    addOutbounds: unknown[]
    youtube: unknown
    added: number
    removed: number
  },
): Promise<RelayChange> {
  const { connection, debug } = stores()
  const result = await systemOperation<RelayChange>(async (isCurrent) => {
    const current = () => isCurrent() && connection.sessionVersion === version
    if (!current() || !connection.isConnected) return 'skipped'
    const session = connection.session
    if (!session || !Array.isArray(session.relays) || session.relays.length === 0) return 'skipped'
    if (!session.sample || !session.user || !session.node) return 'rebuild'
    const change = plan(session)
    const swapped = await swapOutbounds(change.removeTags, change.addOutbounds)
    if (!current()) return 'skipped'
    if (!swapped.success) {
      debug.warn('成员增量 API 失败，降级重建配置并重启 xray', swapped.error)
      return 'rebuild'
    }
    connection.setSession({ ...session, relays: change.relays, ...(change.youtube ? { youtube: change.youtube } : {}) })
    debug.info(`成员增量已应用（+${change.added} / -${change.removed}）`)
    await applyKillSwitch()
    return 'applied'
  })
  return result === false ? 'skipped' : result
}

/** Points the system proxy back at the local inbound, for the very session that saw it changed. */
export async function restoreProxy(seen: SessionSnapshot | null): Promise<void> {
  const { connection, debug } = stores()
  await systemOperation(async (isCurrent) => {
    if (!connection.isConnected || connection.session !== seen) return
    const result = await pointProxy(tunnelPort())
    if (!result.success && isCurrent()) debug.error('系统代理自动恢复失败', result.error)
  })
}

// ---- settings ----

/**
 * The kill-switch switch. Turned on while connected, the rules load now, and a refusal keeps the
 * setting off; turned off, rules that are up are lifted, and a refusal keeps the setting on so
 * the switch can try again. Gives the error to show, or "".
 */
export async function setKillSwitch(wanted: boolean): Promise<string> {
  const { connection, settings, debug } = stores()
  const outcome = await systemOperation(async () => {
    if (wanted && connection.isConnected) {
      const result = await activateKillSwitch(killSwitchContext())
      if (!result.ok) return result.error || t('errors.ksActivateFailed')
    }
    if (!wanted && connection.facts.killSwitch) {
      const result = await deactivateKillSwitch(debug)
      if (!result.ok) return liftFailedText(result.error)
    }
    await settings.updateSettings({ killSwitch: wanted })
    return ''
  })
  // Taken over by the user's own action before its turn: the setting is what the user asked.
  if (outcome === false) {
    await settings.updateSettings({ killSwitch: wanted })
    settleSoon()
    return ''
  }
  return outcome
}

interface RestartLogs {
  /** Logged with the host's error when the core does not start again. */
  startFailed: string
}

/**
 * Restarts the core for its active node on `port` with the current settings, keeping its
 * snapshot. True when it runs again; otherwise the connection ends.
 */
async function restartRunningCore(port: number, logs: RestartLogs, isCurrent: IsCurrent): Promise<boolean> {
  const { connection, servers, debug } = stores()
  const nodeId = connection.activeNodeId!
  const snapshot = connection.session

  await stopCore()
  const apiPort = await resolveXrayApiPort()
  if (!isCurrent()) return false
  const config = servers.getNodeConfig(nodeId, port, apiPort)
  if (!config) {
    debug.error('无法获取节点配置')
    endConnection()
    return false
  }
  const started = await runCore(config, port, nodeId, snapshot)
  if (!isCurrent()) return false
  if (!started.success) {
    debug.error(logs.startFailed, started.error)
    endConnection()
    return false
  }
  return true
}

/**
 * After a restart onto `port`, a connection that was up follows the core: the system proxy is
 * set again when the core moved from `before`, otherwise it still points at the right port.
 */
async function followCore(port: number, before: number): Promise<void> {
  const { connection, debug } = stores()
  if (port === before) {
    connection.setConnected(connection.activeNodeId)
    return
  }
  const proxied = await pointProxy(port)
  if (proxied.success) {
    connection.setConnected(connection.activeNodeId)
    debug.info('系统代理已更新')
  } else {
    debug.warn('系统代理更新失败', proxied.error)
    connection.setDisconnected()
  }
}

function coreRunsANode(): boolean {
  const { connection } = stores()
  return connection.facts.core && connection.activeNodeId !== null
}

export interface PortChange {
  /** The text to show under the field; empty when all went well. */
  error: string
  /** The port to put back into the field, when the entered one was refused. */
  resetTo?: number
}

/**
 * Applies a valid new local port (the caller has checked the range and that it differs):
 * refuses a port some program holds, saves it, and moves a running core and, when the
 * connection is up, the system proxy to it.
 */
export async function changeLocalPort(port: number, translate: Translate = t): Promise<PortChange> {
  const { connection, settings, debug } = stores()
  const previous = settings.settings.localPort
  const outcome = await userOperation<PortChange>(async (isCurrent) => {
    try {
      if (!(await checkPortAvailable(port))) {
        debug.warn(`端口 ${port} 被占用`)
        return { error: translate('settings.portOccupied', { port }), resetTo: previous }
      }
      await settings.updateSettings({ localPort: port })
      debug.info(`端口已更改为 ${port}`)
      if (!coreRunsANode() || !isCurrent()) return { error: '' }

      debug.info('正在应用新端口配置...')
      const wasConnected = connection.facts.proxy
      const before = tunnelPort()
      if (!(await restartRunningCore(port, { startFailed: '重新启动 xray 失败' }, isCurrent))) return { error: '' }
      debug.info(`xray 已使用新端口 ${port} 重新启动`)
      if (wasConnected) await followCore(port, before)
      return { error: '' }
    } catch (error) {
      debug.error('更改端口失败', messageOf(error))
      return { error: translate('settings.portChangeFailed') }
    }
  })
  return outcome === false ? { error: '' } : outcome
}

/**
 * Saves a LAN-sharing group (a password is drawn when sharing is on without one) and restarts a
 * running core so its LAN inbounds follow. Returns the group as saved.
 */
export async function applyLanShareChange(patch: Partial<LanShareSettings>): Promise<LanShareSettings> {
  const { connection, settings, debug } = stores()
  const group: LanShareSettings = { ...settings.settings.lanShare, ...patch }
  if (group.enabled && group.password.trim() === '') group.password = generateLanPassword()
  await settings.updateSettings({ lanShare: group })
  debug.info(`局域网共享设置已更新: enabled=${group.enabled} bind=${group.bindAddress}`)
  if (!coreRunsANode()) return group

  await userOperation(async (isCurrent) => {
    if (!coreRunsANode()) return
    try {
      const wasConnected = connection.facts.proxy
      const before = tunnelPort()
      const port = settings.settings.localPort
      if (await restartRunningCore(port, { startFailed: '重启 xray 失败' }, isCurrent)) {
        if (wasConnected) await followCore(port, before)
        debug.info('局域网共享设置已应用')
      }
    } catch (error) {
      debug.error('应用局域网共享设置失败', messageOf(error))
    }
  })
  return group
}

// ---- region reload ----

interface CapturedCore {
  running: boolean
  connected: boolean
}

const regionState = reactive({ busy: false, error: '' })
let regionSequence = 0
let captured: CapturedCore | null = null

/** The reload under way and the last failure's text; they outlive the settings page. */
export const regionReload = readonly(regionState)

/** Tests: forget every reload. */
export function resetRegionReload(): void {
  regionState.busy = false
  regionState.error = ''
  regionSequence = 0
  captured = null
}

/**
 * Fetches the configuration of the region now set and restarts a core that ran (with the system
 * proxy when the connection was up, and the kill switch applied again by its setting).
 *
 * Reloads may overlap: the latest one wins, and the core state captured by the first of them is
 * kept until the last one ends, so a reload that starts after an earlier one stopped the core
 * still brings it back.
 */
export async function reloadForRegionChange(translate: Translate = t, hasKey: HasKey = te): Promise<void> {
  const { connection, servers, debug } = stores()
  const own = ++regionSequence
  captured ??= {
    running: connection.facts.core || connection.isXrayStarting,
    connected: connection.isConnected,
  }
  const core = captured
  const key = configContextKey()
  regionState.busy = true
  regionState.error = ''
  const reloadCurrent = () => own === regionSequence && configContextKey() === key

  try {
    let onlyTest = false
    await userOperation(async (operationCurrent) => {
      const data = await fetchClientConfig(translate('errors.unknown'))
      if (!operationCurrent() || !reloadCurrent() || !data) return
      if (!core.running) {
        onlyTest = true
        return
      }
      const isCurrent = () => operationCurrent() && reloadCurrent() && servers.configContext === key

      const stopped = core.connected ? await stopProxyAndCore() : await stopCore()
      if (stopped.success) connection.setXrayStopped()
      if (!isCurrent()) return
      if (!stopped.success) throw new Error(stopped.error)

      const lifted = await deactivateKillSwitch(debug)
      if (!isCurrent()) return
      if (!lifted.ok) throw new Error(lifted.error)

      await testAllNodeLatencies()
      if (!isCurrent()) return

      // A node the new region no longer offers gives way to the automatic choice.
      const selected = servers.selectedNodeId
      const offered = selected === AUTO_SELECT_NODE_ID || servers.onlineNodes.some((node) => sameId(node.id, selected))
      if (!offered) servers.selectNode(AUTO_SELECT_NODE_ID)
      const nodeId = servers.selectedNodeId ?? AUTO_SELECT_NODE_ID

      const port = await takeLocalPort(isCurrent, () => translate('errors.generateNodeConfigFailed'))
      if (port === null) return

      const apiPort = await resolveXrayApiPort()
      if (!isCurrent()) return
      const config = servers.getNodeConfig(nodeId, port, apiPort)
      if (!config) throw new Error(translate('errors.generateNodeConfigFailed'))
      const snapshot = buildSessionSnapshot(nodeId, config)
      const runningId = sessionNodeId(snapshot)

      const started = core.connected
        ? await runCoreAndProxy(config, port, runningId, snapshot)
        : await runCore(config, port, runningId, snapshot)
      if (!isCurrent()) {
        if (started.success) await stopProxyAndCore()
        return
      }
      if (!started.success) {
        markStoppedIfGone()
        throw new Error(started.error)
      }
      if (core.connected) {
        connection.setConnected(runningId)
        const guarded = await applyKillSwitchSetting(killSwitchContext())
        if (!guarded.ok) throw new Error(guarded.error)
      }
    })
    if (onlyTest && reloadCurrent()) await testAllNodeLatencies()
  } catch (error) {
    if (reloadCurrent()) {
      regionState.error = mapApiError(error, translate('errors.requestFailed'), translate, hasKey)
      debug.error('重新加载配置失败', messageOf(error))
    }
  } finally {
    if (own === regionSequence) {
      regionState.busy = false
      captured = null
    }
  }
}
