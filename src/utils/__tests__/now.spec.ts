import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { useNow } from '../now'

const START = Date.parse('2026-05-20T12:00:00Z')

afterEach(() => {
  vi.useRealTimers()
})

describe('the clock', () => {
  it('reads the time on its interval and on focus, and stops with its scope', () => {
    vi.useFakeTimers({ now: START })
    const scope = effectScope()
    const now = scope.run(() => useNow(1000))!
    vi.advanceTimersByTime(1000)
    expect(now.value).toBe(START + 1000)
    vi.setSystemTime(START + 5000)
    window.dispatchEvent(new Event('focus'))
    expect(now.value).toBe(START + 5000)

    scope.stop()
    expect(vi.getTimerCount()).toBe(0)
    vi.setSystemTime(START + 60_000)
    window.dispatchEvent(new Event('focus'))
    document.dispatchEvent(new Event('visibilitychange'))
    expect(now.value).toBe(START + 5000)
  })
})
