import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import {
  $,
  click,
  errorLine,
  loginDataFor,
  refusal,
  submit,
  textOf,
  type,
  useAccountWorld,
} from '@/test-support/account-world'
import { ok } from '@/test-support/fake-service'

const world = useAccountWorld()

const EMAIL = 'grace@example.com'
const GOOD = { email: EMAIL, code: '123456', password: 'longenough', confirm: 'longenough', referral: '' }

async function fill(form: Partial<typeof GOOD>): Promise<void> {
  const values = { ...GOOD, ...form }
  await type('#register-email', values.email)
  await type('#register-code', values.code)
  await type('#register-password', values.password)
  await type('#register-confirm', values.confirm)
  await type('#register-referral', values.referral)
}

const registrations = () => world.service.requests.filter((r) => r.path === '/auth/register')
const sendButton = () => $<HTMLButtonElement>('[data-testid=send-code]')!

describe('sign-up checks', () => {
  const long = 'p'.repeat(101)
  it.each([
    ['no e-mail', { email: '' }, 'Please fill in all required fields'],
    ['no password', { password: '', confirm: '' }, 'Please fill in all required fields'],
    ['no code', { code: '' }, 'Please fill in all required fields'],
    ['a mismatch, reported before the length', { password: 'short', confirm: 'shorter' }, 'Passwords do not match'],
    ['7 characters', { password: 'seven77', confirm: 'seven77' }, 'Password must be at least 8 characters'],
    ['an e-mail without a dot in its domain', { email: 'grace@example' }, 'Please enter a valid email address'],
    ['an e-mail with a space inside', { email: 'grace hopper@example.com' }, 'Please enter a valid email address'],
    ['101 characters', { password: long, confirm: long }, 'Password must be 8–100 characters'],
    ['a code with a letter', { code: '12345a' }, 'Please enter the 6-digit verification code'],
    ['a code of five digits', { code: '12345' }, 'Please enter the 6-digit verification code'],
  ])('%s: %s', async (_label, form, text) => {
    await world.open('/register')
    await fill(form)
    await submit('[data-testid=register-form]')
    expect(errorLine()).toBe(text)
    expect(registrations()).toEqual([])
  })

  it('keeps the code field to six characters', async () => {
    await world.open('/register')
    expect($<HTMLInputElement>('#register-code')!.maxLength).toBe(6)
  })
})

describe('sign-up', () => {
  it.each([
    ['with a referral code as typed', ' FRIEND-1', { referral_code: ' FRIEND-1' }],
    ['without one', '', {}],
  ])('creates the account %s and opens the home page', async (_label, referral, extra) => {
    world.service.on('POST /auth/register', ok(loginDataFor(EMAIL)))
    await world.open('/register')
    expect(textOf($('[data-testid=version]'))).toBe('v1.0.13')
    await fill({ referral, email: `${EMAIL} ` })
    await submit('[data-testid=register-form]')

    expect(registrations().map((r) => r.body)).toEqual([
      {
        email: EMAIL,
        password: GOOD.password,
        code: GOOD.code,
        ...extra,
        lang: 'en',
        device_id: 'machine-1',
        device_type: expect.any(String),
        device_name: 'test-mac',
      },
    ])
    expect(world.router.currentRoute.value.path).toBe('/')
    expect(world.files.saved.get('auth.bin')).toMatchObject({ refresh_token: 'refresh-1' })
  })

  it.each([
    [refusal(400, 'AUTH_INVALID_CODE'), 'Incorrect verification code'],
    [refusal(409, 'USER_EMAIL_EXISTS'), 'This email is already registered'],
    [refusal(422, 'VALIDATION_ERROR', { errors: { 'password.max': 'too long', code: 'bad' } }), 'Password must be 8–100 characters\nPlease enter the 6-digit verification code'],
    [{ status: 200, body: { success: true } }, 'Registration failed, please try again'],
  ])('shows the refusal %j as %j and stays', async (answer, text) => {
    world.service.on('POST /auth/register', answer)
    await world.open('/register')
    await fill({})
    await submit('[data-testid=register-form]')
    expect(errorLine()).toBe(text)
    expect(world.router.currentRoute.value.path).toBe('/register')
    expect(textOf($('[data-testid=submit]'))).toBe('Create Account')
  })
})

describe('verification code', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
  })

  it.each([
    ['', 'Please enter your email first'],
    ['grace@', 'Please enter a valid email address'],
  ])('asks for a usable e-mail first (%j)', async (email, text) => {
    await world.open('/register')
    await type('#register-email', email)
    await click(sendButton())
    expect(errorLine()).toBe(text)
    expect(world.service.requests).toEqual([])
  })

  it('fills in the code the service sent and counts down 60 s before the next request', async () => {
    world.service.on('POST /auth/send-code', ok({ code: '654321' }))
    await world.open('/register')
    await type('#register-email', EMAIL)
    await click(sendButton())

    expect(world.service.requests.map((r) => r.body)).toEqual([{ email: EMAIL, purpose: 'register' }])
    expect($<HTMLInputElement>('#register-code')!.value).toBe('654321')
    expect([textOf(sendButton()), sendButton().disabled]).toEqual(['60s', true])
    await vi.advanceTimersByTimeAsync(59_000)
    expect([textOf(sendButton()), sendButton().disabled]).toEqual(['1s', true])
    await vi.advanceTimersByTimeAsync(1_000)
    expect([textOf(sendButton()), sendButton().disabled]).toEqual(['Send Code', false])
    expect(vi.getTimerCount()).toBe(0)
  })

  it('reads "..." while the request is under way and shows a refused request', async () => {
    let answer!: () => void
    world.service.on('POST /auth/send-code', {
      ...refusal(429, 'DAILY_LIMIT_EXCEEDED'),
      after: new Promise<void>((resolve) => (answer = resolve)),
    })
    await world.open('/register')
    await type('#register-email', EMAIL)
    await click(sendButton())
    expect([textOf(sendButton()), sendButton().disabled]).toEqual(['...', true])
    answer()
    await flushPromises()
    expect(errorLine()).toBe('Daily limit for verification codes reached. Please try again tomorrow.')
    expect([textOf(sendButton()), sendButton().disabled]).toEqual(['Send Code', false])
  })

  it('stops the countdown when the page is left', async () => {
    world.service.on('POST /auth/send-code', ok({}))
    await world.open('/register')
    await type('#register-email', EMAIL)
    await click(sendButton())
    expect(textOf(sendButton())).toBe('60s')
    expect(vi.getTimerCount()).toBe(1)
    world.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('provider sign-up', () => {
  it('labels the buttons for signing up and reads "Creating account..." while verifying', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    world.service.on('GET /auth/oauth-poll', ok({ status: 'completed', token: 'web-1' }))
    world.service.on('POST /auth/verify-web-login-token', { ...ok(loginDataFor(EMAIL)), after: new Promise(() => {}) })
    await world.open('/register')
    const apple = $<HTMLButtonElement>('[data-provider=apple]')!
    const google = $<HTMLButtonElement>('[data-provider=google]')!
    expect([textOf(google), textOf(apple)]).toEqual(['Sign up with Google', 'Sign up with Apple'])
    await click(apple)
    expect(textOf(apple)).toBe('Cancel')
    await vi.advanceTimersByTimeAsync(2_000)
    await flushPromises()
    expect([textOf(apple), apple.disabled, google.disabled]).toEqual(['Creating account...', true, true])
  })
})
