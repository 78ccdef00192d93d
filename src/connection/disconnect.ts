/**
 * Disconnects: the user's (the system proxy off, then the kill switch lifted; the core keeps
 * running), the service's forced one, the one before a forced update, the tear-down at logout,
 * and the reading of what an update install that failed after its exit clean-up left standing.
 */
import { t } from '@/i18n'
import { useUserStore } from '@/stores/user'
import { forgetOwed, markStoppedIfGone } from './debt'
import { deactivateKillSwitch, liftOrSay } from './kill-switch'
import { keptOperation, keptSystemOperation } from './operations'
import { stores } from './owner'
import { resetRegionReload } from './region-reload'
import { askHost, liftKillSwitch, noteFailure, stopCore, unsetProxy } from './steps'

/**
 * A disconnect that the user overtook still took the system proxy off: the connection is down,
 * and what comes next (and the proxy watchdog) must see it so. The settling lifts the kill switch.
 */
function downAlthoughOvertaken(isCurrent: () => boolean): boolean {
  if (isCurrent()) return false
  const { connection } = stores()
  if (!connection.facts.proxy && connection.isConnected) connection.setDisconnected()
  return true
}

/**
 * The user's disconnect: system proxy off, then the kill switch lifted; the core keeps running.
 * The proxy comes off even when the user asked for more before its turn, which then starts from
 * a connection that is down; a proxy of ours the host would not take off is said while it stays
 * on, whatever came after.
 */
export async function disconnect(): Promise<void> {
  const { connection } = stores()
  connection.clearFailure()
  await keptOperation(async (isCurrent) => {
    if (isCurrent()) connection.setDisconnecting()
    const cleared = await unsetProxy()
    if (!cleared.success) {
      noteFailure('clearProxy')
      connection.setError()
      return
    }
    if (downAlthoughOvertaken(isCurrent)) return
    await liftOrSay()
    // The proxy is off: the connection is down, also for an action that overtook the lift.
    connection.setDisconnected()
  })
}

/**
 * Ends the session on the service's word (a forced disconnect, a membership found missing, a crash
 * under a forced update): kill switch, system proxy, then the core, each whatever the one before
 * gave. It stands also when the user acts meanwhile: what the user asked for after it starts from
 * a session that is over, so only the user's next connect brings a connection back. The service's
 * `reason` is kept for the home page's notice.
 */
export async function forceDisconnect(reason?: string): Promise<void> {
  const { connection, debug } = stores()
  const epoch = useUserStore().sessionEpoch
  await keptOperation(async () => {
    await deactivateKillSwitch(debug)
    await unsetProxy()
    await stopCore()
    markStoppedIfGone()
    connection.setDisconnected()
  }, 'stop')
  // Once the session is over, unless a sign-out ended it first.
  if (reason && useUserStore().sessionEpoch === epoch) connection.noteServiceEnded(reason)
}

/**
 * Before a forced update: system proxy off and kill switch lifted; the core keeps running. Gives
 * the error, or ""; a proxy the host would not take off is given back whatever came after.
 */
export async function disconnectForUpdate(): Promise<string> {
  const { connection, debug } = stores()
  const error = await keptOperation(async (isCurrent) => {
    const cleared = await unsetProxy()
    if (!cleared.success) return cleared.error || t('errors.disconnectFailed')
    if (downAlthoughOvertaken(isCurrent)) return ''
    const lifted = await deactivateKillSwitch(debug)
    connection.setDisconnected()
    if (!isCurrent()) return ''
    return lifted.ok ? '' : lifted.error || t('errors.disconnectFailed')
  })
  return error || ''
}

/**
 * Logout: the tunnel comes down, each step whatever the one before gave. A step that fails is
 * tried once more (the system proxy's and the core's here, and the settling repairs the proxy
 * and the kill switch), as nobody is left to show a failure to, a proxy left on a stopped core
 * would cut the machine off, and the old account's core must not outlive it.
 */
export async function tearDown(): Promise<void> {
  const { connection } = stores()
  // The next account never sees what this one's region row said.
  resetRegionReload()
  await keptOperation(async () => {
    if (!(await unsetProxy()).success && connection.facts.proxy) await unsetProxy()
    if (!(await stopCore()).success && connection.facts.core) await stopCore()
    await liftKillSwitch()
  }, 'stop')
}

/**
 * An update install ran the exit clean-up (kill switch, system proxy, core) before it failed:
 * what stands is the host's to say, asked in turn so no step's answer overtakes it, and the
 * session settles from its answers. A user action asked meanwhile waits for the answers, so it
 * starts from what the clean-up left.
 */
export async function takeUpHostState(): Promise<void> {
  const { connection } = stores()
  // The clean-up ended the connection: no restart under way owes it any more.
  forgetOwed()
  await keptSystemOperation(async () => {
    await askHost()
    // The clean-up stopped the core: no crash to recover from.
    if (!connection.facts.core) connection.recordCoreStopped()
  })
}
