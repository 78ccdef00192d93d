// The application shell as built by Vite, in Chromium, on a fake desktop host (see
// fake-bridge.mjs) and a fake service answered at the network level. Covers the consent page,
// the sign-in redirect, the forced-update dialog blocking the window, the one-time
// close-to-tray question and right-to-left layout, and takes screenshots of each in the dark
// and light themes at the window's size (900 x 700) into test-results/.
//
// Needs a build in dist/ (npm run test:e2e builds first) and /usr/bin/chromium.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { hostCalls, shoot, THEMES, useAppBrowser } from './app-page.mjs'
import { quietHost } from './fake-bridge.mjs'

const { openApp } = useAppBrowser()

const signedIn = { access_token: 'header.payload.sig', refresh_token: 'refresh' }
const accepted = { 'terms-accepted': '1' }

describe('consent page', () => {
  it('greets a first-run user, opens the documents and leads to sign-in', async () => {
    const { page, finish } = await openApp({ route: '/settings' })
    assert.equal(new URL(page.url()).pathname, '/onboarding')
    assert.equal(await page.locator('h1').innerText(), 'Welcome to Quorvane')
    for (const theme of THEMES) await shoot(page, 'consent', theme)

    await page.getByRole('button', { name: 'Terms of Service' }).click()
    await page.getByRole('button', { name: 'Privacy Policy' }).click()
    const opened = await page.evaluate(() =>
      window.__fakeHost.calls.filter((c) => c.name === 'plugin:opener|open_url').map((c) => c.args.url),
    )
    assert.deepEqual(opened.map((u) => new URL(u).pathname), ['/terms', '/privacy'])

    await page.getByRole('button', { name: 'Agree & Continue' }).click()
    await page.waitForURL((url) => url.pathname === '/login')
    assert.equal(await page.evaluate(() => localStorage.getItem('terms-accepted')), '1')
    assert.equal(await page.locator('[data-testid=sidebar]').count(), 0)
    assert.deepEqual(await finish(), [])
  })

  it('sends a signed-out user to sign-in and a restored session home', async () => {
    // The start-up reads the stored session before the guard decides where a route leads.
    const out = await openApp({ route: '/traffic', storage: accepted })
    await out.page.waitForURL((url) => url.pathname === '/login')
    assert.deepEqual(await out.finish(), [])

    const home = await openApp({ route: '/login', storage: accepted, authFile: signedIn })
    await home.page.waitForURL((url) => url.pathname === '/')
    await home.page.locator('[data-testid=sidebar]').waitFor()
    const calls = await hostCalls(home.page)
    for (const name of ['plugin:store|load', 'is_vpn_running', 'refresh_remote_endpoints', 'check_client_version']) {
      assert.ok(calls.includes(name), `${name} was not called: ${calls.join(', ')}`)
    }
    for (const theme of THEMES) await shoot(home.page, 'home-shell', theme)
    assert.deepEqual(await home.finish(), [])
  })
})

describe('forced update', () => {
  it('covers the window, blocks navigation and cannot be dismissed', async () => {
    const forced = {
      ...quietHost.check_client_version,
      status: 'force_update',
      latest_version: '1.2.0',
      min_version: '1.1.0',
      update_url: 'https://quorvane.com/download',
      changelog: 'Faster connections on congested networks.\nA clearer node list.\nFixes for the kill switch.',
      force_message: 'This version is no longer supported. Please update to keep using Quorvane.',
    }
    // No installable update: Download Now opens the download page.
    const answers = { check_client_version: forced, check_app_update: null }
    const { page, finish } = await openApp({ storage: accepted, authFile: signedIn, answers })
    const dialog = page.getByRole('dialog')
    await dialog.waitFor()
    assert.equal(await dialog.locator('h2').innerText(), 'Update Required')
    for (const theme of THEMES) await shoot(page, 'forced-update', theme)

    // The keyboard stays in the dialog: Tab goes round its two buttons, never to the sidebar,
    // and Enter presses the dialog's own button.
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement
        if (active?.getAttribute('role') === 'dialog') return 'the dialog'
        return active?.closest('[role=dialog]') ? active.innerText.trim() : `behind it: ${active?.outerHTML.slice(0, 120)}`
      })
    assert.equal(await focused(), 'the dialog')
    const stops = []
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab')
      stops.push(await focused())
    }
    assert.deepEqual(stops, Array.from({ length: 6 }, () => ['Quit app', 'Download Now']).flat())
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => window.__fakeHost.names().includes('plugin:opener|open_url'))
    assert.equal(new URL(page.url()).pathname, '/')

    // A click on the sidebar lands on the backdrop: no navigation, the dialog stays.
    const traffic = await page.locator('[data-testid=sidebar] a[href="/traffic"]').boundingBox()
    await page.mouse.click(traffic.x + traffic.width / 2, traffic.y + traffic.height / 2)
    await page.keyboard.press('Escape')
    assert.equal(new URL(page.url()).pathname, '/')
    assert.equal(await dialog.count(), 1)
    assert.equal(await page.getByRole('button', { name: 'Later' }).count(), 0)

    await page.getByRole('button', { name: 'Quit app' }).click()
    await page.waitForFunction(() => window.__fakeHost.names().includes('quit_app'))
    assert.deepEqual(await finish(), [])
  })

  it('an optional update can be put off for the run', async () => {
    const available = { ...quietHost.check_client_version, status: 'update_available', latest_version: '1.1.0', changelog: 'Smaller download.' }
    const { page, finish } = await openApp({ storage: accepted, authFile: signedIn, answers: { check_client_version: available } })
    await page.getByRole('dialog').waitFor()
    for (const theme of THEMES) await shoot(page, 'update-available', theme)
    await page.getByRole('button', { name: 'Later' }).click()
    assert.equal(await page.getByRole('dialog').count(), 0)
    // Focus brings a new check; the same offer stays hidden.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    await page.waitForFunction(() => window.__fakeHost.names().filter((n) => n === 'check_client_version').length >= 3)
    assert.equal(await page.getByRole('dialog').count(), 0)
    assert.deepEqual(await finish(), [])
  })
})

describe('close to tray', () => {
  it('asks once, then hides at once', async () => {
    const { page, finish } = await openApp({ storage: accepted, authFile: signedIn })
    await page.waitForFunction(() => window.__fakeHost.names().includes('plugin:event|listen'))
    await page.evaluate(() => window.__fakeHost.emit('window://close-requested', null))
    const dialog = page.getByRole('dialog')
    await dialog.waitFor()
    assert.equal(await dialog.locator('h2').innerText(), 'Minimize to tray?')
    for (const theme of THEMES) await shoot(page, 'close-to-tray', theme)

    await page.getByRole('button', { name: 'Minimize to tray' }).click()
    assert.equal(await dialog.count(), 0)
    await page.evaluate(() => window.__fakeHost.emit('window://close-requested', null))
    await page.waitForFunction(() => window.__fakeHost.names().filter((n) => n === 'plugin:window|hide').length === 2)
    assert.equal(await dialog.count(), 0)
    assert.equal(await page.evaluate(() => localStorage.getItem('close-hint-shown')), '1')

    // A reload keeps the answer.
    await page.reload({ waitUntil: 'load' })
    await page.waitForFunction(() => window.__fakeHost.names().includes('plugin:event|listen'))
    await page.evaluate(() => window.__fakeHost.emit('window://close-requested', null))
    await page.waitForFunction(() => window.__fakeHost.names().includes('plugin:window|hide'))
    assert.equal(await dialog.count(), 0)
    assert.deepEqual(await finish(), [])
  })
})

describe('right to left', () => {
  for (const [language, dir] of [['ar', 'rtl'], ['he', 'rtl'], ['zh-CN', 'ltr']]) {
    it(`${language} lays the page out ${dir}`, async () => {
      const storage = { ...accepted, app_settings: JSON.stringify({ language, languageMode: 'manual' }) }
      const { page, finish } = await openApp({ storage, authFile: signedIn })
      await page.locator('[data-testid=sidebar]').waitFor()
      const layout = await page.evaluate(() => ({
        dir: document.documentElement.dir,
        lang: document.documentElement.lang,
        locale: window.__tervanoxLocale,
        sidebarLeft: document.querySelector('[data-testid=sidebar]').getBoundingClientRect().left,
      }))
      assert.deepEqual(
        { dir: layout.dir, lang: layout.lang, locale: layout.locale, sidebarOnRight: layout.sidebarLeft > 450 },
        { dir, lang: language, locale: language, sidebarOnRight: dir === 'rtl' },
      )
      if (language === 'ar') {
        await page.evaluate(() => window.__fakeHost.emit('window://close-requested', null))
        await page.getByRole('dialog').waitFor()
        for (const theme of THEMES) await shoot(page, 'rtl-close-to-tray', theme)
      }
      if (language === 'zh-CN') {
        assert.equal(await page.locator('[data-testid=sidebar] a').first().getAttribute('title'), '首页')
      }
      assert.deepEqual(await finish(), [])
    })
  }
})
