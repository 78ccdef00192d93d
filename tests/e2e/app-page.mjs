// Opens the built application in Chromium on the fake desktop host (fake-bridge.mjs) with the
// service answered at the network level, and takes screenshots at the window's size.
import { after, before } from 'node:test'
import { mkdirSync } from 'node:fs'
import path from 'node:path'
import { animationsEnded } from '../app/harness.mjs'
import { launchChromium, serveDist, shots } from './dist-server.mjs'
import { installFakeBridge, quietHost } from './fake-bridge.mjs'

export const API = 'https://api.quorvane.invalid/api/v1'
export const THEMES = ['dark', 'light']

/** The service's answer data for a request path: the profile, else an active membership. */
export function defaultService(pathname) {
  return pathname.endsWith('/user/profile') ? { id: 7, email: 'ada@example.com' } : { membership: { is_active: true } }
}

/** A request body as JSON; null when there is none or it is not JSON (a multipart upload). */
function jsonOrNull(buffer) {
  if (!buffer || buffer.length === 0) return null
  try {
    return JSON.parse(buffer.toString('utf8'))
  } catch {
    return null
  }
}

/**
 * Serves dist/ and starts Chromium for the test file (before its tests, stopped after them);
 * the result's `openApp(options)` opens the app there.
 */
export function useAppBrowser() {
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
  return { openApp: (options) => openApp(browser, server.baseUrl, options) }
}

/**
 * Opens the app at `route` with the given host answers, auth.bin content and local storage;
 * `service(pathname, request)` gives the `data` of each service answer. Collects console errors,
 * page errors and policy violations, which `finish` returns.
 */
export async function openApp(browser, baseUrl, { route = '/', answers = {}, authFile = {}, storage = {}, service = defaultService } = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } })
  await context.addInitScript((items) => {
    if (sessionStorage.getItem('__seeded')) return
    sessionStorage.setItem('__seeded', '1')
    for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value)
  }, storage)
  await context.addInitScript(installFakeBridge, { answers: { ...quietHost, ...answers }, files: { 'auth.bin': authFile } })
  await context.addInitScript(() => {
    window.__violations = []
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`))
  })
  const requests = []
  await context.route(`${API}/**`, (request) => {
    const url = new URL(request.request().url())
    const pathname = url.pathname.replace(/^\/api\/v1/, '')
    const raw = request.request().postDataBuffer()
    requests.push({ method: request.request().method(), path: pathname, body: jsonOrNull(raw), raw, headers: request.request().headers() })
    return request.fulfill({ json: { success: true, data: service(pathname, request.request()) } })
  })
  const page = await context.newPage()
  const problems = []
  page.on('console', (msg) => msg.type() === 'error' && problems.push(`console: ${msg.text()}`))
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`))
  await page.goto(new URL(route, baseUrl).href, { waitUntil: 'load' })
  // The shell's own loading line; pages and the chart library have status regions of their own.
  await page.waitForFunction(() => !document.querySelector('#app > div > [role=status]') && document.querySelector('#app > div'))
  const finish = async () => {
    problems.push(...(await page.evaluate(() => window.__violations)).map((v) => `CSP: ${v}`))
    await context.close()
    return problems
  }
  return { page, finish, requests }
}

export const hostCalls = (page) => page.evaluate(() => window.__fakeHost.names())

/** A screenshot in `theme` once the animations that end have ended (spinners do not). */
export async function shoot(page, name, theme) {
  await page.evaluate((t) => {
    document.documentElement.classList.toggle('light', t === 'light')
  }, theme)
  await page.evaluate(() => document.fonts.ready)
  await animationsEnded(page)
  await page.screenshot({ path: path.join(shots, `${name}-${theme}.png`) })
}
