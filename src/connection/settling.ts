/**
 * It always settles: whenever no operation runs or waits, the status is derived from the facts (no
 * transition left, Connected only with a core and the proxy on it) and what the last operations
 * left half-way is put right: a debt still owed is paid by one more operation, a core built with
 * settings the user has changed since is restarted with the new ones, a proxy on a dead core is
 * cleared, a kill switch that no connection needs is lifted, one that a connection needs loaded.
 * Each repair is tried once: one that fails is shown (`messages.ts`) and not tried again until the
 * user acts.
 */
import { t } from '@/i18n'
import { onConfigurationApplied } from '@/stores/client-config'
import type { ActionKind } from '@/stores/connection'
import type { IsCurrent } from '@/utils/operation-queue'
import { sessionNodeId } from './core-start'
import { applyKillSwitch, liftOrSay } from './kill-switch'
import { errorExplained, killSwitchWanted } from './messages'
import { followQueue, systemOperation, takeUpDeadCore } from './operations'
import { ledger, report, stores } from './owner'
import { configurationHad } from './region-config'
import {
  askHost,
  coreOutdated,
  failedBefore,
  forgetFailure,
  hostInDoubt,
  killSwitchMayHold,
  noteFailure,
  pointProxy,
  proxyOnCore,
  tunnelPort,
  unsetProxy,
} from './steps'

/**
 * Called when no operation runs or waits. The status follows the facts, and what the last
 * operations left half-way is put right by a repair of its own.
 */
function settle(): void {
  const entry = ledger()
  if (entry.recoveries > 0) return
  const { connection } = stores()
  const { facts } = connection
  // Connected on a core found dead (its port kept for the restart), whose restart gave way to the
  // user's action: that action changed nothing of the connection, so the crash path has it again,
  // and ends the connection with a word if the core will not come back.
  if (!facts.core && facts.corePort !== null && connection.isConnected && connection.activeNodeId !== null) {
    takeUpDeadCore()
    return
  }
  connection.setSwitching(false)
  if (!facts.core) {
    if (facts.corePort !== null) connection.recordCoreStopped()
    if (connection.xrayStatus === 'running') connection.setXrayStopped()
  }
  // A connection whose system proxy was turned away from its core (found by a question to the
  // host) is owed like one a restart took down; so is a core built with settings changed since,
  // whose restart was overtaken before it got to it. A debt that could not be paid (a forced
  // update, a failure shown) is not owed again until the user acts.
  const turnedAway = connection.isConnected && facts.core && !proxyOnCore()
  if (!failedBefore('payDebt')) {
    if (turnedAway) entry.owed ??= { running: true, connected: true }
    if (coreOutdated()) entry.owed ??= { running: true, connected: connection.isConnected }
  }
  // A restart overtaken by an operation that ended superseded left its debt: one more pays it.
  if (entry.owed) {
    void systemOperation('restart', () => undefined)
    return
  }
  // The debt could not be paid (a setting waits for a configuration the service will not give, say),
  // yet the connection's core runs: the proxy that was turned away from it needs nothing else to
  // come back. Tried once until the user acts.
  if (turnedAway && !failedBefore('pointProxy')) {
    void systemOperation('proxy', pointProxyBack)
    return
  }
  const up = proxyOnCore()
  const unsettled = connection.isConnecting || connection.isDisconnecting || (connection.status === 'error' && !errorExplained())
  if (unsettled || (connection.isConnected && !up)) {
    if (up) connection.setConnected(sessionNodeId(connection.session) ?? connection.activeNodeId)
    else connection.setDisconnected()
  }
  // Not disconnected while the system proxy could not be taken back: that is shown as an error.
  if (connection.status === 'disconnected' && facts.proxy && failedBefore('clearProxy')) connection.setError()
  if (repairsNeeded().length > 0) void systemOperation('repair', repair)
}

followQueue({ idle: settle })

// Whatever fetch brings the configuration of the region chosen (the home page's refresh, a beat's
// word, a new language, a pick) may bring what a connected core built for another region waits
// for: the settling builds it on the new one, as the region reload would have. A debt that could
// not be paid for lack of it (a setting the user made) is paid now, whether connected or not; a
// core that is not connected and owes nothing else is built anew by the next start.
onConfigurationApplied(() => {
  const waited = configurationHad() && failedBefore('payDebt')
  if (waited) forgetFailure('payDebt')
  if ((stores().connection.isConnected || waited) && coreOutdated()) settleSoon()
})

/**
 * A page takes down the failure its line reports (of one of `kinds` only, when given): a press of
 * the purchase page, a probe that gets through. A status left on "error" without a word then
 * settles from the facts.
 */
export function clearHomeLine(kinds?: readonly ActionKind[]): void {
  const { connection } = stores()
  if (connection.failure === null) return
  connection.clearFailure(kinds)
  if (connection.failure === null) settleSoon()
}

/** Settles now unless an operation runs or waits, whose end will. */
export function settleSoon(): void {
  const { connection } = stores()
  if (!connection.operationsBusy()) settle()
}

type RepairStep = 'askHost' | 'clearProxy' | 'liftKillSwitch' | 'loadKillSwitch'

function repairsNeeded(): RepairStep[] {
  const { connection } = stores()
  const { facts } = connection
  // A disconnect whose proxy step failed leaves the proxy on a running core: still tunnelled,
  // and the user's next press decides. A connect that failed takes back what its proxy step left.
  const failedDisconnect = connection.status === 'error' && facts.core && facts.proxy && failedBefore('clearProxy')
  const wanted = killSwitchWanted()
  const needed: RepairStep[] = []
  // First what stands, when the host could not say after a failed step.
  if (hostInDoubt() && !failedBefore('askHost')) needed.push('askHost')
  if (facts.proxy && !connection.isConnected && !failedDisconnect && !failedBefore('clearProxy')) needed.push('clearProxy')
  if (killSwitchMayHold() && !wanted && !failedDisconnect && !failedBefore('liftKillSwitch')) needed.push('liftKillSwitch')
  if (!facts.killSwitch && wanted && !failedBefore('loadKillSwitch')) needed.push('loadKillSwitch')
  return needed
}

/** Points the proxy back at the connection's core; a refusal ends the connection, which says why. */
async function pointProxyBack(isCurrent: IsCurrent): Promise<void> {
  const { connection } = stores()
  if (!connection.isConnected || !connection.facts.core || proxyOnCore()) return
  const pointed = await pointProxy(tunnelPort())
  if (pointed.success || !isCurrent()) return
  noteFailure('pointProxy')
  report(pointed.error || t('errors.setProxyFailed'))
}

async function repair(isCurrent: IsCurrent): Promise<void> {
  const { debug } = stores()
  // Each repair changes its fact or is noted as failed, so the list shrinks; four steps at most.
  for (let round = 0; round < 4 && isCurrent(); round++) {
    const step = repairsNeeded()[0]
    if (step === undefined) return
    if (step === 'askHost') {
      await askHost()
      if (hostInDoubt()) noteFailure('askHost')
    } else if (step === 'clearProxy') {
      debug.warn('系统代理仍指向已停止的连接，正在清除')
      const cleared = await unsetProxy()
      if (!cleared.success) {
        noteFailure('clearProxy')
        if (stores().connection.facts.proxy) stores().connection.setError()
      }
    } else if (step === 'liftKillSwitch') {
      await liftOrSay()
    } else if (!(await applyKillSwitch()).ok) {
      noteFailure('loadKillSwitch')
    }
  }
}
