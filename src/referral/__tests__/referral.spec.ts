import { describe, expect, it, vi } from 'vitest'
import type { InviteRecord, ReferralSummary } from '@/display/rewards'
import { createInvitesPager, INVITES_PAGE_SIZE, loadReferralSummary, type InvitesPage, type InvitesQuery } from '../referral'

/** A service holding `total` invites of each filter, answering pages as the real one would. */
function service(total: number) {
  const queries: InvitesQuery[] = []
  const fetchPage = vi.fn(async (query: InvitesQuery): Promise<InvitesPage> => {
    queries.push(query)
    const end = Math.min(total, query.offset + query.limit)
    const items: InviteRecord[] = []
    for (let i = query.offset; i < end; i++) items.push({ id: `${query.status}-${i}`, email: `f${i}@example.com` })
    return { items, hasMore: end < total, summary: { total, rewarded: 0, pending: 0 } }
  })
  return { queries, fetchPage }
}

/** A promise with its settle functions, for answers that arrive when the test says. */
function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

describe('invites pager', () => {
  it('loads offset 0, 20, 40 until the service says there is no more, then stops', async () => {
    const { queries, fetchPage } = service(45)
    const pager = createInvitesPager(fetchPage)
    await pager.reload('all')
    await pager.loadMore()
    await pager.loadMore()
    expect(pager.state.hasMore).toBe(false)
    await pager.loadMore()
    await pager.loadMore()
    expect(queries).toEqual([
      { status: 'all', offset: 0, limit: INVITES_PAGE_SIZE },
      { status: 'all', offset: 20, limit: 20 },
      { status: 'all', offset: 40, limit: 20 },
    ])
    expect(pager.state.items.map((i) => i.id)).toEqual(Array.from({ length: 45 }, (_, i) => `all-${i}`))
    expect(pager.state.summary).toEqual({ total: 45, rewarded: 0, pending: 0 })
  })

  it('pages through 10,000 invites without asking twice for any page', async () => {
    const { queries, fetchPage } = service(10_000)
    const pager = createInvitesPager(fetchPage)
    await pager.reload()
    while (pager.state.hasMore) await pager.loadMore()
    expect(pager.state.items).toHaveLength(10_000)
    expect(queries).toHaveLength(500)
    expect(new Set(queries.map((q) => q.offset)).size).toBe(500)
  })

  it('asks for nothing while a page is loading', async () => {
    const answer = deferred<InvitesPage>()
    const fetchPage = vi.fn(() => answer.promise)
    const pager = createInvitesPager(fetchPage)
    const first = pager.reload()
    await pager.loadMore()
    expect(pager.state.loading).toBe(true)
    answer.resolve({ items: [{ id: 1 }], hasMore: true, summary: null })
    await first
    expect(fetchPage).toHaveBeenCalledTimes(1)
    expect(pager.state.loading).toBe(false)
  })

  it('drops the page of a filter that was changed while it loaded', async () => {
    const answers = [deferred<InvitesPage>(), deferred<InvitesPage>()]
    const statuses: string[] = []
    const pager = createInvitesPager((query) => {
      statuses.push(query.status)
      return answers[statuses.length - 1]!.promise
    })
    const first = pager.reload('all')
    const second = pager.reload('pending')
    answers[1]!.resolve({ items: [{ id: 'p1' }], hasMore: false, summary: { total: 1 } })
    await second
    answers[0]!.resolve({ items: [{ id: 'a1' }, { id: 'a2' }], hasMore: true, summary: { total: 2 } })
    await first
    expect(statuses).toEqual(['all', 'pending'])
    expect(pager.state).toMatchObject({ filter: 'pending', hasMore: false, loading: false, summary: { total: 1 } })
    expect(pager.state.items).toEqual([{ id: 'p1' }])
  })

  it('marks a failed page and keeps what was loaded; a retry asks for the same offset', async () => {
    const { fetchPage } = service(60)
    let calls = 0
    const failing = vi.fn((query: InvitesQuery) => (++calls === 2 ? Promise.reject(new Error('offline')) : fetchPage(query)))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const pager = createInvitesPager(failing)
    await pager.reload()
    await pager.loadMore()
    expect(pager.state).toMatchObject({ failed: true, loading: false, hasMore: true })
    expect(pager.state.items).toHaveLength(20)
    await pager.loadMore()
    expect(pager.state.failed).toBe(false)
    expect(failing.mock.calls.map(([q]) => q.offset)).toEqual([0, 20, 20])
    expect(pager.state.items).toHaveLength(40)
  })

  it('a failure of an old generation does not mark the new one', async () => {
    const old = deferred<InvitesPage>()
    const fresh = deferred<InvitesPage>()
    let call = 0
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const pager = createInvitesPager(() => (call++ === 0 ? old.promise : fresh.promise))
    const first = pager.reload('rewarded')
    const second = pager.reload('other')
    old.reject(new Error('late failure'))
    await first
    expect(pager.state).toMatchObject({ failed: false, loading: true })
    fresh.resolve({ items: [], hasMore: false, summary: null })
    await second
    expect(pager.state).toMatchObject({ failed: false, loading: false, filter: 'other' })
  })

  it('keeps the last summary across a reload', async () => {
    const { fetchPage } = service(3)
    const pager = createInvitesPager(fetchPage)
    expect(pager.state.summary).toBeNull()
    await pager.reload('all')
    void pager.reload('pending')
    expect(pager.state.summary).toEqual({ total: 3, rewarded: 0, pending: 0 })
    expect(pager.state.items).toEqual([])
  })
})

describe('loadReferralSummary', () => {
  const SUMMARY = { referralCode: 'X' } as ReferralSummary
  const ok = () => Promise.resolve(SUMMARY)
  const broken = () => Promise.reject(new Error('Invalid referral summary'))

  it.each([
    ['no refresh owed, summary loads', ok, false, true, { summary: SUMMARY, needsMembershipRefresh: false, failed: false }, 0],
    ['no refresh owed, summary fails', broken, false, true, { summary: null, needsMembershipRefresh: false, failed: true }, 0],
    ['refresh owed and done', ok, true, true, { summary: SUMMARY, needsMembershipRefresh: false, failed: false }, 1],
    ['refresh owed, gives nothing', ok, true, false, { summary: SUMMARY, needsMembershipRefresh: true, failed: true }, 1],
    ['refresh owed and throws', ok, true, 'throw', { summary: SUMMARY, needsMembershipRefresh: true, failed: true }, 1],
    ['refresh done, summary fails', broken, true, true, { summary: null, needsMembershipRefresh: false, failed: true }, 1],
  ] as const)('%s', async (_name, loadSummary, owed, refreshed, result, refreshCalls) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const refreshMembership = vi.fn(async () => {
      if (refreshed === 'throw') throw new Error('offline')
      return refreshed
    })
    expect(await loadReferralSummary({ loadSummary, refreshMembership, needsMembershipRefresh: owed })).toEqual(result)
    expect(refreshMembership).toHaveBeenCalledTimes(refreshCalls)
  })

  it('runs the summary and the membership refresh at the same time', async () => {
    const summary = deferred<ReferralSummary>()
    const refreshMembership = vi.fn(async () => true)
    const loading = loadReferralSummary({ loadSummary: () => summary.promise, refreshMembership, needsMembershipRefresh: true })
    await Promise.resolve()
    expect(refreshMembership).toHaveBeenCalled()
    summary.resolve(SUMMARY)
    expect((await loading).summary).toBe(SUMMARY)
  })
})
