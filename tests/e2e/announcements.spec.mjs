// The announcements page as built by Vite, in Chromium, on the fake desktop host and a fake
// service: the unread dot, markup and scripts in an announcement shown as text and never run
// (with no security-policy violation), and screenshots of the page in both themes.
//
// Needs a build in dist/ (npm run test:e2e builds first) and /usr/bin/chromium.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { defaultService, shoot, THEMES, useAppBrowser } from './app-page.mjs'

const { openApp } = useAppBrowser()

const HOSTILE = '<img src="x" onerror="window.__ran = 1"><script>window.__ran = 2</script><b>bold?</b>'

export const ANNOUNCEMENTS = [
  {
    id: 41,
    type: 'maintenance',
    title: 'Scheduled maintenance for Tokyo nodes',
    content: 'Tokyo 01–04 restart on Saturday between 02:00 and 03:00 UTC.\nConnections move to Osaka automatically.',
    link_url: 'https://status.quorvane.invalid/incidents/41',
    is_pinned: true,
    priority: 5,
    created_at: '2026-12-12T09:30:00Z',
  },
  {
    id: 40,
    type: 'update',
    title: 'Quorvane 1.0.13 is out',
    content: 'Faster node switching and a new traffic page.',
    is_pinned: false,
    created_at: '2026-12-10T16:05:00Z',
  },
  { id: 39, type: 'warning', title: 'Beware of fake Quorvane sites', content: HOSTILE, link_url: 'javascript:window.__ran=3', created_at: '2026-12-01T08:00:00Z' },
  { id: 38, type: 'info', title: 'Holiday support hours', created_at: '2026-11-28T12:00:00Z' },
]

const service = (pathname) => (pathname === '/client/announcements' ? { announcements: ANNOUNCEMENTS } : defaultService(pathname))
const signedIn = { access_token: 'tok', refresh_token: 'ref' }
const storageFor = (theme = 'dark', extra = {}) => ({
  'terms-accepted': '1',
  app_settings: JSON.stringify({ theme, language: 'en', languageMode: 'manual' }),
  ...extra,
})

describe('announcements page in Chromium', () => {
  for (const theme of THEMES) {
    it(`shows the announcements and clears the unread dot (${theme})`, async () => {
      const { page, finish } = await openApp({ route: '/traffic', authFile: signedIn, service, storage: storageFor(theme) })
      await page.waitForSelector('[data-testid=unread-dot]')
      await page.click('a[href="/announcements"]')
      await page.waitForSelector('[data-testid=announcement]')
      await page.waitForSelector('[data-testid=unread-dot]', { state: 'detached' })
      await shoot(page, 'announcements', theme)

      const hostile = page.locator('[data-testid=announcement][data-id="39"]')
      assert.equal(await hostile.locator('[data-testid=announcement-content]').textContent(), HOSTILE)
      assert.equal(await hostile.locator('img, script, b').count(), 0)
      assert.equal(await hostile.locator('a').count(), 0)
      assert.equal(await page.evaluate(() => window.__ran), undefined)
      assert.deepEqual(
        JSON.parse(await page.evaluate(() => localStorage.getItem('read_announcements'))),
        ANNOUNCEMENTS.map((a) => a.id),
      )
      assert.deepEqual(await finish(), [])
    })
  }

  it('keeps the dot away after a restart once everything was read', async () => {
    const read = JSON.stringify(ANNOUNCEMENTS.map((a) => a.id))
    const { page, finish } = await openApp({ route: '/traffic', authFile: signedIn, service, storage: storageFor('dark', { read_announcements: read }) })
    await page.waitForFunction(() => window.__fakeHost.names().includes('write_log'))
    await page.waitForLoadState('networkidle')
    assert.equal(await page.locator('[data-testid=unread-dot]').count(), 0)
    assert.deepEqual(await finish(), [])
  })
})
