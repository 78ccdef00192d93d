// The account pages as built by Vite, in Chromium, on the fake desktop host and a small fake
// service answered at the network level: sign-in with its errors and the device-limit dialog,
// sign-up with the code countdown, browser sign-in waiting, and the devices page with its
// dialogs. Screenshots of each in the dark and light themes (and right to left) go to
// test-results/.
//
// Needs a build in dist/ (npm run test:e2e builds first) and /usr/bin/chromium.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { API, THEMES, shoot } from './app-page.mjs'
import { launchChromium, serveDist, shots } from './dist-server.mjs'
import { installFakeBridge, quietHost } from './fake-bridge.mjs'

const accepted = { 'terms-accepted': '1' }
const signedIn = { access_token: 'header.payload.sig', refresh_token: 'refresh' }

let server
let browser

before(async () => {
  mkdirSync(shots, { recursive: true })
  server = await serveDist()
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

const ok = (data = {}) => ({ status: 200, body: { success: true, data } })
const refusal = (status, code, details = null) => ({ status, body: { success: false, error: { code, message: code, details } } })

const hoursAgo = (h) => new Date(Date.now() - h * 3_600_000).toISOString()

const DEVICES = [
  { id: 1, device_name: 'MacBook Pro', device_type: 'macos', is_current: true, is_online: true, os_name: 'macOS', os_version: '15.1', last_active_at: hoursAgo(0) },
  { id: 2, device_name: 'Pixel 9', device_type: 'android', is_online: true, os_name: 'Android', os_version: '15', last_active_at: hoursAgo(2), last_location: '198.51.100.4' },
  { id: 3, device_name: 'Living room TV', device_type: 'androidtv', is_online: false, last_login_at: hoursAgo(24 * 3) },
]

/** The answers of a small service: `overrides` maps "METHOD /path" to an answer. */
function fakeService(overrides = {}) {
  const answers = {
    'GET /user/profile': ok({ id: 7, email: 'ada@example.com' }),
    'GET /membership/status': ok({ membership: { is_active: true } }),
    'GET /client/geoip': ok({ country_code: 'US' }),
    'GET /client/config': ok({ nodes: [] }),
    'GET /client/devices': ok({ devices: DEVICES, summary: { active: 3, max_devices: 5, can_add_more: true } }),
    'GET /auth/oauth-poll': ok({ status: 'pending' }),
    'GET /client/announcements': ok({ announcements: [] }),
    ...overrides,
  }
  return (method, pathname) => answers[`${method} ${pathname}`] ?? refusal(404, 'NOT_FOUND')
}

/**
 * Opens the app at `route` with the given auth.bin content and local storage; collects console
 * errors, page errors and policy violations. `service(method, path)` gives {status, body}.
 */
async function openApp({ route, authFile = {}, storage = accepted, service = fakeService() }) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } })
  await context.addInitScript((items) => {
    if (sessionStorage.getItem('__seeded')) return
    sessionStorage.setItem('__seeded', '1')
    for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value)
  }, storage)
  await context.addInitScript(installFakeBridge, {
    answers: { ...quietHost, get_version: '1.0.13', get_machine_id: 'machine-1', get_hostname: 'Ada’s Mac' },
    files: { 'auth.bin': authFile },
  })
  await context.addInitScript(() => {
    window.__violations = []
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`))
  })
  const requests = []
  await context.route(`${API}/**`, (request) => {
    const url = new URL(request.request().url())
    const pathname = url.pathname.replace(/^\/api\/v1/, '')
    const method = request.request().method()
    const body = request.request().postData()
    requests.push({ method, path: pathname, body: body ? JSON.parse(body) : null })
    const answer = service(method, pathname)
    return request.fulfill({ status: answer.status, json: answer.body })
  })
  const page = await context.newPage()
  const problems = []
  // The browser logs every refused request; the refusals here are the service's answers.
  const refused = /^Failed to load resource: the server responded with a status of [45]\d\d/
  page.on('console', (msg) => msg.type() === 'error' && !refused.test(msg.text()) && problems.push(`console: ${msg.text()}`))
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`))
  await page.goto(new URL(route, server.baseUrl).href, { waitUntil: 'load' })
  await page.waitForFunction(() => !document.querySelector('#app > div > [role=status]') && document.querySelector('#app > div'))
  const finish = async () => {
    problems.push(...(await page.evaluate(() => window.__violations)).map((v) => `CSP: ${v}`))
    await context.close()
    return problems
  }
  return { page, finish, requests }
}

async function shootBoth(page, name) {
  for (const theme of THEMES) await shoot(page, name, theme)
}

const errorLine = (page) => page.locator('[data-testid=error-line] > span:last-child').innerText()

describe('sign-in page', () => {
  it('shows the mapped refusal of a wrong password and the version', async () => {
    const service = fakeService({ 'POST /auth/login': refusal(401, 'AUTH_INVALID_CREDENTIALS') })
    const { page, finish, requests } = await openApp({ route: '/login', service })
    assert.equal(await page.locator('[data-testid=version]').innerText(), 'v1.0.13')
    await shootBoth(page, 'login')

    await page.getByLabel('Email').fill('ada@example.com')
    await page.locator('#login-password').fill('wrong password')
    await page.getByRole('button', { name: 'Log In' }).click()
    assert.equal(await errorLine(page), 'Incorrect email or password')
    assert.deepEqual(requests.filter((r) => r.path === '/auth/login').map((r) => r.body.email), ['ada@example.com'])
    await shootBoth(page, 'login-error')
    assert.deepEqual(await finish(), [])
  })

  it('offers the devices that hold the slots when the account is at its limit', async () => {
    const held = [
      { id: 11, device_name: 'Work laptop', device_type: 'windows', last_login_at: hoursAgo(5), is_online: true, last_ip: '203.0.113.7' },
      { id: 12, device_name: 'iPad', device_type: 'ios', last_login_at: '', is_online: false },
      { id: 13, device_name: 'Old desktop', device_type: 'BeOS', last_login_at: hoursAgo(400), is_online: false, last_ip: '192.0.2.44' },
    ]
    const service = fakeService({ 'POST /auth/login': refusal(403, 'DEVICE_LIMIT_EXCEEDED', { devices: held, max_devices: 3 }) })
    const { page, finish } = await openApp({ route: '/login', service })
    await page.getByLabel('Email').fill('ada@example.com')
    await page.locator('#login-password').fill('correct horse')
    await page.getByRole('button', { name: 'Log In' }).click()
    const dialog = page.getByRole('dialog')
    await dialog.waitFor()
    assert.equal(await dialog.locator('[data-testid=limit-device]').count(), 3)
    await shootBoth(page, 'login-device-limit')
    await page.getByRole('button', { name: 'Cancel' }).click()
    assert.equal(await dialog.count(), 0)
    assert.deepEqual(await finish(), [])
  })

  it('waits for the browser after a provider button was pressed', async () => {
    const { page, finish } = await openApp({ route: '/login' })
    await page.getByRole('button', { name: 'Continue with Google' }).click()
    await page.locator('[data-testid=waiting-hint]').waitFor()
    const opened = await page.evaluate(() =>
      window.__fakeHost.calls.filter((c) => c.name === 'plugin:opener|open_url').map((c) => c.args.url),
    )
    assert.match(opened[0], /^https:\/\/api\.quorvane\.invalid\/api\/v1\/auth\/google\?desktop_session_id=[0-9a-f-]{36}$/)
    await shootBoth(page, 'login-provider-waiting')
    await page.getByRole('button', { name: 'Cancel' }).click()
    assert.equal(await page.locator('[data-testid=waiting-hint]').count(), 0)
    assert.deepEqual(await finish(), [])
  })
})

describe('sign-up page', () => {
  it('sends a code, fills it in and counts down', async () => {
    const service = fakeService({ 'POST /auth/send-code': ok({ code: '482913' }) })
    const { page, finish } = await openApp({ route: '/register', service })
    await shootBoth(page, 'register')
    await page.getByLabel('Email').fill('grace@example.com')
    await page.getByRole('button', { name: 'Send Code' }).click()
    await page.waitForFunction(() => /^\d+s$/.test(document.querySelector('[data-testid=send-code]').textContent.trim()))
    assert.equal(await page.locator('#register-code').inputValue(), '482913')
    await page.locator('#register-password').fill('long enough')
    await page.locator('#register-confirm').fill('long enougH')
    await page.getByRole('button', { name: 'Create Account' }).click()
    assert.match(await errorLine(page), /Passwords do not match/)
    await shootBoth(page, 'register-code-sent')
    assert.deepEqual(await finish(), [])
  })
})

describe('devices page', () => {
  it('shows the quota and the devices, renames and asks before a removal', async () => {
    const { page, finish, requests } = await openApp({ route: '/devices', authFile: signedIn })
    await page.locator('[data-testid=device]').first().waitFor()
    assert.equal(await page.locator('[data-testid=device]').count(), 3)
    assert.equal(await page.locator('[data-testid=sidebar] a[aria-current=page]').getAttribute('href'), '/devices')
    await shootBoth(page, 'devices')

    await page.locator('[data-testid=device]').nth(1).locator('[data-testid=rename]').click()
    await page.getByRole('dialog').waitFor()
    await shootBoth(page, 'devices-rename')
    await page.getByRole('button', { name: 'Cancel' }).click()

    await page.locator('[data-testid=device]').nth(2).locator('[data-testid=remove]').click()
    await page.getByRole('dialog').waitFor()
    await shootBoth(page, 'devices-remove')
    await page.getByRole('button', { name: 'Cancel' }).click()
    assert.equal(requests.filter((r) => r.method !== 'GET').length, 0)
    assert.deepEqual(await finish(), [])
  })

  it('shows a failed load in place of the list', async () => {
    const service = fakeService({ 'GET /client/devices': refusal(500, 'INTERNAL_ERROR') })
    const { page, finish } = await openApp({ route: '/devices', authFile: signedIn, service })
    await page.locator('[data-testid=devices-error]').waitFor()
    assert.match(await page.locator('[data-testid=devices-error]').innerText(), /Server error\. Please try again later\./)
    await shootBoth(page, 'devices-error')
    assert.deepEqual(await finish(), [])
  })
})

describe('right to left', () => {
  const arabic = { ...accepted, app_settings: JSON.stringify({ language: 'ar', languageMode: 'manual' }) }

  it('mirrors the sign-in page and the devices page', async () => {
    const login = await openApp({ route: '/login', storage: arabic })
    assert.equal(await login.page.evaluate(() => document.documentElement.dir), 'rtl')
    await shootBoth(login.page, 'rtl-login')
    assert.deepEqual(await login.finish(), [])

    const devices = await openApp({ route: '/devices', storage: arabic, authFile: signedIn })
    await devices.page.locator('[data-testid=device]').first().waitFor()
    const [first, remove] = await devices.page.evaluate(() => {
      const row = document.querySelector('[data-testid=device]:nth-child(2)')
      return [row.firstElementChild.getBoundingClientRect().left, row.querySelector('[data-testid=remove]').getBoundingClientRect().left]
    })
    assert.ok(first > remove, 'the platform icon starts the row on the right')
    await shootBoth(devices.page, 'rtl-devices')
    assert.deepEqual(await devices.finish(), [])
  })
})
