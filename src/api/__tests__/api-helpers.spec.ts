import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '@/bridge/transport'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { FakeService, ok } from '@/test-support/fake-service'
import * as apiClient from '../api-client'
import { api, getServerBaseUrl, isAccessTokenExpiring } from '../api-client'
import { authApi, clientApi } from '../endpoints'
import { classifyRefreshResponse, consumeLogoutReason, extractApiError, normalizeHttpError, saveLogoutReason } from '../failures'
import { daysUntil, membershipDaysLeft } from '@/utils/dates'
import { getDeviceInfo, resetDeviceInfoCache } from '../device-info'
import { isValidEmail, mapApiError } from '../api-errors'
import en from '@/i18n/locales/en.json'

describe('extractApiError and normalizeHttpError', () => {
  it.each([
    ['error with a code', { error: { code: 'X', message: 'm', details: [1] } }, { code: 'X', message: 'm', details: [1] }],
    ['error without a code, data.error with one', { error: { message: 'm' }, data: { error: { code: 'Y' } } }, { code: 'Y' }],
    ['data.code only', { data: { code: 'Z' } }, { code: 'Z' }],
    ['an empty code', { error: { code: '' } }, null],
    ['an array', [{ error: { code: 'X' } }], null],
    ['null', null, null],
    ['text', 'error', null],
  ])('%s', (_label, body, expected) => {
    expect(extractApiError(body)).toEqual(expected)
  })

  it.each([
    [500, { success: false }, 'HTTP_ERROR', false],
    [500, null, 'HTTP_ERROR', true],
    [502, { success: false }, 'HTTP_ERROR', true],
    [503, { success: false }, 'HTTP_ERROR', true],
    [504, { success: false }, 'HTTP_ERROR', true],
    [501, { success: false }, 'HTTP_ERROR', false],
    [404, null, 'HTTP_ERROR', false],
    [429, null, 'RATE_LIMIT_EXCEEDED', false],
    [503, { error: { code: 'SERVICE_UNAVAILABLE' } }, 'SERVICE_UNAVAILABLE', false],
  ])('status %i with %j gives %s, retryable %s', (status, body, code, retryable) => {
    expect(normalizeHttpError(status, body, 'Request failed')).toMatchObject({ code, retryable, status })
  })
})

describe('classifyRefreshResponse', () => {
  it.each([
    [503, { success: false, error: { code: 'SESSION_REVOKED' } }, { action: 'keep' }],
    [429, null, { action: 'keep' }],
    [400, null, { action: 'keep' }],
    [400, { success: false, error: { code: 'SESSION_REVOKED' } }, { action: 'dead', code: 'SESSION_REVOKED', reason: 'session_expired' }],
    [403, { success: false, error: { code: 'USER_ACCOUNT_BANNED' } }, { action: 'dead', code: 'USER_ACCOUNT_BANNED', reason: 'account_disabled' }],
    [401, { success: false }, { action: 'dead', code: 'HTTP_ERROR', reason: 'session_expired' }],
    [200, { success: false }, { action: 'dead', code: 'HTTP_ERROR', reason: 'session_expired' }],
    // A device code without a path is not a device revocation.
    [404, { error: { code: 'DEVICE_NOT_FOUND' } }, { action: 'dead', code: 'DEVICE_NOT_FOUND', reason: 'session_expired' }],
    [200, { success: true, data: {} }, { action: 'keep' }],
    [200, { success: true, data: { tokens: { access_token: 'a' } } }, { action: 'keep' }],
    [200, { success: true, data: { tokens: { access_token: 'a', refresh_token: 'r' } } }, { action: 'refreshed' }],
  ])('status %i with %j', (status, body, expected) => {
    expect(classifyRefreshResponse(status, body)).toEqual(expected)
  })
})

describe('isAccessTokenExpiring', () => {
  const now = Date.parse('2025-01-01T00:00:00Z')
  const token = (payload: string) => `h.${payload}.s`
  const b64url = (value: unknown) => btoa(JSON.stringify(value)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')

  it.each([
    ['exp 30 s ahead', token(b64url({ exp: now / 1000 + 30 })), true],
    ['exp 31 s ahead', token(b64url({ exp: now / 1000 + 31 })), false],
    ['exp in the past', token(b64url({ exp: now / 1000 - 100 })), true],
    ['exp as text', token(b64url({ exp: String(now / 1000) })), false],
    ['no exp', token(b64url({ sub: 'x' })), false],
    ['a middle part that is not Base64 JSON', token('%%%'), false],
    ['a token without dots', 'opaque', false],
    ['no token', null, false],
  ])('%s', (_label, value, expected) => {
    expect(isAccessTokenExpiring(value, now)).toBe(expected)
  })
})

describe('logout reason hand-over', () => {
  beforeEach(() => sessionStorage.clear())

  it.each([
    ['within 60 s', 60_000, 'device_revoked'],
    ['after 60 s', 60_001, null],
  ])('is given %s and removed on the first read', (_label, age, expected) => {
    saveLogoutReason('device_revoked', 1_000)
    expect(consumeLogoutReason(1_000 + age)).toBe(expected)
    expect(consumeLogoutReason(1_000)).toBeNull()
    expect(sessionStorage.length).toBe(0)
  })

  it('ignores a stored time that is not a number', () => {
    sessionStorage.setItem('logout_reason', 'session_expired')
    sessionStorage.setItem('logout_reason_at', 'yesterday')
    expect(consumeLogoutReason(5)).toBeNull()
  })
})

describe('membership days', () => {
  const now = new Date(2025, 4, 10, 15, 0, 0).getTime()
  it.each([
    ['earlier today', new Date(2025, 4, 10, 9, 0, 0).toISOString(), 0],
    ['exactly 24 h ahead', new Date(now + 86_400_000).toISOString(), 1],
    ['24 h and 1 ms ahead', new Date(now + 86_400_001).toISOString(), 2],
    ['one hour ahead', new Date(now + 3_600_000).toISOString(), 0],
    ['yesterday', new Date(2025, 4, 9, 15, 0, 0).toISOString(), -1],
    ['no date', null, null],
    ['a date that does not parse', 'soon', null],
  ])('%s', (_label, date, expected) => {
    expect(membershipDaysLeft(date, now)).toBe(expected)
  })

  it('daysUntil keeps a negative day count for an end earlier today', () => {
    expect(daysUntil(new Date(2025, 4, 10, 9, 0, 0).toISOString(), now)).toBe(-1)
  })
})

describe('mapApiError', () => {
  const has = (key: string, locale?: string) => {
    const catalogs: Record<string, Record<string, unknown>> = { en }
    const catalog = catalogs[locale ?? 'en'] ?? {}
    return key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], catalog) !== undefined
  }
  const translate = (key: string) => `«${key}»`

  it.each([
    ['no code', { message: 'raw' }, 'raw'],
    ['no code and no message', {}, 'fallback'],
    ['an alias', { code: 'AUTH_INVALID_CREDENTIALS' }, '«apiErrors.INVALID_CREDENTIALS»'],
    ['a code of its own', { code: 'DEVICE_LIMIT_EXCEEDED' }, '«apiErrors.DEVICE_LIMIT_EXCEEDED»'],
    ['INTERNAL_ERROR through its alias', { code: 'INTERNAL_ERROR', status: 500 }, '«apiErrors.HTTP_ERROR»'],
    ['an unknown code with status 503', { code: 'WEIRD', status: 503, message: 'svc' }, '«apiErrors.HTTP_ERROR»'],
    ['an unknown code with status 400', { code: 'WEIRD', status: 400, message: 'svc' }, 'svc'],
    [
      'validation of a dotted e-mail key, the e-mail key and the password',
      { code: 'VALIDATION_ERROR', details: { errors: { 'email.format': 'x', email: 'y', password: 'z' } } },
      '«validation.email»\n«validation.password»',
    ],
    ['validation of an unknown field only', { code: 'VALIDATION_ERROR', details: { errors: { nickname: 'x' } } }, '«apiErrors.VALIDATION_ERROR»'],
    ['validation errors as an array', { code: 'VALIDATION_ERROR', details: { errors: ['email'] } }, '«apiErrors.VALIDATION_ERROR»'],
  ])('%s', (_label, error, expected) => {
    expect(mapApiError(error, 'fallback', translate, has)).toBe(expected)
  })

  it('counts a key present only in English', () => {
    const onlyEnglish = (key: string, locale?: string) => locale === 'en' && key === 'apiErrors.NO_DEVICE'
    expect(mapApiError({ code: 'NO_DEVICE' }, 'f', translate, onlyEnglish)).toBe('«apiErrors.NO_DEVICE»')
  })
})

describe('isValidEmail', () => {
  it.each([
    ['  someone@example.com \n', true],
    ['a@b.co', true],
    ['someone@localhost', false],
    ['@example.com', false],
    ['someone@.com', false],
    ['someone@example.', false],
    ['some one@example.com', false],
    ['a@b@c.com', false],
    ['', false],
    [null, false],
  ])('%j is %s', (text, expected) => {
    expect(isValidEmail(text)).toBe(expected)
  })
})

describe('base, device information and request shapes', () => {
  let host: FakeHost
  let service: FakeService

  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
    wireApiSession()
    host = new FakeHost()
    new FakeStoreFiles().install(host)
    setTransport(host)
    service = new FakeService()
    service.install()
    api.clearCachedBaseUrl()
    resetDeviceInfoCache()
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })

  afterEach(() => {
    setTransport(null)
    vi.unstubAllGlobals()
  })

  it.each([
    ['https://api.example.com/api/v1', 'https://api.example.com'],
    ['https://api.example.com/api/v1/', 'https://api.example.com'],
    ['https://api.example.com/v2', 'https://api.example.com/v2'],
    [null, ''],
  ])('getServerBaseUrl of %j is %j', async (base, origin) => {
    host.answer('get_api_base_url', base)
    expect(await getServerBaseUrl()).toBe(origin)
  })

  it('asks for the machine id until it has one and keeps the first host name', async () => {
    let machineCalls = 0
    host.on('get_machine_id', () => {
      machineCalls += 1
      if (machineCalls === 1) throw 'not yet'
      return 'machine-1'
    })
    let hostnames = ['mac-mini', 'renamed']
    host.on('get_hostname', () => hostnames.shift())
    await host.invoke('plugin:store|load', { path: 'auth.bin' }).then((rid) =>
      host.invoke('plugin:store|set', { rid, key: 'device_id', value: 'saved-device' }),
    )

    const first = await getDeviceInfo()
    const second = await getDeviceInfo()
    const third = await getDeviceInfo()

    expect(first).toMatchObject({ device_id: 'saved-device', device_name: 'mac-mini' })
    expect(second).toMatchObject({ device_id: 'machine-1', device_name: 'mac-mini' })
    expect(third.device_id).toBe('machine-1')
    expect(machineCalls).toBe(2)
    hostnames = []
  })

  it('leaves device_id out when nothing is known and names the device "Desktop"', async () => {
    host.reject('get_machine_id', 'no id').reject('get_hostname', 'no name')
    const info = await getDeviceInfo()
    expect(info).toEqual({ device_type: expect.any(String), device_name: 'Desktop' })
  })

  // Callers reach the service through the one client module; each namespace must answer there.
  it.each([
    ['authApi', () => apiClient.authApi.sendCode('x@y.zz', 'register'), 'POST', '/auth/send-code'],
    ['userApi', () => apiClient.userApi.getProfile(), 'GET', '/user/profile'],
    ['deviceApi', () => apiClient.deviceApi.delete(7), 'DELETE', '/devices/7'],
    ['clientApi', () => apiClient.clientApi.getDevices(), 'GET', '/client/devices'],
  ])('the api-client module answers for %s', async (_name, call, method, path) => {
    host.answer('get_api_base_url', 'https://s.example/api/v1')
    service.on(`${method} ${path}`, ok({ done: true }))
    await expect(call()).resolves.toMatchObject({ success: true, data: { done: true } })
    expect(service.log()).toEqual([`${method} https://s.example/api/v1${path}`])
    expect(apiClient.api).toBeInstanceOf(apiClient.ApiClient)
  })

  it('builds query texts and bodies as the service expects', async () => {
    host.answer('get_api_base_url', 'https://s.example/api/v1').answer('get_machine_id', 'm-1').answer('get_hostname', 'box')
    service
      .on('GET /client/config', ok())
      .on('GET /client/announcements', ok())
      .on('POST /auth/register', ok())
      .on('GET /auth/oauth-poll', ok())

    await clientApi.getConfig('auto', '1.0.13', 'en')
    await clientApi.getConfig('', '', '')
    await clientApi.getConfig('JP', '', 'zh-CN')
    await clientApi.getAnnouncements('')
    await clientApi.getAnnouncements('page=2')
    await authApi.pollOAuthSession('a b/c')
    await authApi.register('x@y.zz', 'secret123', '123456', '')

    expect(service.log()).toEqual([
      'GET https://s.example/api/v1/client/config?client_version=1.0.13&lang=en',
      'GET https://s.example/api/v1/client/config',
      'GET https://s.example/api/v1/client/config?country_code=JP&lang=zh-CN',
      'GET https://s.example/api/v1/client/announcements',
      'GET https://s.example/api/v1/client/announcements?page=2',
      'GET https://s.example/api/v1/auth/oauth-poll?session_id=a%20b%2Fc',
      'POST https://s.example/api/v1/auth/register',
    ])
    expect(service.requests.at(-1)!.body).toEqual({
      email: 'x@y.zz',
      password: 'secret123',
      code: '123456',
      device_id: 'm-1',
      device_type: expect.any(String),
      device_name: 'box',
      lang: expect.any(String),
    })
  })
})
