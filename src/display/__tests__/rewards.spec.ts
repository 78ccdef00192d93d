import { beforeEach, describe, expect, it } from 'vitest'
import { applyLocale, t, te } from '@/i18n'
import {
  applyErrorKey,
  avatarLetter,
  canEnterInviteCode,
  filterCounts,
  inviteStatusBadge,
  normalizeReferralSummary,
  referralFigures,
  rewardDialogData,
  shareLink,
  type ReferralSummary,
} from '../rewards'

/** A summary of a service with time rewards, changed by `patch` (config and stats merged). */
function raw(patch: Record<string, unknown> = {}): Record<string, unknown> {
  const { rewardConfig, stats, ...rest } = patch
  return {
    referralCode: 'ADA42',
    rewardConfig: {
      referrerRewardDays: 7,
      refereeRewardDays: 3,
      maxRewardDays: 90,
      signupWindowDays: 14,
      enabled: true,
      ...(rewardConfig as object),
    },
    stats: { totalRewardDays: 21, ...(stats as object) },
    balance: { availableSeconds: 0, claimableDays: 0 },
    capReached: false,
    ...rest,
  }
}

const summary = (patch: Record<string, unknown> = {}): ReferralSummary => normalizeReferralSummary(raw(patch))

beforeEach(() => applyLocale('en'))

describe('normalizeReferralSummary', () => {
  it.each([
    ['a summary that is not an object', null, 'Invalid referral summary'],
    ['no rewardConfig', { ...raw(), rewardConfig: undefined }, 'Invalid referral summary'],
    ['no stats', { ...raw(), stats: null }, 'Invalid referral summary'],
    ['referrerRewardDays -1', raw({ rewardConfig: { referrerRewardDays: -1 } }), 'Invalid referral summary'],
    ['referrerRewardDays 1.5', raw({ rewardConfig: { referrerRewardDays: 1.5 } }), 'Invalid referral summary'],
    ['refereeRewardDays as text', raw({ rewardConfig: { refereeRewardDays: '3' } }), 'Invalid referral summary'],
    ['totalRewardDays missing', raw({ stats: { totalRewardDays: undefined } }), 'Invalid referral summary'],
    ['totalRewardDays beyond a safe integer', raw({ stats: { totalRewardDays: 2 ** 53 } }), 'Invalid referral summary'],
    ['referralCode a number', raw({ referralCode: 12345 }), 'Invalid referral summary'],
    ['maxRewardDays -5', raw({ rewardConfig: { maxRewardDays: -5 } }), 'Invalid reward settings'],
    ['signupWindowDays as text', raw({ rewardConfig: { signupWindowDays: '14' } }), 'Invalid reward settings'],
    ['enabled "yes"', raw({ rewardConfig: { enabled: 'yes' } }), 'Invalid reward switch'],
    ['balance without claimableDays', raw({ balance: { availableSeconds: 3600 } }), 'Invalid reward balance'],
    ['balance with negative seconds', raw({ balance: { availableSeconds: -1, claimableDays: 0 } }), 'Invalid reward balance'],
    ['balance that is a number', raw({ balance: 7 }), 'Invalid reward balance'],
    // The checks run in order: the first problem names the failure.
    ['bad settings and a bad switch', raw({ rewardConfig: { maxRewardDays: 'x', enabled: 'yes' } }), 'Invalid reward settings'],
    ['a bad switch and a bad balance', raw({ rewardConfig: { enabled: 1 }, balance: {} }), 'Invalid reward switch'],
  ])('refuses %s', (_name, data, message) => {
    expect(() => normalizeReferralSummary(data)).toThrow(new Error(message))
  })

  it.each([
    ['everything present', raw(), true],
    ['no balance', { ...raw(), balance: undefined }, false],
    ['no switch', raw({ rewardConfig: { enabled: undefined } }), false],
    ['rewards switched off', raw({ rewardConfig: { enabled: false } }), true],
    ['no cap', raw({ rewardConfig: { maxRewardDays: null } }), false],
    ['no sign-up window', raw({ rewardConfig: { signupWindowDays: undefined } }), false],
  ])('with %s supports time rewards: %s', (_name, data, supported) => {
    const result = normalizeReferralSummary(data)
    expect(result.supportsTimeRewards).toBe(supported)
    expect(result.referralCode).toBe('ADA42')
  })

  it('accepts a null code', () => {
    expect(normalizeReferralSummary(raw({ referralCode: null })).referralCode).toBeNull()
  })
})

describe('canEnterInviteCode', () => {
  it.each([
    ['rewards on', raw(), true],
    ['canEnterCode true', raw({ canEnterCode: true }), true],
    ['canEnterCode false', raw({ canEnterCode: false }), false],
    ['rewards off', raw({ rewardConfig: { enabled: false } }), false],
    ['no time rewards (no balance)', { ...raw(), balance: undefined }, false],
  ])('%s: %s', (_name, data, allowed) => {
    expect(canEnterInviteCode(normalizeReferralSummary(data))).toBe(allowed)
  })

  it('is false without a summary', () => {
    expect(canEnterInviteCode(null)).toBe(false)
  })
})

describe('figures', () => {
  it('takes the invite totals from invitesSummary, else counts the preview', () => {
    const invites = [{ status: 'rewarded' }, { status: 'pending' }, { status: 'rewarded' }, 'junk']
    expect(referralFigures(summary({ invites }))).toMatchObject({ invited: 3, rewarded: 2, totalRewardDays: 21, maxRewardDays: 90 })
    expect(referralFigures(summary({ invites, invitesSummary: { total: 10_000, rewarded: 9_000, pending: 3 } }))).toMatchObject({
      invited: 10_000,
      rewarded: 9_000,
    })
    expect(referralFigures(summary({ invites, invitesSummary: { total: '5', rewarded: -1 } }))).toMatchObject({ invited: 3, rewarded: 2 })
  })

  it.each([
    [21, 90, 100 * (21 / 90)],
    [90, 90, 100],
    [120, 90, 100],
    [5, 0, 0],
  ])('%s of %s days fill %s %% of the bar', (earned, cap, progress) => {
    expect(referralFigures(summary({ stats: { totalRewardDays: earned }, rewardConfig: { maxRewardDays: cap } })).progress).toBeCloseTo(progress)
  })
})

describe('inviteStatusBadge', () => {
  it.each([
    ['rewarded, 7 days', { status: 'rewarded', rewardDays: 7 }, 'invitation.list.statusRewarded', { days: 7 }, 'success', '+7 days'],
    ['rewarded and held', { status: 'rewarded', rewardDays: 7, held: true }, 'invitation.list.statusRewarded', { days: 7 }, 'held', '+7 days'],
    ['rewarded at the cap', { status: 'rewarded', rewardDays: 7, capReached: true }, 'invitation.list.capReached', {}, 'muted', 'Limit reached'],
    ['rewarded with 0 days', { status: 'rewarded', rewardDays: 0 }, 'invitation.list.capReached', {}, 'muted', 'Limit reached'],
    ['rewarded with days as text', { status: 'rewarded', rewardDays: '7' }, 'invitation.list.capReached', {}, 'muted', 'Limit reached'],
    ['pending', { status: 'pending' }, 'invitation.list.filterPending', {}, 'info', 'Waiting'],
    ['revoked', { status: 'revoked' }, 'invitation.list.statusRevoked', {}, 'muted', 'Reward revoked'],
    ['expired', { status: 'expired' }, 'invitation.list.statusExpired', {}, 'muted', 'Not completed'],
    ['no status', {}, 'invitation.list.statusExpired', {}, 'muted', 'Not completed'],
  ])('%s', (_name, invite, key, params, tone, text) => {
    const badge = inviteStatusBadge(invite)
    expect(badge).toEqual({ key, params, tone })
    expect(t(badge.key, badge.params)).toBe(text)
  })

  it.each([
    ['ada@example.com', 'A'],
    ['  émile@example.com', 'É'],
    ['😀x@example.com', '😀'],
    ['', '?'],
    [undefined, '?'],
  ])('the avatar of %s is %s', (email, letter) => {
    expect(avatarLetter(email)).toBe(letter)
  })
})

describe('rewardDialogData', () => {
  it.each([
    ['no answer', null, null],
    ['a pending reward', { pending: true, refereeRewardDays: 7 }, null],
    ['no days', { refereeRewardDays: 0 }, null],
    ['days as text', { refereeRewardDays: '7' }, null],
    ['7 days, held', { refereeRewardDays: 7, refereeHeld: true }, { days: 7, endDate: null, held: true }],
    [
      '3 days until a date',
      { pending: false, refereeRewardDays: 3, refereeEndDate: '2026-04-01T00:00:00Z', refereeHeld: 'yes' },
      { days: 3, endDate: '2026-04-01T00:00:00Z', held: false },
    ],
  ])('%s', (_name, answer, dialog) => {
    expect(rewardDialogData(answer)).toEqual(dialog)
  })
})

describe('filter counts', () => {
  it.each([
    ['total 7, rewarded 3, pending 5 gives 0 for other', { total: 7, rewarded: 3, pending: 5 }, null, { all: 7, rewarded: 3, pending: 5, other: 0 }],
    ['the pager summary wins', { total: 10, rewarded: 4, pending: 1 }, { total: 99 }, { all: 10, rewarded: 4, pending: 1, other: 5 }],
    ['else the page summary', null, { total: 4, rewarded: 1, pending: 1 }, { all: 4, rewarded: 1, pending: 1, other: 2 }],
    ['unusable figures count 0', { total: '9', rewarded: -2 }, null, { all: 0, rewarded: 0, pending: 0, other: 0 }],
    ['no summary, no counts', null, undefined, null],
  ])('%s', (_name, pager, page, counts) => {
    expect(filterCounts(pager, page)).toEqual(counts)
  })
})

describe('share link', () => {
  it.each([
    ['ADA42', 'https://quorvane.com/i/ADA42'],
    ['ADA 42', 'https://quorvane.com/i/ADA%2042'],
    ['A/B?c#d', 'https://quorvane.com/i/A%2FB%3Fc%23d'],
  ])('for %s is %s', (code, link) => {
    expect(shareLink(code, 'https://quorvane.com/')).toBe(link)
  })
})

describe('refusals of an entered code', () => {
  const TEXTS: Record<string, string> = {
    REFERRAL_INVALID: 'Invitation code is invalid.',
    REFERRAL_SELF: 'You cannot use your own code.',
    REFERRAL_DISABLED: 'Invitation rewards are currently unavailable.',
    REFERRAL_ACCOUNT: 'Both accounts must be active with verified email addresses.',
    REFERRAL_TOO_LATE: 'The new-account invitation period has ended.',
    REFERRAL_ALREADY_BOUND: 'This account already has a different inviter.',
    REFERRAL_ALREADY_CLAIMED: 'This account has already received an invitation reward.',
    REFERRAL_DEVICE_USED: 'This device has already participated or belongs to the inviter.',
    REFERRAL_IP_LIMIT: 'Too many rewards on this network today. Try again later.',
    REFERRAL_CAP_REACHED:
      'The inviter has insufficient room under the lifetime limit. Neither account received a reward; your eligibility has not been used.',
    REFERRAL_MEMBERSHIP_ACTIVE: 'Your reward days are saved and will start automatically when your subscription ends.',
    REFERRAL_NO_CREDIT: 'At least one full reward day is required.',
    REFERRAL_UNAVAILABLE: 'The trial plan is unavailable. Your balance is saved.',
    RATE_LIMITED: 'Too many attempts. Please try again later.',
    REFERRAL_RECIPROCAL: "You can't use the code of a friend who joined with yours.",
  }

  it.each(Object.entries(TEXTS))('%s reads "%s"', (code, text) => {
    expect(t(applyErrorKey(code, (key) => te(key)))).toBe(text)
  })

  it.each([['REFERRAL_SOMETHING_NEW'], ['HTTP_ERROR'], [''], [undefined], ['errors'], ['REFERRAL_INVALID.extra']])(
    'an unknown code %j reads the general failure',
    (code) => {
      expect(t(applyErrorKey(code, (key) => te(key)))).toBe('Unable to complete this request. Please try again.')
    },
  )

  it('looks the code up in the current language only', async () => {
    expect(await applyLocale('de')).toBe(true)
    expect(applyErrorKey('REFERRAL_SELF', (key) => te(key))).toBe('invitation.errors.REFERRAL_SELF')
    expect(applyErrorKey('REFERRAL_SELF', () => false)).toBe('invitation.failed')
  })
})
