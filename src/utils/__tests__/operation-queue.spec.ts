import { describe, expect, it } from 'vitest'
import { createOperationQueue, type IsCurrent } from '../operation-queue'

/** A promise the test settles by hand. */
function gate() {
  let open!: () => void
  const opened = new Promise<void>((resolve) => (open = resolve))
  return { opened, open }
}

describe('createOperationQueue', () => {
  it.each([
    ['run then run', 'run', 'run', { a: false, b: 'b' }, ['b']],
    ['enqueue then enqueue', 'enqueue', 'enqueue', { a: 'a', b: 'b' }, ['a', 'b']],
    ['enqueue then run', 'enqueue', 'run', { a: false, b: 'b' }, ['b']],
    ['run then enqueue', 'run', 'enqueue', { a: 'a', b: 'b' }, ['a', 'b']],
    // A kept operation starts although superseded before its turn; it does not keep others.
    ['runKept then run', 'runKept', 'run', { a: 'a', b: 'b' }, ['a', 'b']],
    ['run then runKept', 'run', 'runKept', { a: false, b: 'b' }, ['b']],
    ['enqueue then runKept', 'enqueue', 'runKept', { a: false, b: 'b' }, ['b']],
    // Kept without superseding: it starts although a later run came first, and cancels nothing.
    ['enqueueKept then run', 'enqueueKept', 'run', { a: 'a', b: 'b' }, ['a', 'b']],
    ['enqueue then enqueueKept', 'enqueue', 'enqueueKept', { a: 'a', b: 'b' }, ['a', 'b']],
  ] as const)('%s, both queued behind a running operation', async (_label, first, second, results, ran) => {
    const queue = createOperationQueue()
    const blocker = gate()
    const blockerStarted = gate()
    const started: string[] = []
    const running = queue.enqueue(async () => {
      blockerStarted.open()
      await blocker.opened
      return 'blocker'
    })
    await blockerStarted.opened
    const a = queue[first](() => {
      started.push('a')
      return 'a'
    })
    const b = queue[second](() => {
      started.push('b')
      return 'b'
    })
    blocker.open()

    expect({ a: await a, b: await b }).toEqual(results)
    expect(started).toEqual(ran)
    // A superseding operation does not interrupt the one already running.
    expect(await running).toBe('blocker')
  })

  it('never overlaps operations and keeps call order', async () => {
    const queue = createOperationQueue()
    const events: string[] = []
    const op = (name: string) => async () => {
      events.push(`${name} start`)
      await Promise.resolve()
      await Promise.resolve()
      events.push(`${name} end`)
    }
    await Promise.all([queue.enqueue(op('1')), queue.enqueue(op('2')), queue.enqueue(op('3'))])
    expect(events).toEqual(['1 start', '1 end', '2 start', '2 end', '3 start', '3 end'])
  })

  it('starts a kept operation superseded before its turn, which knows it is no longer current', async () => {
    const queue = createOperationQueue()
    const blocker = gate()
    const running = queue.enqueue(() => blocker.opened)
    const kept = queue.runKept((isCurrent) => isCurrent())
    const later = queue.run((isCurrent) => isCurrent())
    blocker.open()
    await running
    expect({ kept: await kept, later: await later }).toEqual({ kept: false, later: true })
  })

  it('turns isCurrent false for a running operation when a newer one supersedes it', async () => {
    const queue = createOperationQueue()
    const blocker = gate()
    const firstStarted = gate()
    let seen: IsCurrent | undefined
    const first = queue.run(async (isCurrent) => {
      seen = isCurrent
      firstStarted.open()
      const before = isCurrent()
      await blocker.opened
      return { before, after: isCurrent() }
    })
    await firstStarted.opened
    expect(seen?.()).toBe(true)
    const second = queue.run((isCurrent) => isCurrent())
    blocker.open()

    expect(await first).toEqual({ before: true, after: false })
    expect(await second).toBe(true)
  })

  it('invalidate cancels what has not started and leaves later operations alone', async () => {
    const queue = createOperationQueue()
    const blocker = gate()
    const runningStarted = gate()
    const running = queue.enqueue(async (isCurrent) => {
      runningStarted.open()
      await blocker.opened
      return isCurrent()
    })
    await runningStarted.opened
    const pending = queue.enqueue(() => 'never')
    queue.invalidate()
    const after = queue.enqueue(() => 'runs')
    blocker.open()

    expect(await running).toBe(false)
    expect(await pending).toBe(false)
    expect(await after).toBe('runs')
  })

  it('reports a throwing operation to its caller only; the next one still runs', async () => {
    const queue = createOperationQueue()
    const failing = queue.enqueue(async () => {
      throw new Error('boom')
    })
    const next = queue.enqueue(() => 'next')
    await expect(failing).rejects.toThrow('boom')
    expect(await next).toBe('next')
  })
})
