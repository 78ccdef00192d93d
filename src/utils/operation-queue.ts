/**
 * A strictly serial queue of asynchronous operations with a generation counter.
 *
 * Operations never overlap: each starts once the one queued before it has settled. `run`
 * supersedes everything queued or running before it; `enqueue` only joins the current
 * generation, so a later `run` or `invalidate` cancels it. A superseded operation that is
 * already running is not interrupted: its `isCurrent` turns false and it is expected to
 * check that after every await and to return without touching state.
 *
 * `runKept` supersedes like `run`, but its own operation is never cancelled: it starts when its
 * turn comes even if a later `run` superseded it meanwhile (its `isCurrent` is then false from
 * the start), for what must happen whatever the user asks next, such as a disconnect.
 * `enqueueKept` is never cancelled either, but supersedes nothing, like `enqueue`.
 *
 * `onIdle` is called each time the last queued operation settles, cancelled ones included:
 * the moment nothing is running or waiting any more.
 */
export type IsCurrent = () => boolean
export type Operation<T> = (isCurrent: IsCurrent) => T | Promise<T>

export interface OperationQueue {
  /** Cancels every operation not yet started and makes the running one non-current. */
  invalidate(): void
  /** Supersedes all earlier operations and queues `fn`; false when cancelled before it started. */
  run<T>(fn: Operation<T>): Promise<T | false>
  /** Supersedes all earlier operations and queues `fn`, which starts even if superseded before its turn. */
  runKept<T>(fn: Operation<T>): Promise<T>
  /** Queues `fn` under the current generation; false when cancelled before it started. */
  enqueue<T>(fn: Operation<T>): Promise<T | false>
  /** Queues `fn` under the current generation; it starts even if superseded before its turn. */
  enqueueKept<T>(fn: Operation<T>): Promise<T>
  /** Whether an operation is running or waiting. */
  busy(): boolean
}

export function createOperationQueue(options: { onIdle?: () => void } = {}): OperationQueue {
  let generation = 0
  let pending = 0
  // Never rejects: a failure is reported only to the failed operation's own caller.
  let tail: Promise<unknown> = Promise.resolve()

  function schedule<T>(fn: Operation<T>, own: number, kept = false): Promise<T | false> {
    const isCurrent: IsCurrent = () => own === generation
    pending += 1
    const operation = tail.then(() => (kept || isCurrent() ? fn(isCurrent) : false))
    tail = operation
      .catch(() => undefined)
      .then(() => {
        pending -= 1
        if (pending === 0) options.onIdle?.()
      })
    return operation
  }

  return {
    invalidate() {
      generation += 1
    },
    run(fn) {
      generation += 1
      return schedule(fn, generation)
    },
    runKept<T>(fn: Operation<T>) {
      generation += 1
      return schedule(fn, generation, true) as Promise<T>
    },
    enqueue(fn) {
      return schedule(fn, generation)
    },
    enqueueKept<T>(fn: Operation<T>) {
      return schedule(fn, generation, true) as Promise<T>
    },
    busy: () => pending > 0,
  }
}
