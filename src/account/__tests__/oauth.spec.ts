import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '@/api/api-client'
import { resetDeviceInfoCache } from '@/api/device-info'
import { setTransport } from '@/bridge/transport'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { FakeService, ok } from '@/test-support/fake-service'
import { pollProviderLogin, providerPageOrigin, startProviderLogin, type PollAnswer } from '../oauth'

const loginData = { user: { id: 1 }, tokens: { access_token: 'a', refresh_token: 'r' } }

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] })
})

afterEach(() => {
  vi.useRealTimers()
})

/** A poller over scripted answers; `answers` are used in turn, the last one repeats. */
function poller(answers: (PollAnswer | Error | Promise<PollAnswer>)[], verify = vi.fn(async () => loginData)) {
  const calls = { polls: 0 }
  const callbacks = {
    onSuccess: vi.fn(),
    onError: vi.fn(),
    onTimeout: vi.fn(),
    onVerifying: vi.fn(),
  }
  const handle = pollProviderLogin({
    ...callbacks,
    verify,
    poll: async () => {
      const answer = answers[Math.min(calls.polls, answers.length - 1)]!
      calls.polls += 1
      if (answer instanceof Error) throw answer
      return answer
    },
  })
  return { handle, calls, verify, ...callbacks }
}

async function ticks(n: number): Promise<void> {
  for (let i = 0; i < n; i++) {
    await vi.advanceTimersByTimeAsync(2_000)
    await flushPromises()
  }
}

describe('pollProviderLogin', () => {
  it('polls every 2 s from one interval after the start and verifies a completed session once', async () => {
    const p = poller([{ status: 'pending' }, { status: 'pending' }, { status: 'completed', token: 'web-1' }])
    await vi.advanceTimersByTimeAsync(1_999)
    expect(p.calls.polls).toBe(0)
    await ticks(3)
    expect(p.calls.polls).toBe(3)
    expect(p.verify).toHaveBeenCalledExactlyOnceWith('web-1')
    expect(p.onVerifying).toHaveBeenCalledOnce()
    expect(p.onSuccess).toHaveBeenCalledExactlyOnceWith(loginData)
    // The timer stopped before verifying: no further polls.
    await ticks(5)
    expect(p.calls.polls).toBe(3)
    expect(p.handle.verifying).toBe(false)
  })

  it.each<[string, PollAnswer | Error]>([
    ['a failed poll', new Error('Failed to fetch')],
    ['"completed" without a token', { status: 'completed' }],
  ])('keeps polling after %s', async (_label, first) => {
    const p = poller([first, first, { status: 'completed', token: 'web-2' }])
    await ticks(3)
    expect(p.calls.polls).toBe(3)
    expect(p.onError).not.toHaveBeenCalled()
    expect(p.onSuccess).toHaveBeenCalledOnce()
  })

  it('never overlaps two polls: a tick is skipped while the previous poll waits', async () => {
    let release!: (answer: PollAnswer) => void
    const slow = new Promise<PollAnswer>((resolve) => (release = resolve))
    const p = poller([slow, { status: 'pending' }])
    await ticks(4)
    expect(p.calls.polls).toBe(1)
    release({ status: 'pending' })
    await ticks(1)
    expect(p.calls.polls).toBe(2)
  })

  it('times out at the first tick 300 s or more after the start', async () => {
    const p = poller([{ status: 'pending' }])
    await ticks(149)
    expect(p.onTimeout).not.toHaveBeenCalled()
    await ticks(1)
    expect(p.onTimeout).toHaveBeenCalledOnce()
    expect(p.calls.polls).toBe(149)
    await ticks(3)
    expect(p.onTimeout).toHaveBeenCalledOnce()
  })

  it('measures the time-out on the clock it is given', async () => {
    let clock = 0
    const onTimeout = vi.fn()
    const poll = vi.fn(async () => ({ status: 'pending' }))
    pollProviderLogin({ poll, verify: vi.fn(), onSuccess: vi.fn(), onTimeout, now: () => clock, intervalMs: 10, timeoutMs: 100 })
    clock = 99
    await vi.advanceTimersByTimeAsync(10)
    expect(onTimeout).not.toHaveBeenCalled()
    clock = 100
    await vi.advanceTimersByTimeAsync(10)
    expect(onTimeout).toHaveBeenCalledOnce()
    expect(poll).toHaveBeenCalledOnce()
  })

  it('cancel stops the polls; a cancel while verifying is ignored', async () => {
    const waiting = poller([{ status: 'pending' }])
    await ticks(2)
    waiting.handle.cancel()
    expect(waiting.handle.cancelled).toBe(true)
    await ticks(3)
    expect(waiting.calls.polls).toBe(2)

    let accept!: (data: typeof loginData) => void
    const verify = vi.fn(() => new Promise<typeof loginData>((resolve) => (accept = resolve)))
    const verifying = poller([{ status: 'completed', token: 't' }], verify)
    await ticks(1)
    expect(verifying.handle.verifying).toBe(true)
    verifying.handle.cancel()
    expect(verifying.handle.cancelled).toBe(false)
    accept(loginData)
    await flushPromises()
    expect(verifying.onSuccess).toHaveBeenCalledOnce()
  })

  it.each([
    ['refused (null)', async () => null, undefined],
    ['failed', async () => Promise.reject(new Error('boom')), expect.objectContaining({ message: 'boom' })],
  ])('reports a verification that %s through onError', async (_label, verify, error) => {
    const p = poller([{ status: 'completed', token: 't' }], vi.fn(verify) as never)
    await ticks(1)
    expect(p.onSuccess).not.toHaveBeenCalled()
    expect(p.onError).toHaveBeenCalledOnce()
    expect(p.onError.mock.calls[0]![0]).toEqual(error)
    expect(p.handle.verifying).toBe(false)
  })
})

describe('providerPageOrigin', () => {
  it.each([
    ['https://api.quorvane.com', 'https://quorvane.com'],
    ['https://quorvane.com', 'https://quorvane.com'],
    ['https://eu.api.tervanox.com:8443', 'https://quorvane.com'],
    ['https://127.0.0.1:47443', 'https://127.0.0.1:47443'],
    ['https://quorvane.com.example.net', 'https://quorvane.com.example.net'],
    ['https://notquorvane.com', 'https://notquorvane.com'],
  ])('%s opens the provider page on %s', (origin, expected) => {
    expect(providerPageOrigin(origin)).toBe(expected)
  })
})

describe('startProviderLogin', () => {
  let host: FakeHost
  let service: FakeService

  beforeEach(() => {
    setActivePinia(createPinia())
    host = new FakeHost()
    new FakeStoreFiles().install(host)
    host.answer('get_api_base_url', 'https://127.0.0.1:47443/api/v1')
    host.answer('get_machine_id', 'machine-1').answer('get_hostname', 'test-host')
    host.answer('plugin:opener|open_url', null)
    setTransport(host)
    wireApiSession()
    api.clearCachedBaseUrl()
    resetDeviceInfoCache()
    service = new FakeService()
    service.install()
  })

  afterEach(() => {
    setTransport(null)
    vi.unstubAllGlobals()
  })

  it('opens the provider page with a new session id and exchanges the token the session reports', async () => {
    let polls = 0
    service.on('GET /auth/oauth-poll', () => (++polls < 2 ? ok({ status: 'pending' }) : ok({ status: 'completed', token: 'web-9' })))
    service.on('POST /auth/verify-web-login-token', ok(loginData))
    const onSuccess = vi.fn()
    const first = startProviderLogin({ provider: 'google', onSuccess })
    await flushPromises()
    const second = startProviderLogin({ provider: 'apple', onSuccess: vi.fn() })
    await flushPromises()
    second.cancel()

    const urls = host.argsOf('plugin:opener|open_url').map((a) => String(a.url))
    const pattern = /^https:\/\/127\.0\.0\.1:47443\/api\/v1\/auth\/(google|apple)\?desktop_session_id=([0-9a-f-]{36})$/
    const [google, apple] = urls.map((url) => pattern.exec(url))
    expect(google?.[1]).toBe('google')
    expect(apple?.[1]).toBe('apple')
    expect(google![2]).not.toBe(apple![2])

    await ticks(2)
    expect(service.requests.filter((r) => r.path === '/auth/oauth-poll').map((r) => r.url)).toEqual([
      `https://127.0.0.1:47443/api/v1/auth/oauth-poll?session_id=${google![2]}`,
      `https://127.0.0.1:47443/api/v1/auth/oauth-poll?session_id=${google![2]}`,
    ])
    const verify = service.requests.find((r) => r.path === '/auth/verify-web-login-token')
    expect(verify?.body).toMatchObject({ token: 'web-9', device_id: 'machine-1', device_name: 'test-host' })
    expect(onSuccess).toHaveBeenCalledExactlyOnceWith(loginData)
    expect(first.verifying).toBe(false)
  })

  it('treats an answer without success as a refused token', async () => {
    service.on('GET /auth/oauth-poll', ok({ status: 'completed', token: 'web-1' }))
    service.on('POST /auth/verify-web-login-token', { status: 200, body: { data: loginData } })
    const onError = vi.fn()
    const onSuccess = vi.fn()
    startProviderLogin({ provider: 'google', onSuccess, onError })
    await ticks(1)
    expect(onSuccess).not.toHaveBeenCalled()
    expect(onError).toHaveBeenCalledExactlyOnceWith()
  })

  it.each([
    ['onOpenError', true],
    ['onError when no onOpenError is given', false],
  ])('reports a browser that does not open through %s and never polls', async (_label, withOpenError) => {
    host.reject('plugin:opener|open_url', 'Failed to open url')
    const onError = vi.fn()
    const onOpenError = vi.fn()
    startProviderLogin({ provider: 'apple', onSuccess: vi.fn(), onError, ...(withOpenError ? { onOpenError } : {}) })
    await ticks(3)
    expect((withOpenError ? onOpenError : onError).mock.calls).toEqual([['Failed to open url']])
    expect((withOpenError ? onError : onOpenError)).not.toHaveBeenCalled()
    expect(service.requests).toEqual([])
  })

  it('an attempt cancelled while the browser opens never polls and reports nothing', async () => {
    let opened!: () => void
    host.on('plugin:opener|open_url', () => new Promise<null>((resolve) => (opened = () => resolve(null))))
    const onError = vi.fn()
    const handle = startProviderLogin({ provider: 'google', onSuccess: vi.fn(), onError })
    await flushPromises()
    handle.cancel()
    opened()
    await ticks(3)
    expect(handle.cancelled).toBe(true)
    expect(service.requests).toEqual([])
    expect(onError).not.toHaveBeenCalled()
  })
})
