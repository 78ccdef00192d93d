import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { useViewInterval } from '../useViewInterval'

let visibility: ReturnType<typeof vi.spyOn>

function setVisibility(state: DocumentVisibilityState): void {
  visibility.mockReturnValue(state)
  document.dispatchEvent(new Event('visibilitychange'))
}

beforeEach(() => {
  vi.useFakeTimers()
  visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible')
})

afterEach(() => {
  vi.useRealTimers()
})

describe('an interval that only feeds the view', () => {
  // Each step: a visibility change or milliseconds passing; after each, the ticks so far.
  it.each<[string, DocumentVisibilityState, (DocumentVisibilityState | number)[], number[]]>([
    ['ticks while shown', 'visible', [3000], [3]],
    ['started hidden, waits to be shown and then ticks at once', 'hidden', [5000, 'visible', 999, 1], [0, 1, 1, 2]],
    ['sleeps while hidden and catches up once on showing', 'visible', [1000, 'hidden', 10_000, 'visible', 1000], [1, 1, 1, 2, 3]],
    ['ticks once however often it is shown again', 'visible', [500, 'visible', 'visible', 500], [0, 0, 0, 1]],
  ])('%s', (_, initial, steps, counts) => {
    visibility.mockReturnValue(initial)
    const tick = vi.fn()
    const scope = effectScope()
    scope.run(() => useViewInterval(tick, 1000))!.start()
    const seen = steps.map((step) => {
      if (typeof step === 'number') vi.advanceTimersByTime(step)
      else setVisibility(step)
      return tick.mock.calls.length
    })
    expect(seen).toEqual(counts)
    scope.stop()
  })

  it.each([
    ['stopped', (interval: { stop(): void }) => interval.stop()],
    ['disposed with its scope', (_: unknown, scope: { stop(): void }) => scope.stop()],
  ])('neither ticks nor wakes on showing once %s', (_, end) => {
    const tick = vi.fn()
    const scope = effectScope()
    const interval = scope.run(() => useViewInterval(tick, 1000))!
    interval.start()
    end(interval, scope)
    vi.advanceTimersByTime(5000)
    setVisibility('hidden')
    setVisibility('visible')
    expect(tick).not.toHaveBeenCalled()
  })
})
