// The settings page and the region selector as built by Vite, in Chromium, on the fake desktop
// host and a fake service: flags come from the embedded subset and nothing is fetched from
// outside, the avatar is cropped by the real canvas, the language list hangs below its button
// on the end side. Takes screenshots of the page (top and bottom), the language list and the
// region selector in both themes, and of the page and the selector right to left, into
// test-results/.
//
// Needs a build in dist/ (npm run test:e2e builds first) and /usr/bin/chromium.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { API, shoot, THEMES, useAppBrowser } from './app-page.mjs'

const { openApp } = useAppBrowser()

const AVATAR_HOST = 'https://cdn.quorvane.invalid'
const inDays = (days) => new Date(Date.now() + days * 86_400_000).toISOString()

function service(pathname) {
  switch (pathname) {
    case '/user/profile':
      return { id: 7, nickname: 'Ada Lovelace', email: 'ada@example.com' }
    case '/membership/status':
      return { membership: { is_active: true, end_date: inDays(12) } }
    case '/settings/languages':
      return ['en', 'zh-CN', 'ja', 'de', 'fr', 'es', 'ar', 'he', 'ko', 'pt']
    case '/client/geoip':
      return { country_code: 'JP' }
    case '/user/avatar':
      return { avatar_url: `${AVATAR_HOST}/avatars/7.png` }
    case '/client/config':
      return {
        user: { uuid: 'u', email: 'e' },
        client_template: { config: { outbounds: [{ tag: 'sample', protocol: 'vless' }], routing: { rules: [] } } },
        membership: { node_selection_mode: 'free_select', is_active: true, level_name: 'Premium', expires_at: inDays(12) },
        nodes: [],
      }
    default:
      return {}
  }
}

const signedIn = {
  access_token: 'header.payload.sig',
  refresh_token: 'refresh',
  device_id: 'dev-1',
  user_profile: { id: 7, nickname: 'Ada Lovelace', email: 'ada@example.com' },
}

async function openSettings(settings = {}) {
  const storage = {
    'terms-accepted': '1',
    app_settings: JSON.stringify({
      countryCode: null,
      languageMode: 'manual',
      language: 'en',
      killSwitch: true,
      xray: { bypassChinaMainland: false, youtubeOnlyProxy: true, youtubeAdBlock: false },
      lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password: 'Tq7mK2xPz9bRw4Nc' },
      ...settings,
    }),
  }
  const opened = await openApp({
    route: '/settings',
    storage,
    authFile: signedIn,
    answers: { get_version: '1.0.13', get_platform: 'macos', 'plugin:dialog|message': null },
    service,
  })
  // Everything the page loads must come from the application itself or the (faked) service.
  const outside = []
  opened.page.on('request', (request) => {
    const url = request.url()
    if (!url.startsWith(new URL(opened.page.url()).origin) && !url.startsWith(API) && !url.startsWith(AVATAR_HOST) && !url.startsWith('data:')) {
      outside.push(url)
    }
  })
  await opened.page.locator('[data-testid=settings-page]').waitFor()
  await opened.page.waitForFunction(() => !document.querySelector('[data-testid=region-button] [role=status]'), null, { polling: 100 })
  await opened.page.waitForFunction(() => document.querySelector('[data-testid=app-version]')?.textContent === 'v1.0.13', null, { polling: 100 })
  return { ...opened, outside }
}

/** Scrolls the routed page (which scrolls on its own) to its top or bottom. */
const scrollPage = (page, where) =>
  page.evaluate((to) => {
    const main = document.querySelector('main')
    main.scrollTop = to === 'top' ? 0 : main.scrollHeight
  }, where)

/** The background image of a flag element and whether that image loads. */
async function flagLoads(page, selector) {
  return page.evaluate(async (sel) => {
    const element = document.querySelector(sel)
    const match = /url\("?([^")]+)"?\)/.exec(getComputedStyle(element).backgroundImage)
    if (!match) return { url: null, ok: false }
    const image = new Image()
    image.src = match[1]
    try {
      await image.decode()
      return { url: match[1], ok: image.naturalWidth > 0 }
    } catch {
      return { url: match[1], ok: false }
    }
  }, selector)
}

/** The parts of a multipart body: name, file name, type and bytes. */
function multipartParts(raw, contentType) {
  const boundary = Buffer.from(`--${/boundary=(.+)$/.exec(contentType)[1]}`)
  const parts = []
  let start = raw.indexOf(boundary) + boundary.length + 2
  for (let end = raw.indexOf(boundary, start); end > 0; end = raw.indexOf(boundary, start)) {
    const part = raw.subarray(start, end - 2)
    const split = part.indexOf('\r\n\r\n')
    const head = part.subarray(0, split).toString()
    parts.push({
      name: /name="([^"]*)"/.exec(head)?.[1],
      filename: /filename="([^"]*)"/.exec(head)?.[1],
      type: /Content-Type: (.+)/i.exec(head)?.[1].trim(),
      bytes: part.subarray(split + 4),
    })
    start = end + boundary.length + 2
  }
  return parts
}

describe('settings page', () => {
  it('shows account, preferences and LAN sharing with embedded flags, in both themes', async () => {
    const { page, finish, outside } = await openSettings()
    assert.equal(await page.locator('[data-testid=account-name]').innerText(), 'Ada Lovelace')
    assert.match(await page.locator('[data-testid=membership-badge]').innerText(), /premium/i)
    assert.equal(await page.locator('[data-testid=membership-expiry]').innerText(), 'Expires in 12 days')
    assert.equal(await page.locator('[data-testid=region-button]').innerText(), 'Auto-detect · Japan\nchevron_right')
    assert.equal(await page.locator('[data-testid=ks-mode-warning]').count(), 1)
    assert.match(await page.locator('[data-testid=lan-ports]').innerText(), /SOCKS5 port 10809 · HTTP port 10810/)
    const flag = await flagLoads(page, '[data-testid=region-button] .fi')
    assert.ok(flag.ok, `the region flag loads: ${flag.url}`)
    assert.match(flag.url, /\/assets\/jp-[\w-]+\.svg$/)
    for (const theme of THEMES) {
      await scrollPage(page, 'top')
      await shoot(page, 'settings-top', theme)
      await scrollPage(page, 'bottom')
      await shoot(page, 'settings-bottom', theme)
    }

    await scrollPage(page, 'top')
    const openLanguages = async () => {
      await page.locator('[data-testid=language-button]').click()
      const button = await page.locator('[data-testid=language-button]').boundingBox()
      const list = await page.locator('[data-testid=language-list]').boundingBox()
      assert.equal(Math.round(list.x + list.width), Math.round(button.x + button.width), 'the list ends where the button ends')
      return { button, list }
    }
    // Low in the window, the list opens above its button and stays inside the window.
    const low = await openLanguages()
    assert.equal(Math.round(low.button.y - (low.list.y + low.list.height)), 4)
    assert.ok(low.list.y >= 0, `the list starts inside the window: ${low.list.y}`)
    assert.deepEqual(
      await page.locator('[data-testid=language-option]').evaluateAll((options) => options.map((o) => o.dataset.code)),
      ['system', 'en', 'zh-CN', 'ja', 'ko', 'de', 'fr', 'es', 'pt', 'ar', 'he'],
    )
    for (const theme of THEMES) await shoot(page, 'settings-language', theme)
    // With room below, it hangs 4 px under the button.
    await page.keyboard.press('Escape')
    await page.setViewportSize({ width: 900, height: 1100 })
    const high = await openLanguages()
    assert.equal(Math.round(high.list.y - (high.button.y + high.button.height)), 4)
    assert.ok(high.list.y + high.list.height <= 1100, `the list ends inside the window: ${high.list.y + high.list.height}`)
    assert.deepEqual(outside, [])
    assert.deepEqual(await finish(), [])
  })

  it('opens the region selector with every flag of the table embedded', async () => {
    const { page, finish, outside } = await openSettings()
    await page.locator('[data-testid=region-button]').click()
    const sheet = page.locator('[data-testid=country-selector]')
    await sheet.waitFor()
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'country-search')
    const codes = await sheet.locator('[data-testid=country-item]').evaluateAll((items) => items.map((i) => i.dataset.code))
    assert.equal(new Set(codes).size, 119)
    const missing = await page.evaluate(() =>
      [...document.querySelectorAll('[data-testid=country-selector] [data-testid=country-item] .fi')]
        .filter((flag) => !/url\(/.test(getComputedStyle(flag).backgroundImage))
        .map((flag) => flag.className),
    )
    assert.deepEqual(missing, [])
    for (const theme of THEMES) await shoot(page, 'region-selector', theme)

    await sheet.locator('[data-testid=country-search]').fill('ja')
    assert.deepEqual(
      (await sheet.locator('[data-section=results] [data-testid=country-item]').evaluateAll((items) => items.map((i) => i.dataset.code))).slice(0, 2),
      ['JM', 'JP'],
    )
    for (const theme of THEMES) await shoot(page, 'region-search', theme)
    assert.deepEqual(outside, [])
    assert.deepEqual(await finish(), [])
  })

  it('lays the page and the selector out right to left', async () => {
    const { page, finish } = await openSettings({ language: 'ar' })
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl')
    await page.locator('[data-testid=language-button]').click()
    const button = await page.locator('[data-testid=language-button]').boundingBox()
    const list = await page.locator('[data-testid=language-list]').boundingBox()
    assert.equal(Math.round(list.x), Math.round(button.x), 'right to left, the list ends at the button\'s left edge')
    await page.keyboard.press('Escape')
    for (const theme of THEMES) await shoot(page, 'settings-rtl', theme)
    await page.locator('[data-testid=region-button]').click()
    await page.locator('[data-testid=country-selector]').waitFor()
    for (const theme of THEMES) await shoot(page, 'region-selector-rtl', theme)
    assert.deepEqual(await finish(), [])
  })

  it('sends a 1200 x 800 picture as its centred square at 300 x 300 and shows the stored avatar', async () => {
    const { page, finish, requests } = await openSettings()
    // The stored picture is the one uploaded.
    const uploaded = () => {
      const upload = requests.find((r) => r.path === '/user/avatar')
      return multipartParts(upload.raw, upload.headers['content-type'])
    }
    await page.context().route(`${AVATAR_HOST}/**`, (route) => route.fulfill({ body: uploaded()[0].bytes, contentType: 'image/png' }))
    // Red and blue side bands outside the centred square; inside it, a magenta top-left quarter on green.
    const picture = await page.evaluate(() => {
      const canvas = document.createElement('canvas')
      canvas.width = 1200
      canvas.height = 800
      const context = canvas.getContext('2d')
      context.fillStyle = '#ff0000'
      context.fillRect(0, 0, 200, 800)
      context.fillStyle = '#0000ff'
      context.fillRect(1000, 0, 200, 800)
      context.fillStyle = '#00ff00'
      context.fillRect(200, 0, 800, 800)
      context.fillStyle = '#ff00ff'
      context.fillRect(200, 0, 400, 400)
      return canvas.toDataURL('image/png').split(',')[1]
    })
    await page.locator('[data-testid=avatar-input]').setInputFiles({ name: 'holiday.png', mimeType: 'image/png', buffer: Buffer.from(picture, 'base64') })
    await page.waitForFunction(() => document.querySelector('[data-testid=avatar-image]'), null, { polling: 100 })

    const upload = requests.find((r) => r.path === '/user/avatar')
    assert.equal(upload.method, 'POST')
    assert.equal(upload.headers.authorization, 'Bearer header.payload.sig')
    const [part, ...others] = uploaded()
    assert.deepEqual(others, [])
    assert.deepEqual([part.name, part.filename, part.type], ['avatar', 'holiday.png', 'image/png'])
    const sent = await page.evaluate(async (base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }))
      const canvas = document.createElement('canvas')
      canvas.width = bitmap.width
      canvas.height = bitmap.height
      const context = canvas.getContext('2d')
      context.drawImage(bitmap, 0, 0)
      const at = (x, y) => [...context.getImageData(x, y, 1, 1).data.slice(0, 3)]
      return { width: bitmap.width, height: bitmap.height, corners: [at(2, 2), at(297, 2), at(2, 297), at(297, 297)], quarter: at(70, 70) }
    }, part.bytes.toString('base64'))
    assert.deepEqual([sent.width, sent.height], [300, 300])
    assert.deepEqual(sent.corners, [[255, 0, 255], [0, 255, 0], [0, 255, 0], [0, 255, 0]])
    assert.deepEqual(sent.quarter, [255, 0, 255])
    assert.equal(await page.locator('[data-testid=avatar-image]').getAttribute('src'), `${AVATAR_HOST}/avatars/7.png`)
    await page.waitForFunction(() => document.querySelector('[data-testid=avatar-image]').naturalWidth === 300, null, { polling: 100 })
    assert.deepEqual(await finish(), [])
  })

  it('refuses, with the decode error, a file that claims to be a picture but is not', async () => {
    const { page, finish, requests } = await openSettings()
    await page.locator('[data-testid=avatar-input]').setInputFiles({ name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('not a picture at all') })
    await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.name === 'plugin:dialog|message'), null, { polling: 100 })
    const dialog = await page.evaluate(() => window.__fakeHost.calls.find((c) => c.name === 'plugin:dialog|message').args)
    assert.deepEqual(dialog, { message: 'image decode failed', title: 'Quorvane', kind: 'error' })
    assert.equal(requests.filter((r) => r.path === '/user/avatar').length, 0)
    assert.equal(await page.locator('[data-testid=avatar-spinner]').count(), 0)
    assert.deepEqual(await finish(), [])
  })
})
