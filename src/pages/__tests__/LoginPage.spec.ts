import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { LimitDevice } from '@/account/devices'
import { useUserStore } from '@/stores/user'
import {
  $,
  $$,
  buttonNamed,
  click,
  errorLine,
  loginDataFor,
  refusal,
  submit,
  textOf,
  type,
  WEB_ORIGIN,
  useAccountWorld,
} from '@/test-support/account-world'
import { ok, type ServiceRequest } from '@/test-support/fake-service'

const world = useAccountWorld()

const EMAIL = 'ada@example.com'
const PASSWORD = 'correct horse'

async function fillAndSubmit(email = EMAIL, password = PASSWORD): Promise<void> {
  await type('#login-email', email)
  await type('#login-password', password)
  await submit('[data-testid=login-form]')
}

const requestsTo = (path: string): ServiceRequest[] => world.service.requests.filter((r) => r.path === path)

describe('sign-in form', () => {
  it.each([
    ['', '', 'Please enter your email and password'],
    [EMAIL, '', 'Please enter your email and password'],
    ['   ', PASSWORD, 'Please enter your email and password'],
    ['ada@example', PASSWORD, 'Please enter a valid email address'],
    ['ada example@x.io', PASSWORD, 'Please enter a valid email address'],
  ])('refuses e-mail %j with password %j before asking the service', async (email, password, text) => {
    await world.open('/login')
    await fillAndSubmit(email, password)
    expect(errorLine()).toBe(text)
    expect(requestsTo('/auth/login')).toEqual([])
  })

  it('signs in, stores the session, refreshes the account and opens the home page', async () => {
    world.service.on('POST /auth/login', ok(loginDataFor(EMAIL)))
    await world.open('/login')
    expect($('[data-testid=version]')?.textContent).toBe('v1.0.13')
    await fillAndSubmit(` ${EMAIL} `)

    expect(requestsTo('/auth/login')[0]?.body).toEqual({
      email: EMAIL,
      password: PASSWORD,
      lang: 'en',
      device_id: 'machine-1',
      device_type: expect.any(String),
      device_name: 'test-mac',
    })
    expect(world.service.log().map((line) => line.replace(/\?.*$/, ''))).toEqual(
      expect.arrayContaining([
        'GET https://svc.example/api/v1/user/profile',
        'GET https://svc.example/api/v1/membership/status',
        'GET https://svc.example/api/v1/client/config',
      ]),
    )
    expect(world.router.currentRoute.value.path).toBe('/')
    expect(world.files.saved.get('auth.bin')).toMatchObject({ refresh_token: 'refresh-1', device_db_id: '17' })
    expect(useUserStore().isLoggedIn).toBe(true)
  })

  it('is busy while the service answers: fields and button disabled, "Logging in..."', async () => {
    let answer!: () => void
    const held = new Promise<void>((resolve) => (answer = resolve))
    world.service.on('POST /auth/login', { ...refusal(401, 'AUTH_INVALID_CREDENTIALS'), after: held })
    await world.open('/login')
    await fillAndSubmit()
    const button = $<HTMLButtonElement>('[data-testid=submit]')!
    expect([textOf(button), button.disabled]).toEqual(['Logging in...', true])
    expect($$<HTMLInputElement>('input').every((input) => input.disabled)).toBe(true)
    expect($$<HTMLButtonElement>('[data-provider]').every((b) => b.disabled)).toBe(true)

    answer()
    await flushPromises()
    expect([textOf(button), button.disabled]).toEqual(['Log In', false])
    expect(errorLine()).toBe('Incorrect email or password')
    expect(world.router.currentRoute.value.path).toBe('/login')
  })

  it.each([
    [{ status: 200, body: { success: true, message: 'Try the app later' } }, 'Try the app later'],
    [{ status: 200, body: { success: true } }, 'Login failed'],
    [refusal(403, 'USER_SUSPENDED'), 'This account has been suspended'],
    [refusal(403, 'DEVICE_LIMIT_EXCEEDED'), 'Device limit reached. Please remove a device and try again.'],
    [{ status: 502, body: '<html>bad gateway</html>' }, 'Server error. Please try again later.'],
  ])('shows the answer %j as %s', async (answer, text) => {
    world.service.on('POST /auth/login', answer)
    await world.open('/login')
    await fillAndSubmit()
    expect(errorLine()).toBe(text)
    expect($('[data-testid=device-limit-dialog]')).toBeNull()
  })

  it('stays on the page with the mapped error when the account refresh after sign-in fails', async () => {
    world.service.on('POST /auth/login', ok(loginDataFor(EMAIL)))
    world.service.on('GET /membership/status', refusal(500, 'INTERNAL_ERROR'))
    await world.open('/login')
    await fillAndSubmit()
    expect(errorLine()).toBe('Server error. Please try again later.')
    expect(world.router.currentRoute.value.path).toBe('/login')
    expect(useUserStore().isLoggedIn).toBe(true)
  })

  it.each([
    ['device_revoked', 0, 'This device has been removed from your account. Please log in again.'],
    ['account_disabled', 30_000, 'This account has been suspended'],
    ['session_expired', 59_000, 'Your session has expired. Please log in again.'],
    ['session_expired', 60_001, ''],
  ])('tells why the last session ended (%s, %i ms ago) once', async (reason, age, text) => {
    sessionStorage.setItem('logout_reason', reason)
    sessionStorage.setItem('logout_reason_at', String(Date.now() - age))
    await world.open('/login')
    expect(errorLine()).toBe(text)
    expect(sessionStorage.getItem('logout_reason')).toBeNull()
  })

  it('opens the forgotten-password page of the service in the browser', async () => {
    await world.open('/login')
    await click($('[data-testid=forgot-password]'))
    expect(world.host.argsOf('plugin:opener|open_url')).toEqual([{ url: `${WEB_ORIGIN}/auth/forgot-password` }])

    // The host's rejection is a bare text: the page falls back to its own.
    world.host.reject('plugin:opener|open_url', 'Not allowed to open url')
    await click($('[data-testid=forgot-password]'))
    expect(errorLine()).toBe('Unknown')
  })

  it('shows the password on request', async () => {
    await world.open('/login')
    const field = $<HTMLInputElement>('#login-password')!
    expect(field.type).toBe('password')
    await click($('[data-testid=reveal-password]'))
    expect(field.type).toBe('text')
  })
})

describe('device-limit dialog', () => {
  const device = (id: number, extra: Partial<LimitDevice> = {}): LimitDevice => ({
    id,
    device_name: `Device ${id}`,
    device_type: 'windows',
    last_login_at: '2026-05-01T08:30:00Z',
    is_online: false,
    last_ip: null,
    ...extra,
  })

  /**
   * The service of an account with `held` devices and the limit `max`; a removal frees a slot.
   * Like the typed service it takes only the record id as it sent it; `answerAfter` holds the
   * answer to a device's removal.
   */
  function accountAtLimit(max: number, held: LimitDevice[], answerAfter?: (id: unknown) => Promise<unknown>) {
    const devices = [...held]
    world.service.on('POST /auth/login', () =>
      devices.length >= max
        ? refusal(403, 'DEVICE_LIMIT_EXCEEDED', { devices, max_devices: max })
        : ok(loginDataFor(EMAIL)),
    )
    world.service.on('POST /auth/remove-device', (request) => {
      const { device_id: id, password } = request.body as { device_id: unknown; password: string }
      if (typeof id !== 'number') return refusal(400, 'VALIDATION_ERROR', { errors: { device_id: ['must be a device record id'] } })
      if (password !== PASSWORD) return refusal(401, 'AUTH_INVALID_CREDENTIALS')
      devices.splice(
        devices.findIndex((d) => d.id === id),
        1,
      )
      return { ...ok({}), after: answerAfter?.(id) }
    })
    return devices
  }

  const rows = () => $$('[data-testid=limit-device]')

  it('lists each device with its platform, last sign-in, address and online mark', async () => {
    accountAtLimit(2, [
      device(1, { device_type: ' MacOS ', is_online: true, last_ip: '203.0.113.9' }),
      device(2, { device_type: 'fridge', last_login_at: '' }),
    ])
    await world.open('/login')
    await fillAndSubmit()

    expect($('[data-testid=device-limit-dialog]')?.textContent).toContain('Device Limit Reached')
    const [mac, fridge] = rows()
    expect(mac!.querySelector('[data-testid=platform-icon]')?.textContent?.trim()).toBe('laptop_mac')
    expect(mac!.textContent).toContain('Type: macOS')
    expect(mac!.textContent).toContain('IP: 203.0.113.9')
    expect(mac!.querySelector('[data-testid=online-mark]')?.textContent?.trim()).toBe('Online')
    expect(mac!.textContent).toMatch(/Last login: \d\d\/\d\d\/2026, \d\d:\d\d/)
    expect(fridge!.querySelector('[data-testid=platform-icon]')?.textContent?.trim()).toBe('devices_other')
    expect(fridge!.textContent).toContain('Type: fridge')
    expect(fridge!.textContent).toContain('Last login: Never logged in')
    expect(fridge!.textContent).not.toContain('IP:')
    expect(fridge!.querySelector('[data-testid=online-mark]')).toBeNull()
    expect(errorLine()).toBe('')
  })

  it('limit 2 with two devices: removing one closes the dialog and signs in at once', async () => {
    const devices = accountAtLimit(2, [device(1), device(2)])
    await world.open('/login')
    await fillAndSubmit()
    await click(rows()[1]!.querySelector('button'))

    expect(requestsTo('/auth/remove-device').map((r) => r.body)).toEqual([
      { email: EMAIL, password: PASSWORD, device_id: 2 },
    ])
    expect(devices.map((d) => d.id)).toEqual([1])
    expect($('[data-testid=device-limit-dialog]')).toBeNull()
    expect(requestsTo('/auth/login')).toHaveLength(2)
    expect(world.router.currentRoute.value.path).toBe('/')
  })

  it('a removal that signs in gives focus to the page, not to the submit it disables', async () => {
    accountAtLimit(2, [device(1), device(2)])
    await world.open('/login')
    await type('#login-email', EMAIL)
    await type('#login-password', PASSWORD)
    const submitButton = $<HTMLButtonElement>('[data-testid=submit]')!
    submitButton.focus()
    await submit('[data-testid=login-form]')
    let answerLogin = () => {}
    world.service.on('POST /auth/login', { ...ok(loginDataFor(EMAIL)), after: new Promise<void>((resolve) => (answerLogin = resolve)) })

    await click(rows()[1]!.querySelector('button'))
    expect($('[data-testid=device-limit-dialog]')).toBeNull()
    expect(submitButton.disabled).toBe(true)
    expect(document.activeElement).toBe($('main'))

    answerLogin()
    await vi.waitFor(() => expect(world.router.currentRoute.value.path).toBe('/'))
  })

  it('limit 3 with four devices: the dialog stays after the first removal', async () => {
    accountAtLimit(3, [device(1), device(2), device(3), device(4)])
    await world.open('/login')
    await fillAndSubmit()
    await click(rows()[0]!.querySelector('button'))

    expect(rows().map((row) => row.textContent)).toEqual([
      expect.stringContaining('Device 2'),
      expect.stringContaining('Device 3'),
      expect.stringContaining('Device 4'),
    ])
    expect(requestsTo('/auth/login')).toHaveLength(1)

    await click(rows()[0]!.querySelector('button'))
    expect($('[data-testid=device-limit-dialog]')).toBeNull()
    expect(world.router.currentRoute.value.path).toBe('/')
  })

  it.each([
    ['while that sign-in waits for the service', true],
    ['after that sign-in stored the session', false],
  ])('two quick removals keep both rows marked and sign in once when the second answers %s', async (_label, loginHeld) => {
    const removals = new Map<unknown, () => void>()
    accountAtLimit(2, [device(1), device(2)], (id) => new Promise<void>((resolve) => removals.set(id, resolve)))
    await world.open('/login')
    await fillAndSubmit()
    let answerLogin = () => {}
    if (loginHeld) {
      world.service.on('POST /auth/login', { ...ok(loginDataFor(EMAIL)), after: new Promise<void>((resolve) => (answerLogin = resolve)) })
    }
    const [first, second] = rows().map((row) => row.querySelector('button')!)
    await click(first)
    await click(second)
    expect([first, second].map((button) => [textOf(button), button!.disabled])).toEqual([
      ['Removing...', true],
      ['Removing...', true],
    ])

    removals.get(1)!()
    await flushPromises()
    const onHomePage = () => vi.waitFor(() => expect(world.router.currentRoute.value.path).toBe('/'))
    if (!loginHeld) await onHomePage()
    removals.get(2)!()
    await flushPromises()
    answerLogin()
    await onHomePage()
    await flushPromises()

    expect(requestsTo('/auth/remove-device').map((r) => (r.body as { device_id: unknown }).device_id)).toEqual([1, 2])
    expect(requestsTo('/auth/login')).toHaveLength(2)
    expect(world.router.currentRoute.value.path).toBe('/')
  })

  it('marks the row while it is removed and shows a failed removal in the error line', async () => {
    accountAtLimit(1, [device(1)])
    let answer!: () => void
    world.service.on('POST /auth/remove-device', {
      ...refusal(401, 'AUTH_INVALID_CREDENTIALS'),
      after: new Promise<void>((resolve) => (answer = resolve)),
    })
    await world.open('/login')
    await fillAndSubmit()
    const button = rows()[0]!.querySelector('button')!
    await click(button)
    expect([textOf(button), button.disabled]).toEqual(['Removing...', true])

    answer()
    await flushPromises()
    expect([textOf(button), button.disabled]).toEqual(['Remove', false])
    expect(errorLine()).toBe('Incorrect email or password')
    expect(rows()).toHaveLength(1)
  })

  it('closes on Cancel without signing in', async () => {
    accountAtLimit(1, [device(1)])
    await world.open('/login')
    await fillAndSubmit()
    await click(buttonNamed('Cancel'))
    expect($('[data-testid=device-limit-dialog]')).toBeNull()
    expect(world.router.currentRoute.value.path).toBe('/login')
  })
})

describe('provider sign-in on the sign-in page', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
  })

  const google = () => $<HTMLButtonElement>('[data-provider=google]')!
  const apple = () => $<HTMLButtonElement>('[data-provider=apple]')!
  const polls = () => requestsTo('/auth/oauth-poll').length

  async function seconds(s: number): Promise<void> {
    await vi.advanceTimersByTimeAsync(s * 1000)
    await flushPromises()
  }

  it('waits with a cancel button; a second click cancels, the other provider is locked meanwhile', async () => {
    world.service.on('GET /auth/oauth-poll', ok({ status: 'pending' }))
    await world.open('/login')
    await click(google())
    expect(world.host.argsOf('plugin:opener|open_url')[0]?.url).toMatch(
      /^https:\/\/svc\.example\/api\/v1\/auth\/google\?desktop_session_id=[0-9a-f-]{36}$/,
    )
    expect(textOf(google())).toBe('Cancel')
    expect($('[data-testid=waiting-hint]')?.textContent?.trim()).toBe('Waiting for browser authorization...')
    expect(apple().disabled).toBe(true)
    await click(apple())
    expect(world.host.argsOf('plugin:opener|open_url')).toHaveLength(1)

    await seconds(4)
    expect(polls()).toBe(2)
    await click(google())
    expect(textOf(google())).toBe('Continue with Google')
    expect(apple().disabled).toBe(false)
    await seconds(10)
    expect(polls()).toBe(2)
  })

  it('shows the time-out 300 s after the start and lets the user try again', async () => {
    world.service.on('GET /auth/oauth-poll', ok({ status: 'pending' }))
    await world.open('/login')
    await click(apple())
    await seconds(298)
    expect(errorLine()).toBe('')
    await seconds(2)
    expect(errorLine()).toBe('Apple login timed out, please try again')
    expect(textOf(apple())).toBe('Continue with Apple')
    expect([google().disabled, apple().disabled]).toEqual([false, false])
    const before = polls()
    await seconds(10)
    expect(polls()).toBe(before)
  })

  it('retries a failed poll silently, then verifies the token and signs in', async () => {
    let n = 0
    world.service.on('GET /auth/oauth-poll', () => {
      n += 1
      if (n === 1) return { networkError: true }
      if (n === 2) return refusal(500, 'INTERNAL_ERROR')
      return ok({ status: 'completed', token: 'web-token' })
    })
    let verified!: () => void
    world.service.on('POST /auth/verify-web-login-token', {
      ...ok(loginDataFor(EMAIL)),
      after: new Promise<void>((resolve) => (verified = resolve)),
    })
    await world.open('/login')
    await click(google())
    await seconds(4)
    expect(errorLine()).toBe('')
    await seconds(2)
    // Verifying: the button says so and can no longer cancel.
    expect(textOf(google())).toBe('Logging in...')
    expect(google().disabled).toBe(true)
    await click(google())
    verified()
    await flushPromises()
    expect(requestsTo('/auth/verify-web-login-token').map((r) => r.body)).toEqual([
      expect.objectContaining({ token: 'web-token', lang: 'en', device_id: 'machine-1' }),
    ])
    expect(world.router.currentRoute.value.path).toBe('/')
  })

  it.each([
    [refusal(403, 'DEVICE_LIMIT_EXCEEDED', { devices: [], max_devices: 1 }), 'Device Limit Reached: Please remove a device before logging in'],
    [refusal(400, 'INVALID_TOKEN'), 'Google login failed, please try again'],
    [{ status: 200, body: { success: false } }, 'Google login failed, please try again'],
  ])('a refused verification (%j) shows %s and frees the buttons', async (answer, text) => {
    world.service.on('GET /auth/oauth-poll', ok({ status: 'completed', token: 'web-token' }))
    world.service.on('POST /auth/verify-web-login-token', answer)
    await world.open('/login')
    await click(google())
    await seconds(2)
    expect(errorLine()).toBe(text)
    expect(textOf(google())).toBe('Continue with Google')
    expect($('[data-testid=device-limit-dialog]')).toBeNull()
    expect(world.router.currentRoute.value.path).toBe('/login')
  })

  it('a verified sign-in whose account refresh fails leaves the buttons usable and the session stored', async () => {
    world.service.on('GET /auth/oauth-poll', ok({ status: 'completed', token: 'web-token' }))
    world.service.on('POST /auth/verify-web-login-token', ok(loginDataFor(EMAIL)))
    world.service.on('GET /user/profile', refusal(503, 'SERVICE_UNAVAILABLE'))
    await world.open('/login')
    await click(apple())
    await seconds(2)
    expect(errorLine()).toBe('Server error. Please try again later.')
    expect([textOf(apple()), apple().disabled, google().disabled]).toEqual(['Continue with Apple', false, false])
    expect(world.router.currentRoute.value.path).toBe('/login')
    expect(useUserStore().isLoggedIn).toBe(true)
  })

  it('shows a browser that does not open', async () => {
    world.host.reject('plugin:opener|open_url', 'Failed to open url')
    await world.open('/login')
    await click(google())
    expect(errorLine()).toBe('Unable to open Google login page')
    expect(textOf(google())).toBe('Continue with Google')
  })

  it('a form sign-in cancels a waiting provider attempt, and leaving the page cancels it too', async () => {
    world.service.on('GET /auth/oauth-poll', ok({ status: 'pending' }))
    world.service.on('POST /auth/login', refusal(401, 'AUTH_INVALID_CREDENTIALS'))
    await world.open('/login')
    await click(apple())
    await fillAndSubmit()
    expect(textOf(apple())).toBe('Continue with Apple')
    await seconds(6)
    expect(polls()).toBe(0)

    await click(apple())
    await seconds(2)
    expect(polls()).toBe(1)
    world.unmount()
    await seconds(10)
    expect(polls()).toBe(1)
  })
})
