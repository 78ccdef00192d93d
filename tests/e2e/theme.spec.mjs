// The built entry page in Chromium, served the way the host serves it: index.html carries the
// content security policy with the hash of its inline script and of every script file.
// Checks the first-paint theme choice, that nothing breaks the policy, and the local fonts.
//
// Needs a build in dist/ (npm run test:e2e builds first) and /usr/bin/chromium.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { dist, launchChromium, listFiles, serveDist, shots } from './dist-server.mjs'
import { installFakeBridge, quietHost } from './fake-bridge.mjs'

const DARK = { bg: 'rgb(16, 22, 34)', text: 'rgb(241, 245, 249)' }
const LIGHT = { bg: 'rgb(241, 245, 249)', text: 'rgb(15, 23, 42)' }

let server
let baseUrl
let browser

before(async () => {
  server = await serveDist()
  baseUrl = server.baseUrl
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

/**
 * Opens the page with `stored` as the "app_settings" item (null: no item) under the given
 * system colour scheme; collects console errors, page errors, policy violations and failed loads.
 */
async function openPage(stored, colorScheme) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } })
  // A quiet host and service, as in the app (without a host every command fails and the page
  // says so). The host holds its autostart answer back, so the settings store never takes the
  // theme over and the page keeps what the inline script chose at first paint.
  const answers = { ...quietHost, 'plugin:autostart|is_enabled': { hold: true } }
  await context.addInitScript(installFakeBridge, { answers })
  await context.route(`${new URL(quietHost.get_api_base_url).origin}/**`, (request) =>
    request.fulfill({ json: { success: true, data: {} } }),
  )
  await context.addInitScript((value) => {
    window.__violations = []
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`)
    })
    if (value === null) localStorage.removeItem('app_settings')
    else localStorage.setItem('app_settings', value)
  }, stored)
  const page = await context.newPage()
  const problems = []
  page.on('console', (msg) => msg.type() === 'error' && problems.push(`console: ${msg.text()}`))
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`))
  page.on('requestfailed', (req) => problems.push(`failed: ${req.url()}`))
  page.on('response', (res) => res.status() >= 400 && problems.push(`HTTP ${res.status()}: ${res.url()}`))
  await page.emulateMedia({ colorScheme })
  await page.goto(baseUrl, { waitUntil: 'load' })
  await page.waitForSelector('#app > div')
  const finish = async () => {
    problems.push(...(await page.evaluate(() => window.__violations)).map((v) => `CSP: ${v}`))
    await context.close()
    return problems
  }
  return { page, finish }
}

async function themeState(page) {
  return page.evaluate(() => {
    const style = getComputedStyle(document.body)
    return { light: document.documentElement.classList.contains('light'), bg: style.backgroundColor, text: style.color }
  })
}

describe('inline theme script', () => {
  const cases = [
    ['theme "light" under a dark system', '{"theme":"light"}', 'dark', true],
    ['theme "dark" under a light system', '{"theme":"dark"}', 'light', false],
    ['theme "system" under a light system', '{"theme":"system","language":"en"}', 'light', true],
    ['empty theme counts as system (light)', '{"theme":""}', 'light', true],
    ['no stored settings, light system', null, 'light', true],
    ['no stored settings, dark system', null, 'dark', false],
    ['settings without a theme, dark system', '{"localPort":10808}', 'dark', false],
    ['unparsable settings under a light system', '{"theme":"light"', 'light', false],
    ['JSON null under a light system', 'null', 'light', false],
  ]

  for (const [name, stored, scheme, expectLight] of cases) {
    it(name, async () => {
      const { page, finish } = await openPage(stored, scheme)
      const state = await themeState(page)
      const problems = await finish()
      assert.deepEqual(problems, [])
      assert.equal(state.light, expectLight)
      const palette = expectLight ? LIGHT : DARK
      assert.deepEqual({ bg: state.bg, text: state.text }, palette)
    })
  }
})

describe('entry page', () => {
  it('loads the embedded fonts under the policy, with icon names drawn as icons', async () => {
    const { page, finish } = await openPage(null, 'dark')
    const fonts = await page.evaluate(async () => {
      const loaded = async (spec) => (await document.fonts.load(spec, 'Quorvane ĄĘŁ')).length
      const icon = document.createElement('span')
      icon.className = 'material-symbols-outlined'
      icon.textContent = 'settings'
      document.body.append(icon)
      const iconFaces = await document.fonts.load('24px "Material Symbols Outlined"', 'settings')
      return {
        manrope: await loaded('600 16px Manrope'),
        grotesk: await loaded('700 16px "Space Grotesk"'),
        icon: iconFaces.length,
        iconWidth: icon.getBoundingClientRect().width,
      }
    })
    const problems = await finish()
    assert.deepEqual(problems, [])
    // latin and latin-ext faces of each family
    assert.equal(fonts.manrope, 2)
    assert.equal(fonts.grotesk, 2)
    assert.equal(fonts.icon, 1)
    // The ligature turns the word into one 24 px glyph; as plain text it would be far wider.
    assert.ok(fonts.iconWidth <= 26, `icon rendered ${fonts.iconWidth}px wide`)
  })

  it('has the structure the host relies on', async () => {
    const { page, finish } = await openPage(null, 'dark')
    const html = await page.evaluate(async () => {
      const doc = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html')
      const attr = (selector, name) => doc.querySelector(selector)?.getAttribute(name) ?? null
      return {
        lang: doc.documentElement.lang,
        charset: attr('meta[charset]', 'charset'),
        icon: [attr('link[rel=icon]', 'href'), attr('link[rel=icon]', 'type')],
        viewport: attr('meta[name=viewport]', 'content'),
        title: doc.title,
        inlineScripts: doc.querySelectorAll('script:not([src])').length,
        moduleCrossorigin: doc.querySelector('script[type=module][src]')?.hasAttribute('crossorigin'),
        stylesheetCrossorigin: doc.querySelector('link[rel=stylesheet]')?.hasAttribute('crossorigin'),
        body: [...doc.body.children].map((e) => `${e.tagName}#${e.id}:${e.childNodes.length}`),
      }
    })
    assert.deepEqual(await finish(), [])
    assert.deepEqual(html, {
      lang: 'en',
      charset: 'UTF-8',
      icon: ['/favicon.png', 'image/png'],
      viewport: 'width=device-width, initial-scale=1.0',
      title: 'Quorvane',
      inlineScripts: 1,
      moduleCrossorigin: true,
      stylesheetCrossorigin: true,
      body: ['DIV#app:0'],
    })
  })

  it('keeps fonts and images as files, never data: URLs', () => {
    const built = listFiles(dist).filter((f) => /\.(css|js)$/.test(f))
    // An inlined file is a data: URL with its payload: in a stylesheet any url(data:...), in a
    // script a string literal holding one. A library's data: URL built at run time from a picture
    // it draws (a prefix joined to a computed body) is code, not an inlined file.
    const inlinedCss = /url\(\s*["']?data:/
    const inlinedJs = /(["'`])data:(font|image|application\/(x-)?(javascript|font))[^,]*,(?:(?!\1|\$\{).){32}/
    const inlined = built.filter((f) => (f.endsWith('.css') ? inlinedCss : inlinedJs).test(readFileSync(f, 'utf8')))
    assert.deepEqual(inlined.map((f) => path.relative(dist, f)), [])
    assert.ok(listFiles(dist).some((f) => f.endsWith('.woff2')))
  })

  it('reloads on an application route', async () => {
    const { page, finish } = await openPage('{"theme":"light"}', 'dark')
    await page.goto(`${baseUrl}traffic`, { waitUntil: 'load' })
    await page.waitForSelector('#app > div')
    assert.equal((await themeState(page)).light, true)
    assert.deepEqual(await finish(), [])
  })

  it('looks right in both themes (screenshots in test-results/)', async () => {
    mkdirSync(shots, { recursive: true })
    for (const [theme, scheme] of [['dark', 'light'], ['light', 'dark']]) {
      const { page, finish } = await openPage(`{"theme":"${theme}"}`, scheme)
      await page.evaluate(specimen)
      await page.evaluate(() => document.fonts.ready)
      await page.screenshot({ path: path.join(shots, `entry-${theme}.png`), animations: 'disabled' })
      assert.deepEqual(await finish(), [])
    }
  })
})

/**
 * A few shared component classes on the empty shell, only for looking at the screenshots
 * (inline styles where a utility class would be needed: only src/ is scanned for those).
 */
function specimen() {
  const shell = document.querySelector('#app > div')
  shell.classList.add('bg-gradient-orbs', 'bg-grid-pattern')
  shell.innerHTML = `
    <div class="orb-blue" style="top:-120px;left:-80px"></div>
    <div class="orb-green" style="bottom:-140px;right:-60px"></div>
    <div style="display:flex;gap:24px;padding:40px">
      <aside class="glass-sidebar" style="width:180px;padding:16px;display:flex;flex-direction:column;gap:10px">
        <div class="font-display text-gradient" style="font-size:22px;font-weight:700">Quorvane</div>
        <div class="glass-panel-active" style="padding:8px;border-radius:8px;display:flex;gap:8px;align-items:center">
          <span class="material-symbols-outlined" style="color:var(--color-tx-primary)">home</span>Home</div>
        <div style="padding:8px;display:flex;gap:8px;align-items:center;color:var(--color-tx-text-secondary)">
          <span class="material-symbols-outlined">settings</span>Settings</div>
      </aside>
      <main style="flex:1;display:flex;flex-direction:column;gap:16px">
        <div class="glass-card gradient-border-top animate-fade-in" style="padding:20px">
          <div style="font-size:13px;color:var(--color-tx-text-secondary)">Traffic today</div>
          <div class="font-mono-num" style="font-size:32px;font-weight:600">12.48 GB</div>
          <div style="height:6px;border-radius:3px;margin-top:12px;background:var(--color-tx-overlay-active)">
            <div class="progress-gradient" style="height:6px;width:62%;border-radius:3px"></div></div>
        </div>
        <div class="glass-card-solid" style="padding:16px;display:flex;justify-content:space-between;align-items:center">
          <span>Kill switch</span><button class="tx-toggle active"></button></div>
        <div class="glass-card-interactive" style="padding:16px;display:flex;justify-content:space-between;align-items:center">
          <span>Launch at login</span><button class="tx-toggle"></button></div>
        <button class="gradient-primary glow-blue" style="color:#fff;padding:12px;border-radius:12px;font-weight:600">Connect</button>
      </main>
    </div>`
}
