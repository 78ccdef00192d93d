/**
 * How the session owner's operations run, and what happens when none is left.
 *
 * One way to supersede: what the user asks for supersedes every earlier operation, and a
 * disconnect still runs when a later action comes before its turn; what the system does on its
 * own waits behind the running one and yields to any user action. An
 * operation that ends believing in a core asks the host once whether it still runs, so no state
 * stands over a core the last operation could have seen dead; a connected one found dead takes
 * the crash path.
 *
 * What the user kept on stays on: an operation that takes the connection down to bring it back
 * (a restart for a setting, a pick, a region reload) owes it as it found it, and when a newer
 * operation overtakes it the debt passes on, so the first restart's state is what comes back.
 * Whatever operation ends current pays what is still owed; only a disconnect, a logout, the
 * service's forced disconnect or a failure that is shown cancels the debt.
 *
 * It always settles: whenever no operation runs or waits, the status is derived from the facts
 * (no transition left, Connected only with a core and the proxy on it) and what the last
 * operations left half-way is repaired once: a proxy on a dead core cleared, a kill switch that
 * no connection needs lifted, one that a connection needs loaded. A repair that fails is shown
 * and not tried again until the user acts.
 */
import { mapApiError } from '@/api/api-errors'
import { t, te } from '@/i18n'
import { AUTO_SELECT_NODE, isAutoNode, type NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { messageOf } from '@/utils/message'
import type { IsCurrent, Operation } from '@/utils/operation-queue'
import { sameId } from '@/utils/same-id'
import { ensureConfiguration, sessionNodeId, startCore } from './core-start'
import { applyKillSwitchSetting, deactivateKillSwitch, type KillSwitchResult } from './kill-switch'
import {
  askedSince,
  confirmCore,
  deathFoundSince,
  failedBefore,
  forgetFailures,
  mark,
  noteFailure,
  pointProxy,
  proxyOnCore,
  restartCore,
  stopCore,
  tunnelPort,
  unsetProxy,
} from './steps'

export function stores() {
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

type Queue = <T>(body: Operation<T>) => Promise<T | false>

/** What restarts under way owe the user: the connection as the first of them found it. */
export interface Owed {
  /** A core ran, or a crashed one was on its way back: one runs again. */
  running: boolean
  /** The connection was up: it is up again, the system proxy on the core that runs. */
  connected: boolean
}

/** What the owner keeps beside the store's facts, for each store (so for each run of the front end). */
interface Ledger {
  /** Crash restarts under way: until each has its answer, the settling leaves the connection to it. */
  recoveries: number
  /** What a restart that took the connection down owes, until an operation that ends current pays it. */
  owed: Owed | null
}

const ledgers = new WeakMap<object, Ledger>()

function ledger(): Ledger {
  const { connection } = stores()
  let entry = ledgers.get(connection)
  if (!entry) ledgers.set(connection, (entry = { recoveries: 0, owed: null }))
  return entry
}

/**
 * Called by an operation before it takes the connection down to bring it back: what it owes, the
 * debt of an operation it overtook, or the connection as it stands now.
 */
export function oweConnection(): Owed {
  const { connection } = stores()
  const entry = ledger()
  entry.owed ??= {
    running: connection.facts.core || entry.recoveries > 0,
    // Connected although the proxy was turned away from outside: that connection is owed too.
    connected: connection.isConnected,
  }
  return entry.owed
}

/** A restart under way (or one overtaken) took a core down that it is to bring back. */
export function restartOwesCore(): boolean {
  return ledger().owed?.running === true
}

/** A failure that is shown ends what was owed: the user decides what comes next. */
export function forgetOwed(): void {
  ledger().owed = null
}

function paid(owed: Owed): boolean {
  const { connection } = stores()
  if (owed.connected) return connection.isConnected && proxyOnCore()
  return !owed.running || connection.facts.core
}

/** The node a connection comes back on when its core is gone: the one chosen, while it is offered. */
function chosenNode(): NodeRecord {
  const { servers } = stores()
  const node = servers.selectedNode
  if (node && (isAutoNode(node) || servers.onlineNodes.some((candidate) => sameId(candidate.id, node.id)))) return node
  return { ...AUTO_SELECT_NODE, tags: [], name: t('nodes.bestNode') }
}

/**
 * Pays what is owed at the end of a current operation: a core for the chosen node when none runs
 * (the configuration of the region now set is fetched first when a reload did not get to it), the
 * system proxy on it and the kill switch by its setting for a connection. A failure ends the
 * connection and is shown.
 */
async function payOwed(owed: Owed, isCurrent: IsCurrent): Promise<void> {
  const { connection, debug } = stores()
  try {
    if (!connection.facts.core) {
      if (!(await ensureConfiguration(isCurrent))) return
      if (!(await startCore(chosenNode(), isCurrent)) || !isCurrent()) return
    }
    if (!owed.connected || !connection.facts.core) return
    if (!proxyOnCore()) {
      const proxied = await pointProxy(tunnelPort())
      if (!isCurrent()) return
      if (!proxied.success) throw new Error(proxied.error || t('errors.setProxyFailed'))
    }
    connection.setConnected(sessionNodeId(connection.session) ?? connection.activeNodeId)
    await applyKillSwitch()
  } catch (error) {
    if (!isCurrent()) return
    debug.error('恢复连接失败', messageOf(error))
    endConnection()
    connection.showError(mapApiError(error, t('errors.connectionFailed'), t, te))
  }
}

/**
 * Runs `body` in the queue. When it ends still current, it pays what is owed; then, believing in
 * a core it did not just ask about, it asks the host whether that core runs, and a connected one
 * found dead during the operation (by that question or one after a failed step) is restarted.
 */
async function operate<T>(body: Operation<T>, queue: Queue): Promise<T | false> {
  const { connection } = stores()
  const entry = ledger()
  let crashed = false
  const run = queue(async (isCurrent) => {
    const since = mark()
    try {
      return await body(isCurrent)
    } catch (error) {
      // A failure the operation did not catch is shown by its caller.
      if (isCurrent()) forgetOwed()
      throw error
    } finally {
      const owed = entry.owed
      if (isCurrent() && owed) {
        if (!paid(owed)) await payOwed(owed, isCurrent)
        if (isCurrent()) forgetOwed()
      }
      if (isCurrent() && connection.facts.core && !askedSince(since)) await confirmCore()
      // The connected core died (this question or one after a failed step found it gone): the
      // crash path restarts it from its configuration, on its port. Also for an operation that
      // was overtaken: the newer one may not look again, and the restart yields to the user.
      const died = deathFoundSince(since) && !connection.facts.core && connection.facts.corePort !== null
      if (connection.isConnected && died) {
        crashed = true
        noteCrash()
      }
    }
  })
  try {
    return await run
  } finally {
    // Also after a failure the operation threw: the crash it noted must be taken up.
    if (crashed) void restartCrashedCore(() => connection.isConnected)
  }
}

/** What the user asked for: it supersedes every earlier operation, and retries what failed before. */
export function userOperation<T>(body: Operation<T>): Promise<T | false> {
  const { connection } = stores()
  forgetFailures()
  return operate(body, (fn) => connection.runSessionOperation(fn))
}

/**
 * What the user (or the service) turned off: it supersedes like any user action, and runs even
 * when another one comes before its turn, which then starts from what it left. Nothing owed brings
 * the connection back after it; a restart it overtook still brings back a core, unless `core` says
 * the core goes too.
 */
export function keptOperation<T>(body: Operation<T>, core: 'keep' | 'stop' = 'keep'): Promise<T | false> {
  const { connection } = stores()
  const entry = ledger()
  forgetFailures()
  entry.owed = entry.owed && core === 'keep' ? { running: entry.owed.running, connected: false } : null
  return operate(body, (fn) => connection.runKeptSessionOperation(fn))
}

/** What the system does on its own: it waits for the running operation and yields to any user action. */
export function systemOperation<T>(body: Operation<T>): Promise<T | false> {
  const { connection } = stores()
  return operate(body, (fn) => connection.enqueueSessionOperation(fn))
}

/**
 * What the system must learn from the host in turn, whatever the user does next: it waits for
 * the running operation, and a user action that comes before its turn still waits for it.
 */
export function keptSystemOperation<T>(body: Operation<T>): Promise<T | false> {
  const { connection } = stores()
  return operate(body, (fn) => connection.enqueueKeptSessionOperation(fn))
}

export function killSwitchContext() {
  const { servers, settings, debug } = stores()
  return { serversStore: servers, settingsStore: settings, debugStore: debug, t }
}

function isLoadFailure(text: string): boolean {
  return text !== '' && (text.startsWith(t('errors.ksActivateFailed')) || text === t('errors.ksNoAllowIp'))
}

/**
 * Applies the kill-switch setting to the running session. A failure only fills the error line,
 * which a later load that works takes down again.
 */
export async function applyKillSwitch(): Promise<KillSwitchResult> {
  const { connection } = stores()
  const result = await applyKillSwitchSetting(killSwitchContext())
  if (!result.ok) connection.showError(result.error)
  else if (isLoadFailure(connection.error)) connection.clearError()
  return result
}

export function liftFailedText(error: string | undefined): string {
  const base = t('errors.ksDeactivateFailed')
  return error ? `${base}：${error}` : base
}

/** Lifts the kill switch; a failure is shown, since it leaves the machine offline (the host's text is logged). */
export async function liftOrSay(): Promise<KillSwitchResult> {
  const { connection, debug } = stores()
  const lifted = await deactivateKillSwitch(debug)
  if (!lifted.ok) {
    noteFailure('liftKillSwitch')
    connection.showError(t('errors.ksDeactivateFailed'))
  }
  return lifted
}

/** The store says "stopped" only of a core that is gone: a stop the host refused leaves it as it was. */
export function markStoppedIfGone(): void {
  const { connection } = stores()
  if (!connection.facts.core) connection.setXrayStopped()
}

/**
 * The core is gone or would not come back: the connection ends here. The settling then clears a
 * system proxy left pointing at nothing and lifts a kill switch that no connection needs.
 */
export function endConnection(): void {
  markStoppedIfGone()
  forgetOwed()
  stores().connection.setDisconnected()
}

// ---- settling ----

/**
 * Called when no operation runs or waits. The status follows the facts, and what the last
 * operations left half-way is put right by a repair of its own.
 */
function settle(): void {
  const entry = ledger()
  if (entry.recoveries > 0) return
  const { connection } = stores()
  const { facts } = connection
  connection.setSwitching(false)
  if (!facts.core) {
    if (facts.corePort !== null) connection.recordCoreStopped()
    if (connection.xrayStatus === 'running') connection.setXrayStopped()
  }
  // A connection whose system proxy was turned away from its core (found by a question to the
  // host) is owed like one a restart took down.
  if (connection.isConnected && facts.core && !proxyOnCore()) entry.owed ??= { running: true, connected: true }
  // A restart overtaken by an operation that ended superseded left its debt: one more pays it.
  if (entry.owed) {
    void systemOperation(() => undefined)
    return
  }
  const up = proxyOnCore()
  const unsettled = connection.isConnecting || connection.isDisconnecting || (connection.status === 'error' && !connection.error)
  if (unsettled || (connection.isConnected && !up)) {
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
  // and the user's next press decides. A connect that failed takes back what its proxy step left.
  const failedDisconnect = connection.status === 'error' && facts.core && facts.proxy && failedBefore('clearProxy')
  const wanted = connection.isConnected && settings.settings.killSwitch
  const needed: RepairStep[] = []
  if (facts.proxy && !connection.isConnected && !failedDisconnect && !failedBefore('clearProxy')) needed.push('clearProxy')
  if (facts.killSwitch && !wanted && !failedDisconnect && !failedBefore('liftKillSwitch')) needed.push('liftKillSwitch')
  if (!facts.killSwitch && wanted && !failedBefore('loadKillSwitch')) needed.push('loadKillSwitch')
  return needed
}

async function repair(isCurrent: IsCurrent): Promise<void> {
  const { debug } = stores()
  // Each repair changes its fact or is noted as failed, so the list shrinks; three steps at most.
  for (let round = 0; round < 3 && isCurrent(); round++) {
    const step = repairsNeeded()[0]
    if (step === undefined) return
    if (step === 'clearProxy') {
      debug.warn('系统代理仍指向已停止的连接，正在清除')
      const cleared = await unsetProxy()
      if (!cleared.success) {
        noteFailure('clearProxy')
        proxyStuck(cleared.error)
      }
    } else if (step === 'liftKillSwitch') {
      await liftOrSay()
    } else if (!(await applyKillSwitch()).ok) {
      noteFailure('loadKillSwitch')
    }
  }
}

/** The kill switch would not come down although no connection needs it: the machine is offline. */
export function killSwitchStuck(): boolean {
  const { connection } = stores()
  return connection.facts.killSwitch && !connection.isConnected && failedBefore('liftKillSwitch')
}

/** The connection wants the kill switch and it would not load: the tunnel is up unguarded. */
export function killSwitchMissing(): boolean {
  const { connection, settings } = stores()
  return connection.isConnected && settings.settings.killSwitch && !connection.facts.killSwitch && failedBefore('loadKillSwitch')
}

/** A connected core died and its restart is on its way: the session still has a core. */
export function coreRecovering(): boolean {
  return ledger().recoveries > 0
}

/** Settles now unless an operation runs or waits, whose end will. */
export function settleSoon(): void {
  const { connection } = stores()
  if (!connection.operationsBusy()) settle()
}

// ---- the crash path and the system's own disconnect ----

export type CrashOutcome = 'restarted' | 'stopped' | 'dropped'

/**
 * The one crash path, for the heartbeat and for a page that finds the core gone. The death is
 * recorded at once, whatever becomes of the restart. Under a forced update the session ends;
 * otherwise the core restarts from its configuration, its traffic counted from zero again. A
 * failed restart ends the connection: the proxy cleared, the kill switch lifted and the error
 * shown. "dropped" when `stillWanted` turned false or a user action took over.
 */
export function recoverCrashedCore(stillWanted: () => boolean): Promise<CrashOutcome> {
  noteCrash()
  return restartCrashedCore(stillWanted)
}

/**
 * Records a connected core found dead, inside the operation that found it, so the settling at its
 * end leaves the connection to `restartCrashedCore`, which must follow.
 */
export function noteCrash(): void {
  ledger().recoveries += 1
  stores().connection.recordCoreDied()
}

/** The crash path after `noteCrash`. */
export async function restartCrashedCore(stillWanted: () => boolean): Promise<CrashOutcome> {
  const { connection, debug, release } = stores()
  const entry = ledger()
  try {
    await release.refresh()
    if (!stillWanted()) return 'dropped'
    if (release.forceUpdate) {
      await forceDisconnect()
      return 'stopped'
    }
    debug.warn('检测到 xray 崩溃，尝试重启...')
    const outcome = await systemOperation<CrashOutcome>(async (isCurrent) => {
      if (!stillWanted()) return 'dropped'
      // A settings change restarted it meanwhile, with what the configuration on disk lacks.
      if (connection.facts.core) return 'restarted'
      // It was stopped since (its node forgotten): the configuration on disk may lack what the
      // settings have now, and nothing of the session is left to restart.
      if (connection.activeNodeId === null) return 'dropped'
      const restarted = await restartCore()
      if (!isCurrent() || !stillWanted()) return 'dropped'
      if (restarted.success) return 'restarted'
      debug.error('xray 重启失败，断开连接', restarted.error)
      endConnection()
      connection.showError(restarted.error || t('errors.startXrayFailed'))
      return 'stopped'
    })
    return outcome === false ? 'dropped' : outcome
  } finally {
    entry.recoveries -= 1
    settleSoon()
  }
}

/**
 * Ends the session on the system's initiative: kill switch, system proxy, then the core, each
 * whatever the one before gave, also when the user acted meanwhile. True when no newer operation
 * took over, so the session is over as it says.
 */
export async function forceDisconnect(): Promise<boolean> {
  const { connection, debug } = stores()
  const done = await keptOperation(async (isCurrent) => {
    await deactivateKillSwitch(debug)
    await unsetProxy()
    await stopCore()
    if (!isCurrent()) return false
    markStoppedIfGone()
    connection.setDisconnected()
    return true
  }, 'stop')
  return done === true
}
