// The rewards page as built by Vite, in Chromium, on the fake desktop host and a fake service:
// a friend's code applied and refused, the invited friends loaded page by page as the dialog's
// list scrolls. Takes screenshots of the page and the dialog in both themes.
//
// Needs a build in dist/ (npm run test:e2e builds first) and /usr/bin/chromium.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { API, defaultService, shoot, THEMES, useAppBrowser } from './app-page.mjs'

const { openApp } = useAppBrowser()

const NAMES = ['maya', 'lukas', 'sofia', 'kenji', 'amara', 'oliver', 'ines', 'tariq', 'lena', 'noah']
const STATUSES = ['rewarded', 'pending', 'rewarded', 'expired', 'revoked']

function invite(i) {
  const status = STATUSES[i % STATUSES.length]
  return {
    id: i + 1,
    email: `${NAMES[i % NAMES.length]}.${i + 1}@example.com`,
    at: new Date(Date.UTC(2026, 11, 12) - i * 86_400_000).toISOString(),
    status,
    rewardDays: 7,
    capReached: false,
    held: i === 2,
  }
}

const TOTAL = 45
const SUMMARY = {
  referralCode: 'QV7K2M',
  rewardConfig: { referrerRewardDays: 7, refereeRewardDays: 3, maxRewardDays: 90, signupWindowDays: 14, enabled: true },
  stats: { totalRewardDays: 56 },
  balance: { availableSeconds: 0, claimableDays: 7 },
  invitesSummary: { total: TOTAL, rewarded: 9, pending: 9 },
  invites: Array.from({ length: 5 }, (_, i) => invite(i)),
  capReached: false,
  canEnterCode: true,
}

/** The service: the summary, pages of invites, and an accepted code. */
function service(pathname, request) {
  if (pathname === '/user/referrals/stats') return SUMMARY
  if (pathname === '/user/referrals/invites') {
    const query = new URL(request.url()).searchParams
    const offset = Number(query.get('offset'))
    const end = Math.min(TOTAL, offset + Number(query.get('limit')))
    return { items: Array.from({ length: end - offset }, (_, i) => invite(offset + i)), hasMore: end < TOTAL, summary: SUMMARY.invitesSummary }
  }
  if (pathname === '/user/referrals/apply') return { pending: false, refereeRewardDays: 3, refereeEndDate: '2027-04-03T12:00:00Z' }
  return defaultService(pathname)
}

const signedIn = { access_token: 'tok', refresh_token: 'ref' }
const storageFor = (theme = 'dark') => ({
  'terms-accepted': '1',
  app_settings: JSON.stringify({ theme, language: 'en', languageMode: 'manual' }),
})

async function applyCode(page, code) {
  await page.fill('[data-testid=code-input]', code)
  await page.click('[data-testid=apply]')
}

describe('rewards page in Chromium', () => {
  for (const theme of THEMES) {
    it(`shows the page and the invited friends (${theme})`, async () => {
      const { page, finish } = await openApp({ route: '/rewards', authFile: signedIn, service, storage: storageFor(theme) })
      await page.waitForSelector('[data-testid=code-form]')
      await shoot(page, 'rewards', theme)
      await page.evaluate(() => document.querySelector('main').scrollTo(0, 1e6))
      await shoot(page, 'rewards-end', theme)
      await page.click('[data-testid=view-all]')
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=invites-list] [data-testid=invite-row]').length === 20)
      await shoot(page, 'rewards-invites', theme)
      assert.deepEqual(await finish(), [])
    })
  }

  it('lays the page out right to left in Arabic', async () => {
    const storage = { 'terms-accepted': '1', app_settings: JSON.stringify({ theme: 'dark', language: 'ar', languageMode: 'manual' }) }
    const { page, finish } = await openApp({ route: '/rewards', authFile: signedIn, service, storage })
    await page.waitForSelector('[data-testid=code-form]')
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl')
    // The friends' "view all" link sits at the inline end: on the left.
    const heading = await page.locator('[data-testid=friends] h3').boundingBox()
    const viewAll = await page.locator('[data-testid=view-all]').boundingBox()
    assert.ok(viewAll.x < heading.x, `view all at ${viewAll.x}, heading at ${heading.x}`)
    await page.evaluate(() => document.querySelector('main').scrollTo(0, 1e6))
    await shoot(page, 'rewards-rtl', 'dark')
    assert.deepEqual(await finish(), [])
  })

  it('loads the next page of invites as the list is scrolled, until the last', async () => {
    const { page, finish, requests } = await openApp({ route: '/rewards', authFile: signedIn, service, storage: storageFor() })
    await page.click('[data-testid=view-all]')
    const rows = () => page.evaluate(() => document.querySelectorAll('[data-testid=invites-list] [data-testid=invite-row]').length)
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=invites-list] [data-testid=invite-row]').length === 20)
    const list = page.locator('[data-testid=invites-list]')
    await list.hover()
    for (let round = 0; round < 10 && (await rows()) < TOTAL; round++) {
      await page.mouse.wheel(0, 800)
      await page.waitForTimeout(150)
    }
    await page.waitForFunction((total) => document.querySelectorAll('[data-testid=invites-list] [data-testid=invite-row]').length === total, TOTAL)
    assert.equal(requests.filter((r) => r.path === '/user/referrals/invites').length, 3)
    assert.equal(await page.locator('[data-testid=invites-load-more]').count(), 0)
    // Filters reload from the start.
    await page.click('[data-testid=filter-chip][data-filter=pending]')
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=invites-list] [data-testid=invite-row]').length === 20)
    assert.deepEqual(await finish(), [])
  })

  it('applies a valid code and refuses an invalid one with the service\'s reason', async () => {
    const { page, finish, requests } = await openApp({ route: '/rewards', authFile: signedIn, service, storage: storageFor() })
    await page.waitForSelector('[data-testid=code-form]')
    // This service refuses the code "BADCODE".
    await page.context().route(`${API}/user/referrals/apply`, async (route) => {
      const { code } = JSON.parse(route.request().postData())
      if (code !== 'BADCODE') return route.fallback()
      return route.fulfill({ status: 400, json: { success: false, error: { code: 'REFERRAL_INVALID', message: 'invalid' } } })
    })
    await applyCode(page, 'BADCODE')
    await page.waitForSelector('[data-testid=message]')
    assert.equal((await page.textContent('[data-testid=message]')).trim(), 'Invitation code is invalid.')
    await shoot(page, 'rewards-refused', 'dark')

    await applyCode(page, 'friend42')
    await page.waitForSelector('[data-testid=reward-dialog]')
    assert.equal((await page.textContent('[data-testid=reward-dialog] h2')).trim(), 'You got 3 free days')
    assert.equal((await page.textContent('[data-testid=reward-text]')).trim(), 'Your membership now runs until Apr 3, 2027.')
    await shoot(page, 'rewards-reward', 'dark')
    assert.deepEqual(
      requests.filter((r) => r.path === '/user/referrals/apply').map((r) => r.body),
      [{ code: 'friend42' }],
    )
    // The browser itself reports the refusal's status; nothing else may go wrong.
    const problems = await finish()
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), [])
  })
})
