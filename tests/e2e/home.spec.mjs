// The home page and the node selector as built by Vite, in Chromium, on the fake desktop host
// and a fake service: the page opens proxy-ready, the user picks a node and connects, the tray
// follows. Takes screenshots of the home page (disconnected and connected) and the node
// selector in both themes, and of the connected page right to left, into test-results/.
//
// Needs a build in dist/ (npm run test:e2e builds first) and /usr/bin/chromium.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { hostCalls, shoot, THEMES, useAppBrowser } from './app-page.mjs'

const { openApp } = useAppBrowser()

const NODES = [
  [1, 'JP', 'Japan', 'Tokyo', 38],
  [2, 'JP', 'Japan', 'Osaka', 52],
  [3, 'HK', 'Hong Kong', 'Hong Kong', 64],
  [4, 'SG', 'Singapore', 'Singapore', 91],
  [5, 'US', 'United States', 'Los Angeles', 148],
  [6, 'US', 'United States', 'New York', 212],
  [7, 'DE', 'Germany', 'Frankfurt', 236],
  [8, 'GB', 'United Kingdom', 'London', 271],
  [9, 'FR', 'France', 'Paris', null],
  [10, 'AU', 'Australia', 'Sydney', 'fail'],
]

const address = (id) => `203.0.113.${id}`

const clientConfig = {
  user: { uuid: '0e7d5a3c-9b41-4c2e-8f6a-1d3b5c7e9f02', email: '1001_3@user.quorvane.local' },
  client_template: {
    config: {
      outbounds: [
        { tag: 'sample', protocol: 'vless', settings: { vnext: [{ address: '0.0.0.0', port: 443, users: [{ id: '', email: '' }] }] } },
        { tag: 'direct', protocol: 'freedom' },
      ],
      routing: { rules: [] },
    },
  },
  cn_relay_servers: [],
  membership: { node_selection_mode: 'free_select', is_active: true, level_name: 'Premium', traffic_used: 0, traffic_limit: 0 },
  routing_presets: null,
  nodes: NODES.map(([id, code, country, city, latency]) => ({
    id,
    node_name: `${code}-${String(id).padStart(2, '0')}`,
    country_name: country,
    country_code: code,
    city,
    status: 'active',
    health_status: latency === null ? 'unhealthy' : 'healthy',
    server_ip: address(id),
    server_port: 443,
    sort_order: id,
  })),
}

const latencies = Object.fromEntries(
  NODES.filter(([, , , , latency]) => typeof latency === 'number').map(([id, , , , latency]) => [address(id), latency]),
)

/** A host whose tunnel commands all work. */
const tunnelHost = {
  get_version: '1.0.13',
  check_port_available: true,
  find_available_port: 10808,
  start_xray: null,
  stop_xray: null,
  set_proxy: null,
  clear_proxy: null,
  enable_kill_switch: null,
  disable_kill_switch: null,
  check_xray_health: 'running',
  get_xray_stats: '{"upload":0,"download":0}',
  get_system_proxy_info: { enable: true, host: '127.0.0.1', port: 10808 },
  get_exit_ip: '198.51.100.77',
  probe_tunnel: 42,
  update_tray: null,
  test_node_latency: { byArg: 'address', values: latencies, otherwise: { error: '连接超时' } },
}

function service(pathname) {
  if (pathname === '/client/config') return clientConfig
  if (pathname === '/user/profile') return { id: 7, email: 'ada@example.com' }
  if (pathname === '/client/heartbeat') return { traffic_used: 0, traffic_limit: 0 }
  return { membership: { is_active: true } }
}

// As a sign-in leaves it: the profile is stored too, so the configuration context is known at once.
const signedIn = {
  access_token: 'header.payload.sig',
  refresh_token: 'refresh',
  device_id: 'dev-1',
  user_profile: { id: 7, email: 'ada@example.com' },
}

function openHome(settings = {}) {
  const storage = {
    'terms-accepted': '1',
    app_settings: JSON.stringify({ countryCode: 'JP', languageMode: 'manual', language: 'en', ...settings }),
  }
  return openApp({ storage, authFile: signedIn, answers: tunnelHost, service })
}

/** Waits for the shown state. */
const shownState = (page, state) =>
  page.waitForFunction((s) => document.querySelector('[data-testid=connection-status]')?.dataset.state === s, state, { polling: 100 })

const statusText = (page) => page.locator('[data-testid=connection-status]').innerText()
const lastTray = (page) =>
  page.evaluate(() => window.__fakeHost.calls.filter((c) => c.name === 'update_tray').at(-1)?.args)

describe('home page', () => {
  it('opens proxy-ready, picks a node in the selector, connects and shows it in the tray', async () => {
    const { page, finish, requests } = await openHome()
    await shownState(page, 'proxyReady')
    assert.equal(await statusText(page), 'Proxy Ready')
    assert.ok((await hostCalls(page)).includes('start_xray'))
    assert.ok(!(await hostCalls(page)).includes('set_proxy'))
    for (const theme of THEMES) await shoot(page, 'home-ready', theme)

    await page.locator('[data-testid=node-button]').click()
    const sheet = page.locator('[data-testid=node-selector]')
    await sheet.waitFor()
    await page.waitForFunction(() => !document.querySelector('[data-testid=test-latency]')?.disabled, null, { polling: 100 })
    assert.deepEqual(await sheet.locator('[data-continent]').evaluateAll((groups) => groups.map((g) => g.dataset.continent)), [
      'AS',
      'AM',
      'EU',
      'OC',
    ])
    assert.equal(await sheet.locator('[data-node-id="7"] [data-tone]').innerText(), '236ms')
    assert.equal(await sheet.locator('[data-node-id="10"] [data-tone]').innerText(), '✕')
    for (const theme of THEMES) await shoot(page, 'node-selector', theme)

    await sheet.locator('[data-node-id="7"]').click()
    await sheet.waitFor({ state: 'detached' })
    assert.equal(await page.locator('[data-testid=node-button-label]').innerText(), 'Germany · Frankfurt')
    const starts = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.name === 'start_xray').map((c) => JSON.parse(c.args.config)))
    assert.equal(starts.at(-1).outbounds[0].settings.vnext[0].address, address(7))

    await page.locator('[data-testid=connect-button]').click()
    await shownState(page, 'connected')
    assert.equal(await statusText(page), 'Connected')
    assert.equal((await lastTray(page)).status, '● Connected · Germany · Frankfurt')
    // The first beat leaves as the connection comes up, and may reach the service after the page
    // shows it.
    const beats = () => requests.filter((r) => r.path === '/client/heartbeat').map((r) => r.body.connected_node_id)
    for (const deadline = Date.now() + 10_000; beats().length === 0 && Date.now() < deadline; ) {
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
    assert.deepEqual(beats(), [7])
    // The connected page fits the window without scrolling.
    assert.ok(await page.evaluate(() => document.querySelector('main').scrollHeight <= window.innerHeight))
    for (const theme of THEMES) await shoot(page, 'home-connected', theme)
    assert.deepEqual(await finish(), [])
  })

  // A pulse that changes a shadow repaints the page (and the blur behind the panel) every frame,
  // for as long as the connection lasts. The connect panel may animate only what the compositor
  // changes by itself, it must stop by itself, and without motion it must not pulse at all.
  for (const [motion, pulses] of [
    ['no-preference', ['tx-glow-peak', 'tx-glow-rest', 'tx-pulse-ring']],
    ['reduce', []],
  ]) {
    it(`greets a connection with pulses that end and repaint nothing (reduced motion: ${motion})`, async () => {
      const { page, finish } = await openHome()
      await page.emulateMedia({ reducedMotion: motion })
      await shownState(page, 'proxyReady')
      await page.locator('[data-testid=connect-button]').click()
      await shownState(page, 'connected')
      const animations = await page.evaluate(() => {
        const panel = document.querySelector('[data-testid=connect-panel]')
        const skip = new Set(['offset', 'easing', 'composite', 'computedOffset'])
        return document
          .getAnimations()
          .filter((a) => a instanceof CSSAnimation && panel.contains(a.effect.target) && a.playState === 'running')
          .map((a) => ({
            name: a.animationName,
            properties: [...new Set(a.effect.getKeyframes().flatMap(Object.keys))].filter((k) => !skip.has(k)).sort(),
            ends: Number.isFinite(a.effect.getComputedTiming().endTime),
          }))
      })
      assert.deepEqual([...new Set(animations.map((a) => a.name))].sort(), pulses)
      for (const animation of animations) {
        assert.ok(animation.properties.every((p) => p === 'opacity' || p === 'transform'), JSON.stringify(animation))
        assert.ok(animation.ends, JSON.stringify(animation))
      }
      assert.deepEqual(await finish(), [])
    })
  }

  it('shows the kill-switch conflict and LAN sharing, and lays out right to left', async () => {
    const { page, finish } = await openHome({
      language: 'ar',
      autoConnect: true,
      killSwitch: true,
      xray: { bypassChinaMainland: false, youtubeOnlyProxy: true, youtubeAdBlock: true },
      lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password: 'secret' },
    })
    await shownState(page, 'connected')
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl')
    assert.match(await page.locator('[data-testid=lan-badge]').innerText(), /:10809\/:10810/)
    assert.equal(await page.locator('[data-testid=ks-conflict]').count(), 1)
    for (const theme of THEMES) await shoot(page, 'home-rtl', theme)
    assert.deepEqual(await finish(), [])
  })
})

describe('the node selector and dialogs over it', () => {
  /** Where focus is: the dialog or sheet itself, a control's text inside one, or what lies behind. */
  const focused = (page) =>
    page.evaluate(() => {
      const active = document.activeElement
      const surface = active?.closest('[role=dialog]')
      if (!surface) return `page: ${active?.dataset.testid ?? active?.tagName}`
      const name = surface.getAttribute('aria-labelledby')
      return active === surface ? name : `${name}: ${active.innerText.trim()}`
    })
  const inert = (page, selector) => page.evaluate((s) => document.querySelector(s)?.closest('[inert]') !== null, selector)
  /** Where focus lands after each of `count` presses of Tab. */
  async function tabStops(page, count) {
    const stops = []
    for (let i = 0; i < count; i++) {
      await page.keyboard.press('Tab')
      stops.push(await focused(page))
    }
    return stops
  }

  it('a dialog over the sheet holds the keyboard, then hands focus back to the sheet and the page', async () => {
    const { page, finish } = await openHome()
    await shownState(page, 'proxyReady')
    await page.waitForFunction(() => window.__fakeHost.names().includes('plugin:event|listen'))
    await page.locator('[data-testid=node-button]').click()
    await page.locator('[data-testid=node-selector]').waitFor()
    assert.equal(await focused(page), 'node-selector-title')
    assert.equal(await inert(page, '[data-testid=node-button]'), true)

    await page.evaluate(() => window.__fakeHost.emit('window://close-requested', null))
    await page.locator('[data-testid=close-dialog]').waitFor()
    assert.equal(await focused(page), 'close-dialog-title')
    assert.equal(await inert(page, '[data-testid=node-selector]'), true)
    assert.deepEqual(await tabStops(page, 5), ['Quit app', 'Minimize to tray', 'Quit app', 'Minimize to tray', 'Quit app'].map((s) => `close-dialog-title: ${s}`))
    await page.keyboard.press('Shift+Tab')
    await page.keyboard.press('Enter')
    await page.locator('[data-testid=close-dialog]').waitFor({ state: 'detached' })
    assert.ok((await hostCalls(page)).includes('plugin:window|hide'))
    assert.equal(await focused(page), 'node-selector-title')
    assert.equal(await inert(page, '[data-testid=node-selector]'), false)

    await page.keyboard.press('Escape')
    await page.locator('[data-testid=node-selector]').waitFor({ state: 'detached' })
    assert.equal(await focused(page), 'page: node-button')
    assert.equal(await inert(page, '[data-testid=node-button]'), false)
    assert.deepEqual(await finish(), [])
  })

  it('under a forced update, the node selector the tray opens waits beneath the dialog', async () => {
    const forced = { status: 'force_update', current_version: '1.0.13', latest_version: '1.2.0', min_version: '1.1.0', update_url: '', changelog: '', force_message: '' }
    const { page, finish } = await openApp({
      storage: { 'terms-accepted': '1', app_settings: JSON.stringify({ countryCode: 'JP', languageMode: 'manual', language: 'en' }) },
      authFile: signedIn,
      answers: { ...tunnelHost, check_client_version: forced },
      service,
    })
    await page.locator('[data-testid=update-dialog]').waitFor()
    await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.name === 'plugin:event|listen' && c.args.event === 'tray://open-node-selector'))
    await page.evaluate(() => window.__fakeHost.emit('tray://open-node-selector', null))
    await page.locator('[data-testid=node-selector]').waitFor()
    assert.equal(await focused(page), 'update-dialog-title')
    assert.equal(await inert(page, '[data-testid=node-selector]'), true)
    assert.deepEqual(await tabStops(page, 4), ['Quit app', 'Download Now', 'Quit app', 'Download Now'].map((s) => `update-dialog-title: ${s}`))
    assert.deepEqual(await finish(), [])
  })
})
