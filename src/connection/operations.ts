/**
 * How the session owner's operations run.
 *
 * One way to supersede: what the user asks for supersedes every earlier operation, and a
 * disconnect still runs when a later action comes before its turn; what the system does on its
 * own waits behind the running one and yields to any user action.
 *
 * What every operation does at its end: one that ends current pays what is still owed
 * (`debt.ts`); one that ends believing in a core asks the host once whether it still runs, so no
 * state stands over a core the last operation could have seen dead; a connected core found dead
 * takes the crash path (`crash.ts`). When no operation runs or waits any more, the session
 * settles (`settling.ts`). Those two follow the queue from above it and register themselves here.
 *
 * Every operation has a kind, and a failure it says on the home page's line is one of that kind
 * (`report` in `owner.ts`). An operation that ends current having done what it was for, without a
 * failure, takes down what an earlier one of its kind said: a restart that works ends the word of
 * one that failed, and a connect or a pick ends every such word, as the user's press does. So no
 * failure outlives its cause for want of a clearing on some road.
 */
import type { ActionKind } from '@/stores/connection'
import type { IsCurrent, Operation } from '@/utils/operation-queue'
import { forgetOwed, paid, payOwed } from './debt'
import { ledger, stores, type Run } from './owner'
import { askConfigurationAgain } from './region-config'
import { askedSince, changedSince, confirmCore, deathFoundSince, forgetFailures, mark } from './steps'

type Queue = <T>(body: Operation<T>) => Promise<T | false>

/** What follows the queue: the settling when it runs dry, the crash path for a connected core found dead. */
interface Followers {
  idle(): void
  coreDied(stillWanted: () => boolean): void
}

const followers: Followers = { idle: () => {}, coreDied: () => {} }

/** For `settling.ts` and `crash.ts`, when they load. */
export function followQueue(follower: Partial<Followers>): void {
  Object.assign(followers, follower)
}

/**
 * Records a connected core found dead, inside the operation that found it, so the settling at its
 * end leaves the connection to the crash path, which must follow.
 */
export function noteCrash(): void {
  ledger().recoveries += 1
  stores().connection.recordCoreDied()
}

/**
 * A connected core found dead whose restart gave way to an action that did not take it up (one
 * that changed nothing of the connection): the crash path has it again.
 */
export function takeUpDeadCore(): void {
  noteCrash()
  const { connection } = stores()
  followers.coreDied(() => connection.isConnected)
}

/**
 * The failures an operation of `kind` ends when it has done what it was for: a connect or a pick,
 * whatever the line said (as the user's press does); any other, those of its own kind.
 */
function mended(kind: ActionKind): readonly ActionKind[] | undefined {
  return kind === 'connect' || kind === 'pick' ? undefined : [kind]
}

/**
 * Whether `run` did what it was for: it ended current, said no failure and left nothing unfinished.
 * What the system does on its own must also have changed something on the host: one that found
 * nothing left to do (the connection it was for had ended) did nothing.
 */
function done(run: Run, since: number, isCurrent: IsCurrent, byUser: boolean): boolean {
  return isCurrent() && !run.unfinished && (byUser || changedSince(since))
}

/**
 * Runs `body` in the queue as an operation of `kind`. When it ends still current, it pays what is
 * owed and, having done what it was for, ends what failures of its kind said; then, believing in
 * a core it did not just ask about, it asks the host whether that core runs, and a connected one
 * found dead during the operation (by that question or one after a failed step) is restarted.
 */
async function operate<T>(kind: ActionKind, body: Operation<T>, queue: Queue, byUser = false): Promise<T | false> {
  const { connection } = stores()
  // The store calls back whenever its queue runs dry; registering again is harmless.
  connection.onIdle(() => followers.idle())
  let crashed = false
  const run = queue(async (isCurrent) => {
    const since = mark()
    const entry = ledger()
    const own: Run = { kind, unfinished: false }
    entry.run = own
    try {
      return await body(isCurrent)
    } catch (error) {
      // A failure the operation did not catch is shown by its caller.
      own.unfinished = true
      if (isCurrent()) forgetOwed()
      throw error
    } finally {
      await payWhatIsOwed(isCurrent)
      if (done(own, since, isCurrent, byUser)) connection.clearFailure(mended(kind))
      entry.run = null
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
    if (crashed) followers.coreDied(() => connection.isConnected)
  }
}

/** An operation that ends current pays what is still owed; the debt ends with it. */
async function payWhatIsOwed(isCurrent: IsCurrent): Promise<void> {
  const owed = ledger().owed
  if (!isCurrent() || !owed) return
  if (!paid(owed)) await payOwed(owed, isCurrent)
  if (isCurrent()) forgetOwed()
}

/**
 * What the user asked for: it supersedes every earlier operation, and retries what failed before
 * (a configuration the service would not give among it).
 */
export function userOperation<T>(kind: ActionKind, body: Operation<T>): Promise<T | false> {
  const { connection } = stores()
  forgetFailures()
  askConfigurationAgain()
  ledger().crashRestarts = 0
  return operate(kind, body, (fn) => connection.runSessionOperation(fn), true)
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
  return operate('disconnect', body, (fn) => connection.runKeptSessionOperation(fn), true)
}

/** What the system does on its own: it waits for the running operation and yields to any user action. */
export function systemOperation<T>(kind: ActionKind, body: Operation<T>): Promise<T | false> {
  const { connection } = stores()
  return operate(kind, body, (fn) => connection.enqueueSessionOperation(fn))
}

/**
 * What the system must learn from the host in turn, whatever the user does next: it waits for
 * the running operation, and a user action that comes before its turn still waits for it.
 */
export function keptSystemOperation<T>(body: Operation<T>): Promise<T | false> {
  const { connection } = stores()
  return operate('check', body, (fn) => connection.enqueueKeptSessionOperation(fn))
}
