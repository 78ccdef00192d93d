// The traffic page as built by Vite, in Chromium, on the fake desktop host and a fake service:
// the trend chart is drawn by the chart library under the page's security policy, which is
// loaded only when the page opens. Takes screenshots of the page in both themes.
//
// Needs a build in dist/ (npm run test:e2e builds first) and /usr/bin/chromium.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { defaultService, hostCalls, shoot, THEMES, useAppBrowser } from './app-page.mjs'

const { openApp } = useAppBrowser()

const GIB = 1024 ** 3
const day = (date, down, up) => ({ date, total_bytes: down + up, uplink_bytes: up, downlink_bytes: down })

export const TRAFFIC = {
  level_name: 'Premium',
  plan_name: 'Quorvane Pro · Yearly',
  expires_at: '2027-03-31T12:00:00Z',
  traffic_reset_at: '2027-01-01T00:00:00Z',
  membership_traffic: { usage_percent: 73.4, used_gb: 146.8, limit_gb: 200 },
  today: { total_gb: 0.42, uplink_gb: 0.05, downlink_gb: 0.37 },
  yesterday: { total_gb: 0.78, uplink_gb: 0.11, downlink_gb: 0.67 },
  last_7_days: { total_gb: 4.16, uplink_gb: 0.61, downlink_gb: 3.55 },
  last_30_days: { total_gb: 18.9, uplink_gb: 2.7, downlink_gb: 16.2 },
  daily_trend: [
    day('2026-12-08', 0.41 * GIB, 0.06 * GIB),
    day('2026-12-09', 0.62 * GIB, 0.09 * GIB),
    day('2026-12-10', 0.35 * GIB, 0.04 * GIB),
    day('2026-12-11', 0.71 * GIB, 0.12 * GIB),
    day('2026-12-12', 0.52 * GIB, 0.08 * GIB),
    day('2026-12-13', 0.67 * GIB, 0.11 * GIB),
    day('2026-12-14', 0.37 * GIB, 0.05 * GIB),
  ],
  by_node: [
    { node_id: 1, node_name: 'Tokyo Premium 01', country_code: 'JP', total_gb: 7.8, total_bytes: 7.8 * GIB },
    { node_id: 3, node_name: 'Hong Kong IPLC', country_code: 'HK', total_gb: 4.9, total_bytes: 4.9 * GIB },
    { node_id: 4, node_name: 'Singapore 02', country_code: 'SG', total_gb: 3.1, total_bytes: 3.1 * GIB },
    { node_id: 5, node_name: 'Los Angeles Streaming Optimised Gateway', country_code: 'US', total_gb: 2.2, total_bytes: 2.2 * GIB },
    { node_id: 9, node_name: 'Relay', country_code: null, total_gb: 0.9, total_bytes: 0.9 * GIB },
    { node_id: 7, node_name: 'Frankfurt', country_code: 'DE', total_gb: 0.1, total_bytes: 0.1 * GIB },
  ],
  by_device: [
    { device_id: 'a', device_name: "Ada's MacBook Pro", device_type: 'macos', total_gb: 12.4, uplink_gb: 1.8, downlink_gb: 10.6 },
    { device_id: 'b', device_name: 'iPhone 16', device_type: 'ios', total_gb: 5.1, uplink_gb: 0.7, downlink_gb: 4.4 },
    { device_id: 'c', device_name: 'Living room', device_type: 'tv', total_gb: 1.4, uplink_gb: 0.2, downlink_gb: 1.2 },
  ],
}

const service = (pathname) => (pathname === '/client/traffic' ? TRAFFIC : defaultService(pathname))
const signedIn = { access_token: 'tok', refresh_token: 'ref' }
const settingsFor = (theme = 'dark') => ({
  'terms-accepted': '1',
  app_settings: JSON.stringify({ theme, language: 'en', languageMode: 'manual' }),
})

// The outline of each series; its filled area is a second path without a stroke.
const SERIES_LINES = '[data-testid=trend-chart] .apexcharts-series path.apexcharts-area:not([stroke=none])'

/** Waits for the chart library to have drawn both series. */
const chartDrawn = (page) => page.waitForFunction((lines) => document.querySelectorAll(lines).length === 2, SERIES_LINES)

/** Waits until the series' outlines stop moving (the chart animates them in). */
async function chartSettled(page) {
  let last = null
  for (;;) {
    const outline = await page.evaluate((lines) => [...document.querySelectorAll(lines)].map((p) => p.getAttribute('d')).join(), SERIES_LINES)
    if (outline === last) return
    last = outline
    await page.waitForTimeout(250)
  }
}

/** Scrolls the routed page to its end. */
const scrollToEnd = (page) => page.evaluate(() => document.querySelector('main').scrollTo(0, 1e6))

describe('traffic page in Chromium', () => {
  for (const theme of THEMES) {
    it(`draws the trend chart under the security policy (${theme})`, async () => {
      const { page, finish } = await openApp({ route: '/traffic', authFile: signedIn, service, storage: settingsFor(theme) })
      await chartDrawn(page)
      const chart = await page.evaluate((lines) => {
        const root = document.querySelector('[data-testid=trend-chart]')
        const strokes = [...document.querySelectorAll(lines)].map((p) => p.getAttribute('stroke'))
        const labels = [...root.querySelectorAll('.apexcharts-xaxis-label')].map((l) => l.textContent)
        const yLabels = [...root.querySelectorAll('.apexcharts-yaxis-label')].map((l) => l.textContent)
        const grid = root.querySelector('.apexcharts-gridline')
        return {
          strokes,
          labels,
          yLabels,
          gridDash: grid?.getAttribute('stroke-dasharray'),
          gridColour: grid?.getAttribute('stroke'),
          toolbar: root.querySelector('.apexcharts-toolbar') !== null,
          legend: root.querySelector('.apexcharts-legend')?.childElementCount ?? 0,
        }
      }, SERIES_LINES)
      assert.deepEqual(chart.strokes.map((s) => s.toLowerCase()), ['#3b82f6', '#10b981'])
      assert.deepEqual(chart.labels, ['12/8', '12/9', '12/10', '12/11', '12/12', '12/13', '12/14'])
      assert.ok(chart.yLabels.length > 0 && chart.yLabels.every((l) => / MB$/.test(l) && !l.includes('.')), chart.yLabels.join())
      assert.equal(chart.gridDash, '4')
      assert.equal(chart.gridColour, theme === 'dark' ? '#374151' : '#e2e8f0')
      assert.equal(chart.toolbar, false)
      assert.equal(chart.legend, 0)

      // The tooltip of a day: its date and amounts in GB, in the theme's colours.
      const box = await page.locator('[data-testid=trend-chart] .apexcharts-svg').boundingBox()
      await page.mouse.move(box.x + box.width * 0.55, box.y + box.height * 0.5)
      const tooltip = await page.waitForFunction(() => {
        const element = document.querySelector('.traffic-tooltip')
        return element && element.offsetParent !== null && element.innerText
      })
      const text = await tooltip.jsonValue()
      assert.match(text, /^12\/1[01]\nTotal:\s*0\.\d\d GB\nUp:\s*0\.\d\d GB\nDown:\s*0\.\d\d GB$/)
      const background = await page.evaluate(() => getComputedStyle(document.querySelector('.traffic-tooltip')).backgroundColor)
      assert.equal(background, theme === 'dark' ? 'rgb(31, 41, 55)' : 'rgb(255, 255, 255)')
      await page.mouse.move(0, 0)

      await chartSettled(page)
      await shoot(page, 'traffic', theme)
      await scrollToEnd(page)
      await shoot(page, 'traffic-end', theme)
      assert.deepEqual(await finish(), [])
    })
  }

  it('loads the chart library with the page, not at start-up', async () => {
    const { page, finish } = await openApp({ route: '/announcements', authFile: signedIn, service, storage: settingsFor() })
    const scripts = []
    page.on('request', (request) => request.resourceType() === 'script' && scripts.push(new URL(request.url()).pathname))
    const loadedAtStart = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname))
    assert.ok(!loadedAtStart.some((p) => /core\.esm|area\.esm|TrafficPage/.test(p)), loadedAtStart.join('\n'))
    await page.click('a[href="/traffic"]')
    await chartDrawn(page)
    assert.ok(scripts.some((p) => /core\.esm/.test(p)) && scripts.some((p) => /area\.esm/.test(p)), scripts.join('\n'))
    assert.deepEqual(await finish(), [])
  })

  it('opens plan management in the browser with a web-login link', async () => {
    const link = 'https://quorvane.invalid/wl?token=abc'
    const { page, finish, requests } = await openApp({
      route: '/traffic',
      authFile: signedIn,
      storage: settingsFor(),
      service: (pathname) => (pathname === '/auth/web-login-token' ? { url: link } : service(pathname)),
    })
    await page.click('[data-testid=manage-plan]')
    await page.waitForFunction(() => window.__fakeHost.names().includes('plugin:opener|open_url'))
    assert.deepEqual(requests.find((r) => r.path === '/auth/web-login-token').body, { redirect_path: '/dashboard/membership' })
    const opened = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.name === 'plugin:opener|open_url').map((c) => c.args))
    assert.deepEqual(opened, [{ url: link }])
    assert.ok((await hostCalls(page)).includes('write_log'))
    assert.deepEqual(await finish(), [])
  })
})
