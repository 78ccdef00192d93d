/**
 * The service's referral calls and the two pieces of state the rewards page keeps around them:
 * the summary load with its membership refresh, and the invites pager.
 */
import { shallowReactive } from 'vue'
import { api, type ApiEnvelope } from '@/api/api-client'
import {
  normalizeReferralSummary,
  type ApplyAnswer,
  type InviteFilter,
  type InviteRecord,
  type InvitesSummary,
  type ReferralSummary,
} from '@/display/rewards'
import { isPlainObject } from '@/utils/plain-object'

export const INVITES_PAGE_SIZE = 20
export const INVITES_PREVIEW_COUNT = 5
/** The dialog's list loads its next page when scrolled to within this distance of its end. */
export const LOAD_MORE_THRESHOLD_PX = 120
export const CODE_MAX_LENGTH = 20
export const REDEEM_PATH = '/dashboard/rewards?tab=redeem'

/** GET `/user/referrals/stats`, checked. */
export async function fetchReferralSummary(): Promise<ReferralSummary> {
  const answer = await api.request<ApiEnvelope>('/user/referrals/stats')
  return normalizeReferralSummary(answer?.data)
}

export interface InvitesQuery {
  status: InviteFilter
  offset: number
  limit: number
}

export interface InvitesPage {
  items: InviteRecord[]
  hasMore: boolean
  summary: InvitesSummary | null
}

/** GET `/user/referrals/invites`; a page that does not say there is more ends the list. */
export async function fetchInvitesPage(query: InvitesQuery): Promise<InvitesPage> {
  const search = new URLSearchParams({ status: query.status, offset: String(query.offset), limit: String(query.limit) })
  const answer = await api.request<ApiEnvelope>(`/user/referrals/invites?${search.toString()}`)
  const data = isPlainObject(answer?.data) ? answer.data : {}
  return {
    items: Array.isArray(data.items) ? data.items.filter(isPlainObject) : [],
    hasMore: data.hasMore === true,
    summary: isPlainObject(data.summary) ? data.summary : null,
  }
}

/** POST `/user/referrals/apply` with the code as typed (trimmed). */
export async function applyReferralCode(code: string): Promise<ApplyAnswer | null> {
  const answer = await api.request<ApiEnvelope>('/user/referrals/apply', {
    method: 'POST',
    body: JSON.stringify({ code: code.trim() }),
  })
  return isPlainObject(answer?.data) ? answer.data : null
}

export interface SummaryLoad {
  loadSummary: () => Promise<ReferralSummary>
  /** True when the membership was refreshed and gave data. */
  refreshMembership: () => Promise<boolean>
  needsMembershipRefresh: boolean
}

export interface SummaryLoadResult {
  summary: ReferralSummary | null
  needsMembershipRefresh: boolean
  failed: boolean
}

/**
 * Fetches the summary and, at the same time when an applied code still waits for it, refreshes
 * the membership. The load failed when the summary failed or the refresh is still owed.
 */
export async function loadReferralSummary(load: SummaryLoad): Promise<SummaryLoadResult> {
  const [summary, refreshed] = await Promise.all([
    load.loadSummary().then(
      (value) => value,
      (error: unknown) => {
        console.error('获取邀请信息失败:', error)
        return null
      },
    ),
    load.needsMembershipRefresh ? load.refreshMembership().catch(() => false) : Promise.resolve(true),
  ])
  const needsMembershipRefresh = load.needsMembershipRefresh && !refreshed
  return { summary, needsMembershipRefresh, failed: summary === null || needsMembershipRefresh }
}

export interface InvitesPagerState {
  filter: InviteFilter
  items: InviteRecord[]
  hasMore: boolean
  loading: boolean
  failed: boolean
  summary: InvitesSummary | null
  generation: number
}

export interface InvitesPager {
  readonly state: Readonly<InvitesPagerState>
  loadMore(): Promise<void>
  reload(filter?: InviteFilter): Promise<void>
}

/** Pages through the invites; a reload starts a new generation, whose older answers are dropped. */
export function createInvitesPager(fetchPage: (query: InvitesQuery) => Promise<InvitesPage>): InvitesPager {
  const state = shallowReactive<InvitesPagerState>({
    filter: 'all',
    items: [],
    hasMore: true,
    loading: false,
    failed: false,
    summary: null,
    generation: 0,
  })

  async function loadMore(): Promise<void> {
    if (!state.hasMore || state.loading) return
    const generation = state.generation
    const query = { status: state.filter, offset: state.items.length, limit: INVITES_PAGE_SIZE }
    state.loading = true
    try {
      const page = await fetchPage(query)
      if (state.generation !== generation) return
      state.items = [...state.items, ...page.items]
      state.hasMore = page.hasMore
      state.summary = page.summary
      state.failed = false
    } catch (error) {
      if (state.generation === generation) state.failed = true
      console.error('获取邀请列表失败:', error)
    } finally {
      if (state.generation === generation) state.loading = false
    }
  }

  function reload(filter: InviteFilter = state.filter): Promise<void> {
    state.generation += 1
    state.filter = filter
    state.items = []
    state.hasMore = true
    state.loading = false
    state.failed = false
    return loadMore()
  }

  return { state, loadMore, reload }
}
