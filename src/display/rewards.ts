/**
 * The rewards page's reading of the service's referral answers: the summary's checks, what the
 * page may offer, the invite badges, the reward dialog and the filter counts. The service
 * decides every reward; nothing here computes one.
 */
import { PRODUCT_WEBSITE } from '@/constants/product'
import type { HasKey } from '@/i18n'
import { isPlainObject } from '@/utils/plain-object'

/** A safe integer not below 0. */
export function isCount(value: unknown): value is number {
  return Number.isSafeInteger(value) && (value as number) >= 0
}

const absent = (value: unknown): boolean => value === undefined || value === null

export interface RewardConfig {
  referrerRewardDays: number
  refereeRewardDays: number
  maxRewardDays?: number
  signupWindowDays?: number
  enabled?: boolean
  [key: string]: unknown
}

export interface InviteRecord {
  id?: unknown
  email?: unknown
  at?: unknown
  status?: unknown
  rewardDays?: unknown
  capReached?: unknown
  held?: unknown
  [key: string]: unknown
}

export interface InvitesSummary {
  total?: unknown
  rewarded?: unknown
  pending?: unknown
}

export interface ReferralSummary {
  referralCode?: string | null
  rewardConfig: RewardConfig
  stats: { totalRewardDays: number; [key: string]: unknown }
  balance?: { availableSeconds: number; claimableDays: number; [key: string]: unknown }
  invitesSummary?: InvitesSummary
  invites?: unknown
  capReached?: unknown
  canEnterCode?: unknown
  invitedBy?: unknown
  enterCodeBlocked?: unknown
  supportsTimeRewards: boolean
  [key: string]: unknown
}

/** Checks the summary in a fixed order and throws the first problem's message. */
export function normalizeReferralSummary(data: unknown): ReferralSummary {
  const config = isPlainObject(data) ? data.rewardConfig : undefined
  const stats = isPlainObject(data) ? data.stats : undefined
  if (
    !isPlainObject(data) ||
    !isPlainObject(config) ||
    !isPlainObject(stats) ||
    !isCount(config.referrerRewardDays) ||
    !isCount(config.refereeRewardDays) ||
    !isCount(stats.totalRewardDays) ||
    (!absent(data.referralCode) && typeof data.referralCode !== 'string')
  ) {
    throw new Error('Invalid referral summary')
  }
  if ((!absent(config.maxRewardDays) && !isCount(config.maxRewardDays)) || (!absent(config.signupWindowDays) && !isCount(config.signupWindowDays))) {
    throw new Error('Invalid reward settings')
  }
  if (!absent(config.enabled) && typeof config.enabled !== 'boolean') throw new Error('Invalid reward switch')
  const balance = data.balance
  if (!absent(balance) && (!isPlainObject(balance) || !isCount(balance.availableSeconds) || !isCount(balance.claimableDays))) {
    throw new Error('Invalid reward balance')
  }
  const supportsTimeRewards =
    typeof config.enabled === 'boolean' && isCount(config.maxRewardDays) && isCount(config.signupWindowDays) && !absent(balance)
  return { ...data, supportsTimeRewards } as ReferralSummary
}

export function canEnterInviteCode(summary: ReferralSummary | null): boolean {
  return Boolean(summary?.supportsTimeRewards && summary.rewardConfig.enabled === true && summary.canEnterCode !== false)
}

/** The latest invites the summary carries (records only). */
export function summaryInvites(summary: ReferralSummary): InviteRecord[] {
  return Array.isArray(summary.invites) ? summary.invites.filter(isPlainObject) : []
}

const countOr = (value: unknown, fallback: number): number => (isCount(value) ? value : fallback)

export interface ReferralFigures {
  invited: number
  rewarded: number
  totalRewardDays: number
  maxRewardDays: number
  /** Days earned as a share of the cap, 0 to 100. */
  progress: number
}

/** The three figures and the progress of the inviter's reward days. */
export function referralFigures(summary: ReferralSummary): ReferralFigures {
  const invites = summaryInvites(summary)
  const totals = isPlainObject(summary.invitesSummary) ? summary.invitesSummary : {}
  const max = countOr(summary.rewardConfig.maxRewardDays, 0)
  const earned = summary.stats.totalRewardDays
  return {
    invited: invitedTotal(summary),
    rewarded: countOr(totals.rewarded, invites.filter((invite) => invite.status === 'rewarded').length),
    totalRewardDays: earned,
    maxRewardDays: max,
    progress: max > 0 ? Math.min(100, (earned / max) * 100) : 0,
  }
}

/** `invitesSummary.total`, else the number of invites the summary carries. */
export function invitedTotal(summary: ReferralSummary): number {
  const totals = isPlainObject(summary.invitesSummary) ? summary.invitesSummary : {}
  return countOr(totals.total, summaryInvites(summary).length)
}

export type BadgeTone = 'success' | 'held' | 'info' | 'muted'

export interface InviteBadge {
  key: string
  params: Record<string, unknown>
  tone: BadgeTone
}

export function inviteStatusBadge(invite: InviteRecord): InviteBadge {
  const days = typeof invite.rewardDays === 'number' ? invite.rewardDays : 0
  switch (invite.status) {
    case 'rewarded':
      if (invite.capReached === true || !(days > 0)) return { key: 'invitation.list.capReached', params: {}, tone: 'muted' }
      return { key: 'invitation.list.statusRewarded', params: { days }, tone: invite.held === true ? 'held' : 'success' }
    case 'pending':
      return { key: 'invitation.list.filterPending', params: {}, tone: 'info' }
    case 'revoked':
      return { key: 'invitation.list.statusRevoked', params: {}, tone: 'muted' }
    default:
      return { key: 'invitation.list.statusExpired', params: {}, tone: 'muted' }
  }
}

/** The avatar letter: the e-mail's first character, upper-cased. */
export function avatarLetter(email: unknown): string {
  const first = typeof email === 'string' ? Array.from(email.trim())[0] : undefined
  return first ? first.toUpperCase() : '?'
}

/** The data of POST `/user/referrals/apply`. */
export interface ApplyAnswer {
  pending?: unknown
  refereeRewardDays?: unknown
  refereeEndDate?: unknown
  refereeHeld?: unknown
}

export interface RewardDialogData {
  days: number
  endDate: string | null
  held: boolean
}

/** The reward dialog for an applied code; none while the reward waits or when it gave no days. */
export function rewardDialogData(answer: ApplyAnswer | null | undefined): RewardDialogData | null {
  if (!isPlainObject(answer) || answer.pending === true) return null
  const days = answer.refereeRewardDays
  if (typeof days !== 'number' || !(days > 0)) return null
  return {
    days,
    endDate: typeof answer.refereeEndDate === 'string' && answer.refereeEndDate ? answer.refereeEndDate : null,
    held: answer.refereeHeld === true,
  }
}

export type InviteFilter = 'all' | 'rewarded' | 'pending' | 'other'

export const INVITE_FILTERS: readonly { filter: InviteFilter; labelKey: string }[] = [
  { filter: 'all', labelKey: 'invitation.list.filterAll' },
  { filter: 'rewarded', labelKey: 'invitation.list.rewarded' },
  { filter: 'pending', labelKey: 'invitation.list.filterPending' },
  { filter: 'other', labelKey: 'invitation.list.filterOther' },
]

/** The count beside each filter chip, from the pager's summary, else the page summary's. */
export function filterCounts(
  pagerSummary: InvitesSummary | null | undefined,
  pageSummary: InvitesSummary | null | undefined,
): Record<InviteFilter, number> | null {
  const source = isPlainObject(pagerSummary) ? pagerSummary : isPlainObject(pageSummary) ? pageSummary : null
  if (!source) return null
  const total = countOr(source.total, 0)
  const rewarded = countOr(source.rewarded, 0)
  const pending = countOr(source.pending, 0)
  return { all: total, rewarded, pending, other: Math.max(0, total - rewarded - pending) }
}

/** The link a friend follows to sign up with the user's code. */
export function shareLink(code: string, website: string = PRODUCT_WEBSITE): string {
  return `${website.replace(/\/+$/, '')}/i/${encodeURIComponent(code)}`
}

/** The catalog key for a refused code: the referral text of the service's code when the language has one. */
export function applyErrorKey(code: unknown, hasKey: HasKey): string {
  if (typeof code === 'string' && /^[A-Z0-9_]+$/.test(code)) {
    const key = `invitation.errors.${code}`
    if (hasKey(key)) return key
  }
  return 'invitation.failed'
}
