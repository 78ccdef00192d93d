/**
 * What the user kept on stays on, and what the user set stands.
 *
 * An operation that takes the connection down to bring it back (a restart for a setting, a pick, a
 * region reload) first notes what it owes: the connection as it found it, or the debt of an
 * operation it overtook, so the first restart's state is what comes back. Whatever operation ends
 * current pays what is still owed: a core for the chosen node, built with the settings the user
 * has now, and for a connection the system proxy on it and the kill switch by its setting. Only a
 * disconnect, a logout, the service's forced disconnect or a failure that is shown cancels the
 * debt; a user's disconnect still brings back the core a restart took down.
 */
import { mapApiError } from '@/api/api-errors'
import { t, te } from '@/i18n'
import { AUTO_SELECT_NODE, isAutoNode, type NodeRecord } from '@/nodes/catalogue'
import { messageOf } from '@/utils/message'
import type { IsCurrent } from '@/utils/operation-queue'
import { sameId } from '@/utils/same-id'
import { sessionNodeId, startCore } from './core-start'
import { applyKillSwitch } from './kill-switch'
import { ledger, report, stores, unfinished, type Owed } from './owner'
import { ConfigurationMissing, ensureConfiguration, sayConfigurationMissing } from './region-config'
import { coreOutdated, noteFailure, pointProxy, proxyOnCore, tunnelPort } from './steps'

/**
 * Called by an operation before it takes the connection down to bring it back: what it owes, the
 * debt of an operation it overtook, and the connection as it stands now. What an overtaken
 * operation brought up since the debt was noted (a connect that got as far as Connected) is owed
 * as well.
 */
export function oweConnection(): Owed {
  const { connection } = stores()
  const entry = ledger()
  entry.owed ??= { running: false, connected: false }
  entry.owed.running ||= connection.facts.core || entry.recoveries > 0
  // Connected although the proxy was turned away from outside: that connection is owed too.
  entry.owed.connected ||= connection.isConnected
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

/** Whether the connection stands as `owed` says, on a core built with the settings of now. */
export function paid(owed: Owed): boolean {
  return !coreOutdated() && stands(owed)
}

/** The node a connection comes back on when its core is gone: the one chosen, while it is offered. */
function chosenNode(): NodeRecord {
  const { servers } = stores()
  const node = servers.selectedNode
  if (node && (isAutoNode(node) || servers.onlineNodes.some((candidate) => sameId(candidate.id, node.id)))) return node
  return { ...AUTO_SELECT_NODE, tags: [], name: t('nodes.bestNode') }
}

/**
 * Pays what is owed: a core for the chosen node when none runs or the one that runs was built with
 * other settings (the configuration of the region now set is fetched first when a reload did not
 * get to it), and for a connection the system proxy on it and the kill switch by its setting. A
 * failure is shown, and its text given back ("" otherwise); it ends the connection unless that
 * still stands as owed (the failure came before anything was taken down: the configuration could
 * not be had, the old core would not stop). A configuration that cannot be had is said while it is
 * missing; any other failure, until an action of the operation's kind ends without one. A debt
 * left unpaid while current (a failure, or a release policy that forces an update) is not tried
 * again until the user acts.
 */
export async function payOwed(owed: Owed, isCurrent: IsCurrent, failedLog = '恢复连接失败'): Promise<string> {
  const { debug } = stores()
  let shown = ''
  try {
    await pay(owed, isCurrent)
  } catch (error) {
    if (isCurrent()) {
      debug.error(failedLog, messageOf(error))
      if (stands(owed)) forgetOwed()
      else endConnection()
      shown = mapApiError(error, t('errors.connectionFailed'), t, te)
      if (error instanceof ConfigurationMissing) sayConfigurationMissing()
      else report(shown)
    }
  }
  if (isCurrent() && !paid(owed)) {
    noteFailure('payDebt')
    unfinished()
  }
  return shown
}

/** The connection stands as `owed` says, whatever the settings its core was built with. */
function stands(owed: Owed): boolean {
  const { connection } = stores()
  if (owed.connected) return connection.isConnected && proxyOnCore()
  return !owed.running || connection.facts.core
}

async function pay(owed: Owed, isCurrent: IsCurrent): Promise<void> {
  const { connection } = stores()
  if (!connection.facts.core || coreOutdated()) {
    if (!(await ensureConfiguration(isCurrent))) return
    if (!(await startCore(chosenNode(), isCurrent)) || !isCurrent()) return
  }
  if (!owed.connected || !connection.facts.core) return
  if (!(await proxyOnTheCore(isCurrent))) return
  connection.setConnected(sessionNodeId(connection.session) ?? connection.activeNodeId)
  await applyKillSwitch()
  // A kill-switch step that failed asked the host what stands, which may find the proxy turned
  // away from the core meanwhile: the connection owed is the proxy on it.
  if (isCurrent() && connection.facts.core && !proxyOnCore()) await proxyOnTheCore(isCurrent)
}

/** Points the system proxy at the running core unless it does; false when superseded meanwhile. */
async function proxyOnTheCore(isCurrent: IsCurrent): Promise<boolean> {
  if (proxyOnCore()) return true
  const proxied = await pointProxy(tunnelPort())
  if (!isCurrent()) return false
  if (!proxied.success) throw new Error(proxied.error || t('errors.setProxyFailed'))
  stores().debug.info('系统代理已更新')
  return true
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
