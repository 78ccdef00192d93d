import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '@/bridge/transport'
import { useUserStore } from '@/stores/user'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { FakeService, jwt, ok, type ServiceAnswer, type ServiceRequest } from '@/test-support/fake-service'
import { api, REFRESH_TIMEOUT_MS } from '../api-client'
import { ApiError } from '../failures'
import { resetDeviceInfoCache } from '../device-info'
import { userApi } from '../endpoints'

const BASE_A = 'https://a.example/api/v1'
const BASE_B = 'https://b.example/api/v1'
const farFuture = () => Math.floor(Date.now() / 1000) + 3600

let host: FakeHost
let files: FakeStoreFiles
let service: FakeService

/** The host names these bases in turn (the last one from then on). */
function hostBases(...bases: (string | null)[]): void {
  const queue = [...bases]
  host.on('get_api_base_url', () => (queue.length > 1 ? queue.shift() : queue[0]))
}

function storedSession(session: Record<string, unknown>): void {
  files.saved.set('auth.bin', session)
}

function gate() {
  let open!: () => void
  const opened = new Promise<void>((resolve) => (open = resolve))
  return { opened, open }
}

const unauthorized: ServiceAnswer = { status: 401, body: { success: false, error: { code: 'INVALID_TOKEN', message: 'expired' } } }

/** Settles the promise into {value} or {error} so a test can look at either. */
async function settle<T>(promise: Promise<T>): Promise<{ value?: T; error?: unknown }> {
  try {
    return { value: await promise }
  } catch (error) {
    return { error }
  }
}

beforeEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  setActivePinia(createPinia())
  wireApiSession()
  host = new FakeHost()
  files = new FakeStoreFiles().install(host)
  hostBases(BASE_A)
  host.answer('report_api_failure', null)
  for (const cmd of ['clear_proxy', 'stop_xray', 'disable_kill_switch']) host.answer(cmd, null)
  setTransport(host)
  service = new FakeService()
  service.install()
  api.clearCachedBaseUrl()
  api._refreshPromise = null
  api._refreshEpoch = null
  resetDeviceInfoCache()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  setTransport(null)
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('token refresh', () => {
  it('refreshes once for many requests that get 401 together and repeats each with the new token', async () => {
    // An opaque token is never refreshed ahead of time: only the 401 starts the refresh.
    const fresh = jwt(farFuture(), { n: 2 })
    storedSession({ access_token: 'opaque-old', refresh_token: 'r-1' })
    const refreshGate = gate()
    const byToken = (request: ServiceRequest) =>
      request.headers.Authorization === `Bearer ${fresh}` ? ok({ path: request.path }) : unauthorized
    service
      .on('GET /user/profile', byToken)
      .on('GET /membership/status', byToken)
      .on('GET /client/devices', byToken)
      .on('POST /auth/refresh', {
        after: refreshGate.opened,
        ...ok({ tokens: { access_token: fresh, refresh_token: 'r-2' } }),
      })
    const user = useUserStore()

    const all = Promise.all([userApi.getProfile(), userApi.getMembershipStatus(), api.get('/client/devices')])
    await vi.waitFor(() => expect(service.requests.filter((r) => r.path !== '/auth/refresh')).toHaveLength(3))
    refreshGate.open()
    const results = await all

    expect(results.map((r) => (r.data as { path: string }).path)).toEqual([
      '/user/profile',
      '/membership/status',
      '/client/devices',
    ])
    const refreshes = service.requests.filter((r) => r.path === '/auth/refresh')
    expect(refreshes).toHaveLength(1)
    expect(refreshes[0]!.body).toEqual({ refresh_token: 'r-1' })
    expect(refreshes[0]!.headers).toEqual({ 'Content-Type': 'application/json' })
    expect(service.requests).toHaveLength(7)
    expect(user.accessToken).toBe(fresh)
    // A token-only answer keeps the session epoch.
    expect(user.sessionEpoch).toBe(0)
    await vi.waitFor(() =>
      expect(files.saved.get('auth.bin')).toMatchObject({ access_token: fresh, refresh_token: 'r-2' }),
    )
  })

  it('repeats without a refresh of its own when another request already stored a new token', async () => {
    storedSession({ access_token: 'old', refresh_token: 'r-1' })
    const user = useUserStore()
    await user.restoreSession()
    const slow = gate()
    service.on('GET /client/devices', (request) =>
      request.headers.Authorization === 'Bearer new' ? ok([]) : { ...unauthorized, after: slow.opened },
    )
    const pending = api.get('/client/devices')
    await vi.waitFor(() => expect(service.requests).toHaveLength(1))
    await user.setAuth({ tokens: { access_token: 'new', refresh_token: 'r-2' } })
    slow.open()

    await expect(pending).resolves.toEqual({ success: true, data: [] })
    expect(service.requests.map((r) => r.headers.Authorization)).toEqual(['Bearer old', 'Bearer new'])
  })

  it.each([
    ['503', { status: 503, body: 'busy' }],
    ['429', { status: 429, body: { success: false } }],
  ])('a refresh answering %s logs nobody out and fails over to the next base', async (_label, refreshAnswer) => {
    storedSession({ access_token: 'tok', refresh_token: 'r-1' })
    hostBases(BASE_A, BASE_B)
    service
      .on('POST /auth/refresh', refreshAnswer)
      .on('GET /user/profile', (request) => (request.url.startsWith(BASE_B) ? ok({ id: 7 }) : unauthorized))
    const user = useUserStore()

    await expect(userApi.getProfile()).resolves.toEqual({ success: true, data: { id: 7 } })
    expect(host.argsOf('report_api_failure')).toEqual([{ url: BASE_A }])
    expect(user.accessToken).toBe('tok')
    expect(sessionStorage.getItem('logout_reason')).toBeNull()
  })

  it('a refresh answered without tokens keeps the session and the request fails', async () => {
    storedSession({ access_token: 'tok', refresh_token: 'r-1' })
    service.on('POST /auth/refresh', ok({})).on('GET /user/profile', unauthorized)
    const user = useUserStore()

    const { error } = await settle(userApi.getProfile())
    expect(error).toMatchObject({ code: 'SESSION_REFRESH_UNAVAILABLE', retryable: true })
    // The host names the same base again: no second attempt.
    expect(service.requests.filter((r) => r.path === '/user/profile')).toHaveLength(1)
    expect(user.isLoggedIn).toBe(true)
  })

  it.each([
    ['400 SESSION_REVOKED', 400, 'SESSION_REVOKED', 'session_expired'],
    ['403 USER_ACCOUNT_BANNED', 403, 'USER_ACCOUNT_BANNED', 'account_disabled'],
    ['401 with an unknown code', 401, 'WHATEVER', 'session_expired'],
  ])('a refresh refused with %s logs out with its reason', async (_label, status, code, reason) => {
    storedSession({ access_token: 'tok', refresh_token: 'r-1', device_id: 'dev-1' })
    service
      .on('POST /auth/refresh', { status, body: { success: false, error: { code } } })
      .on('GET /user/profile', unauthorized)
    const user = useUserStore()

    const { error } = await settle(userApi.getProfile())
    expect(error).toMatchObject({ code: 'STALE_REQUEST' })
    expect(sessionStorage.getItem('logout_reason')).toBe(reason)
    expect(user.isLoggedIn).toBe(false)
    expect(host.commands('report_api_failure')).toEqual([])
    await vi.waitFor(() => expect(files.saved.get('auth.bin')).toEqual({ device_id: 'dev-1' }))
  })

  it.each([
    [29, true],
    [31, false],
  ])('a token whose exp lies %i s ahead is refreshed before sending: %s', async (ahead, refreshed) => {
    // The clock stands still: a machine under load must not move the token across the margin.
    vi.useFakeTimers({ now: new Date('2025-06-01T12:00:00.000Z'), toFake: ['Date'] })
    const token = jwt(Math.floor(Date.now() / 1000) + ahead)
    storedSession({ access_token: token, refresh_token: 'r-1' })
    service
      .on('POST /auth/refresh', ok({ tokens: { access_token: 'fresh', refresh_token: 'r-2' } }))
      .on('GET /client/devices', ok([]))

    await api.get('/client/devices')
    const sent = service.requests.filter((r) => r.path === '/client/devices')[0]!
    expect(service.requests.some((r) => r.path === '/auth/refresh')).toBe(refreshed)
    expect(sent.headers.Authorization).toBe(refreshed ? 'Bearer fresh' : `Bearer ${token}`)
  })

  it('an expiring token whose refresh answers 503 fails before any attempt and without fail-over', async () => {
    storedSession({ access_token: jwt(Math.floor(Date.now() / 1000) - 5), refresh_token: 'r-1' })
    service.on('POST /auth/refresh', { status: 503, body: 'down' })

    const { error } = await settle(api.get('/client/devices'))
    expect(error).toMatchObject({ code: 'SESSION_REFRESH_UNAVAILABLE' })
    expect(service.requests.map((r) => r.path)).toEqual(['/auth/refresh', '/auth/refresh'])
    expect(host.commands('report_api_failure')).toEqual([])
  })

  const never = () => new Promise<never>(() => {})
  it.each([
    ['the host never names a base', () => host.on('get_api_base_url', never)],
    ['the service never answers', () => service.on('POST /auth/refresh', { after: never(), ...ok({}) })],
  ])('one 15 s limit covers the whole refresh: when %s, it gives up at 15 s and keeps the session', async (_label, stall) => {
    storedSession({ access_token: 'tok', refresh_token: 'r-1' })
    await useUserStore().restoreSession()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    stall()
    let refreshed: boolean | null = null
    void api.refreshToken().then((result) => (refreshed = result))

    await vi.advanceTimersByTimeAsync(REFRESH_TIMEOUT_MS - 1)
    expect(refreshed).toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(refreshed).toBe(false)
    expect(useUserStore().isLoggedIn).toBe(true)
  })

  it('an expiring token without a refresh token ends the session before sending', async () => {
    storedSession({ access_token: jwt(Math.floor(Date.now() / 1000)) })
    const { error } = await settle(api.get('/client/devices'))
    expect(error).toMatchObject({ code: 'STALE_REQUEST' })
    expect(service.requests).toEqual([])
    expect(sessionStorage.getItem('logout_reason')).toBe('session_expired')
    expect(useUserStore().isLoggedIn).toBe(false)
  })
})

describe('failures and fail-over', () => {
  it.each([
    ['429 without a code', { status: 429, body: { success: false } }, { code: 'RATE_LIMIT_EXCEEDED', status: 429, retryable: false }, false],
    ['502 with a JSON body', { status: 502, body: { success: false } }, { code: 'HTTP_ERROR', status: 502, retryable: true }, true],
    ['500 with a body that is not JSON', { status: 500, body: '<html>oops' }, { code: 'HTTP_ERROR', status: 500, retryable: true }, true],
    ['500 with JSON but no code', { status: 500, body: { success: false } }, { code: 'HTTP_ERROR', status: 500, retryable: false }, false],
    ['500 INTERNAL_ERROR', { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR', message: 'db' } } }, { code: 'INTERNAL_ERROR', message: 'db', retryable: false }, false],
    ['404 without a code', { status: 404, body: '' }, { code: 'HTTP_ERROR', status: 404, retryable: false }, false],
    ['200 whose body is not JSON', { status: 200, body: 'plain' }, { code: 'HTTP_ERROR', status: 200, retryable: true }, true],
    ['200 with success false', { status: 200, body: { success: false, message: 'nope' } }, { code: 'BUSINESS_ERROR', message: 'nope', details: null }, false],
  ] as const)('%s', async (_label, answer, expected, failsOver) => {
    hostBases(BASE_A, BASE_B)
    service.on('GET /client/devices', (request) => (request.url.startsWith(BASE_A) ? answer : ok(['from B'])))

    const { value, error } = await settle(api.get('/client/devices'))
    if (failsOver) {
      expect(value).toEqual({ success: true, data: ['from B'] })
      expect(host.argsOf('report_api_failure')).toEqual([{ url: BASE_A }])
    } else {
      expect(error).toBeInstanceOf(ApiError)
      expect(error).toMatchObject(expected)
      expect(host.commands('report_api_failure')).toEqual([])
      expect(service.requests).toHaveLength(1)
    }
  })

  it('gives the first base error when the second base fails too', async () => {
    hostBases(BASE_A, BASE_B)
    service.on('GET /client/devices', (request) =>
      request.url.startsWith(BASE_A) ? { networkError: true } : { status: 503, body: '' },
    )
    const { error } = await settle(api.get('/client/devices'))
    expect(error).toBeInstanceOf(TypeError)
    expect(service.log()).toEqual([`GET ${BASE_A}/client/devices`, `GET ${BASE_B}/client/devices`])
    expect(api._cachedBaseUrl).toBe(BASE_B)
  })

  it('makes no second attempt when the host names the failed base again', async () => {
    service.on('GET /client/devices', { networkError: true })
    const { error } = await settle(api.get('/client/devices'))
    expect(error).toBeInstanceOf(TypeError)
    expect(service.requests).toHaveLength(1)
    expect(host.argsOf('report_api_failure')).toEqual([{ url: BASE_A }])
  })

  it('without a base from the host goes to /api/v1 on its own origin and reports nothing', async () => {
    hostBases(null)
    service.on('GET /client/devices', { networkError: true })
    const { error } = await settle(api.get('/client/devices'))
    expect(error).toBeInstanceOf(TypeError)
    expect(service.log()).toEqual(['GET /api/v1/client/devices'])
    expect(host.commands('report_api_failure')).toEqual([])
    // Nothing was cached, so the next request asks the host again.
    await settle(api.get('/client/devices'))
    expect(host.commands('get_api_base_url')).toHaveLength(2)
  })

  it('passes a caller abort on without fail-over', async () => {
    service.on('GET /client/geoip', ok())
    const controller = new AbortController()
    controller.abort()
    const { error } = await settle(api.request('/client/geoip', { signal: controller.signal }))
    expect((error as DOMException).name).toBe('AbortError')
    expect(host.commands('report_api_failure')).toEqual([])
  })
})

describe('stale requests', () => {
  it('abandons an answer that arrives after a logout', async () => {
    storedSession({ access_token: 'tok', refresh_token: 'r' })
    const slow = gate()
    service.on('GET /user/profile', { after: slow.opened, ...ok({ id: 1 }) })
    const user = useUserStore()
    const pending = settle(userApi.getProfile())
    await vi.waitFor(() => expect(service.requests).toHaveLength(1))
    await user.logout()
    slow.open()

    expect((await pending).error).toMatchObject({ code: 'STALE_REQUEST', message: 'Superseded request' })
    expect(user.user).toBeNull()
  })

  it('abandons a request whose caller no longer wants it, before sending', async () => {
    service.on('GET /client/config', ok({}))
    const { error } = await settle(api.get('/client/config', { isCurrent: () => false }))
    expect(error).toMatchObject({ code: 'STALE_REQUEST' })
    expect(service.requests).toEqual([])
  })
})

describe('forced logout', () => {
  it.each([
    ['401 INVALID_TOKEN without a refresh token', '/client/devices', { status: 401, body: { success: false, error: { code: 'INVALID_TOKEN' } } }, 'session_expired'],
    ['DEVICE_NOT_FOUND on the heartbeat', '/client/heartbeat', { status: 404, body: { success: false, error: { code: 'DEVICE_NOT_FOUND' } } }, 'device_revoked'],
    ['NO_DEVICE in data.code on the config with a query', '/client/config?lang=en', { status: 403, body: { success: false, data: { code: 'NO_DEVICE' } } }, 'device_revoked'],
    ['DEVICE_NOT_FOUND on a device path', '/devices/5', { status: 404, body: { success: false, error: { code: 'DEVICE_NOT_FOUND' } } }, null],
    ['USER_ACCOUNT_SUSPENDED in a 200 body', '/user/profile', { status: 200, body: { success: false, error: { code: 'USER_ACCOUNT_SUSPENDED' } } }, 'account_disabled'],
    ['an unrelated code', '/client/devices', { status: 400, body: { success: false, error: { code: 'NO_MEMBERSHIP' } } }, null],
  ] as const)('%s', async (_label, path, answer, reason) => {
    vi.useFakeTimers({ now: new Date('2025-06-01T12:00:00.000Z'), toFake: ['Date'] })
    storedSession({ access_token: 'tok' })
    service.on(`${path.includes('heartbeat') ? 'POST' : 'GET'} ${path.split('?')[0]}`, answer)
    const user = useUserStore()

    const request = path.includes('heartbeat') ? api.post(path, { delta: 1 }) : api.get(path)
    const { error } = await settle(request)
    expect(error).toBeInstanceOf(ApiError)
    await vi.waitFor(() => expect(user.isLoggedIn).toBe(reason === null))
    expect(sessionStorage.getItem('logout_reason')).toBe(reason)
    expect(sessionStorage.getItem('logout_reason_at')).toBe(reason ? String(Date.parse('2025-06-01T12:00:00.000Z')) : null)
    vi.useRealTimers()
  })
})
