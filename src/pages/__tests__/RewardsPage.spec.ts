import { flushPromises } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { PRODUCT_WEBSITE } from '@/constants/product'
import { ok, type ServiceAnswer, type ServiceRequest } from '@/test-support/fake-service'
import { $, $$, click, textOf, type, usePageWorld } from '@/test-support/page-world'

const world = usePageWorld(() => Promise.all([import('@/pages/RewardsPage.vue'), import('@/stores/servers')]))

const invite = (i: number, status = 'rewarded', extra: Record<string, unknown> = {}) => ({
  id: i,
  email: `friend${i}@example.com`,
  at: '2026-03-07T10:00:00Z',
  status,
  rewardDays: 7,
  capReached: false,
  held: false,
  ...extra,
})

/** The summary data of an account with time rewards, changed by `patch`. */
function summaryData(patch: Record<string, unknown> = {}) {
  return {
    referralCode: 'ADA 42',
    rewardConfig: { referrerRewardDays: 7, refereeRewardDays: 3, maxRewardDays: 90, signupWindowDays: 14, enabled: true },
    stats: { totalRewardDays: 21 },
    balance: { availableSeconds: 0, claimableDays: 0 },
    invitesSummary: { total: 8, rewarded: 3, pending: 5 },
    invites: [invite(1), invite(2, 'pending'), invite(3, 'rewarded', { held: true }), invite(4, 'revoked'), invite(5, 'expired'), invite(6)],
    capReached: false,
    canEnterCode: true,
    ...patch,
  }
}

const refusal = (code: string, status = 400): ServiceAnswer => ({ status, body: { success: false, error: { code, message: code } } })

/** The service's referral routes over a summary and `total` invites; records what was asked. */
function referrals(summary: unknown = summaryData(), total = 8) {
  const pages: ServiceRequest[] = []
  world.service
    .on('GET /user/referrals/stats', () => ok(summary))
    .on('GET /user/referrals/invites', (request) => {
      pages.push(request)
      const query = new URL(request.url).searchParams
      const offset = Number(query.get('offset'))
      const end = Math.min(total, offset + Number(query.get('limit')))
      const items = Array.from({ length: Math.max(0, end - offset) }, (_, i) => invite(offset + i, query.get('status') === 'pending' ? 'pending' : 'rewarded'))
      return ok({ items, hasMore: end < total, summary: { total, rewarded: total - 1, pending: 1 } })
    })
    .on('GET /client/geoip', ok({ country_code: 'US' }))
    .on('GET /client/config', ok({ nodes: [] }))
  return pages
}

const statsCalls = () => world.service.requests.filter((r) => r.path === '/user/referrals/stats').length
const configCalls = () => world.service.requests.filter((r) => r.path === '/client/config').length
const message = () => textOf($('[data-testid=message]'))

async function applyCode(code: string) {
  await type('[data-testid=code-input]', code)
  $<HTMLFormElement>('[data-testid=code-form]')!.dispatchEvent(new Event('submit', { cancelable: true }))
  await flushPromises()
}

describe('rewards page', () => {
  it('shows the rules, the code, the progress and a preview of five friends', async () => {
    referrals(summaryData({ capReached: true, balance: { availableSeconds: 0, claimableDays: 4 }, stats: { totalRewardDays: 90 } }))
    await world.open('/rewards')
    expect(textOf($('h1'))).toBe('Rewards & redemption')
    expect(textOf($('[data-testid=rules]'))).toBe('You receive 7 days and your friend receives 3 days.')
    expect(textOf($('[data-testid=referral-code]'))).toBe('ADA 42')
    expect(textOf($('[data-testid=figure-invited]'))).toBe('8')
    expect(textOf($('[data-testid=figure-rewarded]'))).toBe('3')
    expect(textOf($('[data-testid=figure-days]'))).toBe('90/90')
    expect($('[data-testid=progress-bar]')!.style.width).toBe('100%')
    expect($('[data-testid=progress-bar]')!.className).toContain('bg-tx-success')
    expect(textOf($('[data-testid=cap-banner]'))).toBe("You've reached the 90-day reward limit. Friends who join with your code still get 3 days.")
    expect(textOf($('[data-testid=held]'))).toBe('4 reward days are waiting and will start when your subscription ends.')

    const rows = $$('[data-testid=friends] [data-testid=invite-row]')
    expect(rows.map((r) => textOf(r.querySelector('[data-testid=invite-email]')))).toEqual([1, 2, 3, 4, 5].map((i) => `friend${i}@example.com`))
    expect(rows.map((r) => textOf(r.querySelector('[data-testid=invite-badge]')))).toEqual([
      '+7 days',
      'Waiting',
      '+7 days',
      'Reward revoked',
      'Not completed',
    ])
    expect(rows[2]!.querySelector('[data-testid=invite-badge]')!.textContent).toContain('schedule')
    expect(textOf(rows[0])).toContain('Mar 7, 2026')
    expect(textOf(rows[0]!.firstElementChild)).toBe('F')
    expect(textOf($('[data-testid=view-all]'))).toBe('View all (8)')
    expect($('[data-testid=refresh-failed]')).toBeNull()
  })

  it('without a balance shows the earned days only: no form, no friends', async () => {
    const data = summaryData()
    delete (data as Record<string, unknown>).balance
    referrals(data)
    await world.open('/rewards')
    expect(textOf($('[data-testid=earned-legacy]'))).toBe("You've earned 21 reward days")
    expect($('[data-testid=rules]')).toBeNull()
    expect($('[data-testid=code-form]')).toBeNull()
    expect($('[data-testid=friends]')).toBeNull()
    expect($('[data-testid=progress]')).toBeNull()
  })

  it.each([
    ['rewards switched off', { rewardConfig: { ...summaryData().rewardConfig, enabled: false } }, 'Invitation rewards are paused for now.'],
  ])('with %s says so and offers no form', async (_name, patch, rules) => {
    referrals(summaryData(patch))
    await world.open('/rewards')
    expect(textOf($('[data-testid=rules]'))).toBe(rules)
    expect($('[data-testid=code-form]')).toBeNull()
    expect($('[data-testid=progress]')).toBeNull()
  })

  it.each([
    ['the inviter when present', { canEnterCode: false, invitedBy: invite(99, 'pending'), enterCodeBlocked: 'TOO_LATE' }, 'invited-by', 'Invited byFfriend99@example.com'],
    ['the window when it has passed', { canEnterCode: false, enterCodeBlocked: 'TOO_LATE' }, 'code-blocked', 'Invitation codes can only be entered within 14 days of signing up.'],
    ['a used code', { canEnterCode: false, enterCodeBlocked: 'ALREADY_USED' }, 'code-blocked', "You've already used an invitation code."],
  ])('hides the form when no code may be entered and shows %s', async (_name, patch, testid, text) => {
    referrals(summaryData(patch))
    await world.open('/rewards')
    expect($('[data-testid=code-form]')).toBeNull()
    expect(textOf($(`[data-testid=${testid}]`))).toContain(text)
  })

  it.each([
    ['a summary that fails its checks', ok(summaryData({ rewardConfig: { referrerRewardDays: -1 } }))],
    ['a refused summary', refusal('INTERNAL_ERROR', 500)],
    ['an answer without data', ok(null)],
  ])('after %s shows only the title, the redemption and the heading', async (_name, answer) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    world.service.on('GET /user/referrals/stats', answer)
    await world.open('/rewards')
    expect($('[data-testid=redeem]')).not.toBeNull()
    expect(textOf($('header h2'))).toBe('Invite friends')
    expect($('[data-testid=invite-card]')).toBeNull()
    expect($('[data-testid=refresh-failed]')).toBeNull()
    expect($('[data-testid=refresh]')!.hasAttribute('disabled')).toBe(false)
  })

  it('copies the share link and the code, and says when the clipboard refuses', async () => {
    referrals()
    const writeText = vi.fn(async () => {})
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } })
    await world.open('/rewards')
    await click($('[data-testid=copy-link]'))
    expect(writeText).toHaveBeenLastCalledWith(`${PRODUCT_WEBSITE}/i/ADA%2042`)
    expect(message()).toBe('Copied.')
    await click($('[data-testid=copy-code]'))
    expect(writeText).toHaveBeenLastCalledWith('ADA 42')

    writeText.mockRejectedValue(new Error('denied'))
    document.execCommand = vi.fn(() => false)
    await click($('[data-testid=copy-code]'))
    expect(message()).toBe('Unable to complete this request. Please try again.')
  })

  it('applies a code as typed (trimmed), shows the reward and loads the summary with the membership again', async () => {
    referrals()
    world.service.on('POST /user/referrals/apply', ok({ pending: false, refereeRewardDays: 7, refereeEndDate: '2026-06-30T12:00:00Z' }))
    await world.open('/rewards')
    expect($<HTMLInputElement>('[data-testid=code-input]')!.maxLength).toBe(20)
    await applyCode('  bob7x ')
    expect(world.service.requests.find((r) => r.path === '/user/referrals/apply')!.body).toEqual({ code: 'bob7x' })
    expect(textOf($('[data-testid=reward-dialog] h2'))).toBe('You got 7 free days')
    expect(textOf($('[data-testid=reward-text]'))).toBe('Your membership now runs until Jun 30, 2026.')
    expect($('[data-testid=message]')).toBeNull()
    expect($<HTMLInputElement>('[data-testid=code-input]')!.value).toBe('')
    expect(statsCalls()).toBe(2)
    expect(configCalls()).toBe(1)
    await click([...document.querySelectorAll('button')].find((b) => textOf(b) === 'Got It'))
    expect($('[data-testid=reward-dialog]')).toBeNull()
  })

  it('tells a held reward in its dialog', async () => {
    referrals()
    world.service.on('POST /user/referrals/apply', ok({ refereeRewardDays: 7, refereeHeld: true }))
    await world.open('/rewards')
    await applyCode('BOB7X')
    expect(textOf($('[data-testid=reward-dialog] h2'))).toBe('You got 7 free days')
    expect(textOf($('[data-testid=reward-text]'))).toBe(
      'Your reward days are saved and will start automatically when your subscription ends.',
    )
  })

  it.each([
    ['a pending reward', { pending: true, refereeRewardDays: 7 }, 'Code saved. Your reward days will be added when you first sign in on the Quorvane app.', 0],
    ['an answer without days', { pending: false }, 'Reward days added to your account.', 1],
  ])('after %s shows the message and no dialog', async (_name, answer, text, refreshes) => {
    referrals()
    world.service.on('POST /user/referrals/apply', ok(answer))
    await world.open('/rewards')
    await applyCode('BOB7X')
    expect($('[data-testid=reward-dialog]')).toBeNull()
    expect(message()).toBe(text)
    expect(configCalls()).toBe(refreshes)
  })

  it.each([
    ['REFERRAL_INVALID', 'Invitation code is invalid.'],
    ['REFERRAL_SELF', 'You cannot use your own code.'],
    ['RATE_LIMITED', 'Too many attempts. Please try again later.'],
    ['SOMETHING_ELSE', 'Unable to complete this request. Please try again.'],
  ])('refused with %s says "%s" and keeps the summary; typing clears it', async (code, text) => {
    referrals()
    world.service.on('POST /user/referrals/apply', refusal(code))
    await world.open('/rewards')
    await applyCode('NOPE')
    expect(message()).toBe(text)
    expect(textOf($('[data-testid=referral-code]'))).toBe('ADA 42')
    expect(statsCalls()).toBe(1)
    await type('[data-testid=code-input]', 'NOPE2')
    expect($('[data-testid=message]')).toBeNull()
  })

  it('sends nothing for a blank code and nothing twice while busy', async () => {
    referrals()
    let release!: () => void
    world.service.on('POST /user/referrals/apply', { ...ok({ pending: true }), after: new Promise<void>((r) => (release = r)) })
    await world.open('/rewards')
    await applyCode('   ')
    expect($<HTMLButtonElement>('[data-testid=apply]')!.disabled).toBe(true)
    await applyCode('BOB7X')
    expect($<HTMLButtonElement>('[data-testid=apply]')!.disabled).toBe(true)
    expect($<HTMLButtonElement>('[data-testid=refresh]')!.disabled).toBe(true)
    $<HTMLFormElement>('[data-testid=code-form]')!.dispatchEvent(new Event('submit', { cancelable: true }))
    await click($('[data-testid=refresh]'))
    release()
    await flushPromises()
    expect(world.service.requests.filter((r) => r.path === '/user/referrals/apply')).toHaveLength(1)
    expect(statsCalls()).toBe(2)
  })

  it('keeps asking for the membership until it refreshes, and says so meanwhile', async () => {
    referrals()
    world.service.on('POST /user/referrals/apply', ok({ refereeRewardDays: 3 }))
    world.service.on('GET /client/config', { status: 503, body: '' })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await world.open('/rewards')
    await applyCode('BOB7X')
    expect(textOf($('[data-testid=refresh-failed]'))).toBe(
      'Some details could not be refreshed. Refresh to sync your balance and membership; your successful action will not be repeated.',
    )
    const before = configCalls()
    await click($('[data-testid=refresh]'))
    expect(configCalls()).toBe(before + 1)
    expect($('[data-testid=refresh-failed]')).not.toBeNull()

    world.service.on('GET /client/config', ok({ nodes: [] }))
    await click($('[data-testid=refresh]'))
    expect($('[data-testid=refresh-failed]')).toBeNull()
    const settled = configCalls()
    await click($('[data-testid=refresh]'))
    expect(configCalls()).toBe(settled)
    expect(world.service.requests.filter((r) => r.path === '/user/referrals/apply')).toHaveLength(1)
  })

  it('opens the website\'s redemption signed in; a failure says so', async () => {
    referrals()
    world.service.on('POST /auth/web-login-token', ok({ url: 'https://svc.example/wl?t=2' }))
    await world.open('/rewards')
    await click($('[data-testid=redeem-button]'))
    expect(world.service.requests.find((r) => r.path === '/auth/web-login-token')!.body).toEqual({
      redirect_path: '/dashboard/rewards?tab=redeem',
    })
    expect(world.host.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://svc.example/wl?t=2' }])

    vi.spyOn(console, 'error').mockImplementation(() => {})
    world.service.on('POST /auth/web-login-token', { status: 200, body: { success: true, data: {} } })
    await click($('[data-testid=redeem-button]'))
    expect(message()).toBe('Failed to generate login link')
    expect(world.host.argsOf('plugin:opener|open_url')).toHaveLength(1)
  })

  it('opens the redemption from an answer that does not say it succeeded', async () => {
    referrals()
    world.service.on('POST /auth/web-login-token', { status: 200, body: { data: { url: 'https://svc.example/wl?t=3' } } })
    await world.open('/rewards')
    await click($('[data-testid=redeem-button]'))
    expect(world.host.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://svc.example/wl?t=3' }])
    expect(message()).toBe('')
  })
})

describe('invited friends dialog', () => {
  /** Scrolls the dialog's list to `top` of a list `height` high showing 340 px. */
  async function scrollList(top: number, height: number) {
    const list = $('[data-testid=invites-list]')!
    Object.defineProperty(list, 'scrollHeight', { configurable: true, value: height })
    Object.defineProperty(list, 'clientHeight', { configurable: true, value: 340 })
    list.scrollTop = top
    list.dispatchEvent(new Event('scroll'))
    await flushPromises()
  }

  const offsets = (pages: ServiceRequest[]) => pages.map((p) => new URL(p.url).searchParams.get('offset'))

  it('loads page by page as the list nears its end, and stops after the last page', async () => {
    const pages = referrals(summaryData({ invitesSummary: { total: 45, rewarded: 40, pending: 1 } }), 45)
    await world.open('/rewards')
    await click($('[data-testid=view-all]'))
    expect(pages.map((p) => Object.fromEntries(new URL(p.url).searchParams))).toEqual([{ status: 'all', offset: '0', limit: '20' }])
    expect($$('[data-testid=invites-list] [data-testid=invite-row]')).toHaveLength(20)
    expect($('[data-testid=invites-load-more]')).not.toBeNull()
    expect($$('[data-testid=filter-chip]').map(textOf)).toEqual(['All 45', 'Rewarded 44', 'Waiting 1', 'Not completed 0'])

    await scrollList(500, 1000) // 500 + 340 = 840, not past 1000 - 120
    expect(offsets(pages)).toEqual(['0'])
    await scrollList(541, 1000)
    expect(offsets(pages)).toEqual(['0', '20'])
    await scrollList(1600, 2000)
    expect(offsets(pages)).toEqual(['0', '20', '40'])
    expect($$('[data-testid=invites-list] [data-testid=invite-row]')).toHaveLength(45)
    expect($('[data-testid=invites-load-more]')).toBeNull()
    await scrollList(2500, 2800)
    expect(offsets(pages)).toEqual(['0', '20', '40'])
  })

  it('reloads with a chip\'s filter and says when a filter has nobody', async () => {
    const pages = referrals(summaryData(), 3)
    await world.open('/rewards')
    await click($('[data-testid=view-all]'))
    expect($$('[data-testid=invites-list] [data-testid=invite-row]')).toHaveLength(3)
    expect($('[data-testid=invites-load-more]')).toBeNull()
    world.service.on('GET /user/referrals/invites', ok({ items: [], hasMore: false, summary: { total: 0 } }))
    await click($$('[data-testid=filter-chip]').find((c) => c.dataset.filter === 'other'))
    expect(textOf($('[data-testid=invites-empty]'))).toBe('Nothing here yet')
    await click($$('[data-testid=filter-chip]').find((c) => c.dataset.filter === 'all'))
    expect(textOf($('[data-testid=invites-empty]'))).toBe('No invited friends yet. Share your code to get started!')
    expect(offsets(pages)).toEqual(['0'])
  })

  it('offers a retry after a failed page and keeps what was loaded', async () => {
    referrals(summaryData(), 30)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await world.open('/rewards')
    await click($('[data-testid=view-all]'))
    world.service.on('GET /user/referrals/invites', { networkError: true })
    await click($('[data-testid=invites-load-more]'))
    expect(textOf($('[data-testid=invites-retry]'))).toBe('Retry')
    expect($$('[data-testid=invites-list] [data-testid=invite-row]')).toHaveLength(20)
    referrals(summaryData(), 30)
    await click($('[data-testid=invites-retry]'))
    expect($$('[data-testid=invites-list] [data-testid=invite-row]')).toHaveLength(30)
  })

  it('shows a summary of 10,000 invites and closes with the button', async () => {
    referrals(summaryData({ invitesSummary: { total: 10_000, rewarded: 9_990, pending: 4 } }), 10_000)
    await world.open('/rewards')
    expect(textOf($('[data-testid=figure-invited]'))).toBe('10000')
    expect(textOf($('[data-testid=view-all]'))).toBe('View all (10000)')
    await click($('[data-testid=view-all]'))
    expect($$('[data-testid=filter-count]').map(textOf)).toEqual(['10000', '9999', '1', '0'])
    await click($('[data-testid=invites-close]'))
    expect($('[data-testid=invites-dialog]')).toBeNull()
  })
})
