import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { api } from '@/api/api-client'
import { lazyAnnouncementsFeature } from '@/app/lazy-announcements'
import { setTransport } from '@/bridge/transport'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { FakeService, ok } from '@/test-support/fake-service'
import {
  announcementsFeature,
  BANNER_CLOCK_MS,
  bannerOrder,
  daysSince,
  DISMISSED_IDS_KEY,
  pickBanner,
  pruneIds,
  READ_IDS_KEY,
  useAnnouncementStore,
  type Announcement,
} from '../announcement'

const NOW = Date.parse('2026-05-20T12:00:00Z')
const daysAgo = (days: number) => new Date(NOW - days * 86_400_000).toISOString()

const item = (id: number | string, extra: Partial<Announcement> = {}): Announcement => ({
  id,
  type: 'info',
  title: `Announcement ${id}`,
  created_at: daysAgo(1),
  ...extra,
})

let service: FakeService

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  const host = new FakeHost()
  new FakeStoreFiles().install(host)
  host.answer('get_api_base_url', 'https://svc.example/api/v1')
  setTransport(host)
  wireApiSession()
  api.clearCachedBaseUrl()
  service = new FakeService()
  service.install()
})

afterEach(() => {
  setTransport(null)
  vi.unstubAllGlobals()
})

describe('days since', () => {
  it.each([
    [daysAgo(0), 0],
    [daysAgo(14.9), 14],
    [daysAgo(15), 15],
    [new Date(NOW + 5 * 86_400_000).toISOString(), 0],
    [undefined, null],
    ['', null],
    ['yesterday', null],
  ])('%s is %s days old', (date, days) => {
    expect(daysSince(date, NOW)).toBe(days)
  })
})

describe('banner choice', () => {
  const none = new Set<number | string>()

  it('orders pinned first, then higher priority, then newer, an undated one counting as newest', () => {
    const list = [
      item('old', { created_at: daysAgo(3) }),
      item('new', { created_at: daysAgo(1) }),
      item('undated', { created_at: undefined }),
      item('urgent', { priority: 5, created_at: daysAgo(9) }),
      item('pinned-low', { is_pinned: true, priority: -1 }),
      item('pinned', { is_pinned: true, priority: 2 }),
    ]
    expect(bannerOrder(list).map((a) => a.id)).toEqual(['pinned', 'pinned-low', 'urgent', 'undated', 'new', 'old'])
    expect(list[0]!.id).toBe('old')
  })

  it.each([
    ['a pinned announcement that was read still shows', [item(1, { is_pinned: true })], [1], [], 1],
    ['a pinned announcement whose banner was closed does not', [item(1, { is_pinned: true })], [], [1], null],
    ['a read one does not', [item(1)], [1], [], null],
    ['an unread one 15 days old does not', [item(1, { created_at: daysAgo(15) })], [], [], null],
    ['an unread one 14 days old does', [item(1, { created_at: daysAgo(14.5) })], [], [], 1],
    ['an unread one without a date does', [item(1, { created_at: undefined })], [], [], 1],
    ['one with an unparsable date does', [item(1, { created_at: 'soon' })], [], [], 1],
    ['equal pins: the higher priority wins', [item(1, { priority: 1 }), item(2, { priority: 3 })], [], [], 2],
    ['equal priority: the newer wins', [item(1, { created_at: daysAgo(5) }), item(2, { created_at: daysAgo(2) })], [], [], 2],
    ['a missing priority counts as 0', [item(1, { priority: -2 }), item(2)], [], [], 2],
    ['the next qualifying one takes a closed one\'s place', [item(1, { priority: 9 }), item(2)], [], [1], 2],
    ['none qualifies: no banner', [item(1), item(2)], [1], [2], null],
  ])('%s', (_name, list, read, dismissed, shown) => {
    expect(pickBanner(list, new Set(read), new Set(dismissed), NOW)?.id ?? null).toBe(shown)
  })

  it('gives no banner for an empty list', () => {
    expect(pickBanner([], none, none, NOW)).toBeNull()
  })
})

describe('pruning', () => {
  it('keeps the stored order of the ids still listed, then the last 200', () => {
    const list = Array.from({ length: 250 }, (_, i) => item(i))
    expect(pruneIds([3, 'gone', 1, 2], list)).toEqual([3, 1, 2])
    const many = Array.from({ length: 250 }, (_, i) => 249 - i)
    expect(pruneIds(many, list)).toEqual(many.slice(50))
  })
})

describe('announcement store', () => {
  it('fetches with the language, keeps the records and prunes both stored sets', async () => {
    localStorage.setItem(READ_IDS_KEY, JSON.stringify([9, 1, 'x']))
    localStorage.setItem(DISMISSED_IDS_KEY, JSON.stringify([2, 9]))
    service.on('GET /client/announcements', ok({ announcements: [item(1), item(2), 'junk', { title: 'no id' }, null] }))
    const store = useAnnouncementStore()
    expect([...store.readIds]).toEqual([9, 1, 'x'])
    await store.fetchAnnouncements('zh-CN')
    expect(service.requests.map((r) => r.url)).toEqual(['https://svc.example/api/v1/client/announcements?lang=zh-CN'])
    expect(store.announcements.map((a) => a.id)).toEqual([1, 2])
    expect(store.loaded).toBe(true)
    expect([...store.readIds]).toEqual([1])
    expect(localStorage.getItem(READ_IDS_KEY)).toBe('[1]')
    expect(localStorage.getItem(DISMISSED_IDS_KEY)).toBe('[2]')
    expect(store.unreadCount).toBe(1)
  })

  it('asks without a query when no language is given', async () => {
    service.on('GET /client/announcements', ok({ announcements: [] }))
    await useAnnouncementStore().fetchAnnouncements('')
    expect(service.requests[0]!.url).toBe('https://svc.example/api/v1/client/announcements')
  })

  it.each([
    ['a refusal', { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } }, true],
    ['a network failure', { networkError: true }, true],
    ['an answer without announcements', ok({}), false],
    ['announcements that are not a list', ok({ announcements: { 1: item(1) } }), false],
  ])('keeps the list after %s; failures reach only the console', async (_name, answer, logged) => {
    const console_ = vi.spyOn(console, 'error').mockImplementation(() => {})
    service.on('GET /client/announcements', ok({ announcements: [item(1)] }))
    const store = useAnnouncementStore()
    await store.fetchAnnouncements('en')
    service.on('GET /client/announcements', answer)
    await store.fetchAnnouncements('en')
    expect(store.announcements.map((a) => a.id)).toEqual([1])
    expect(console_.mock.calls.map((call) => call[0])).toEqual(logged ? ['获取公告失败:'] : [])
  })

  it.each([
    ['not JSON', '[1,'],
    ['not a list', '{"1":true}'],
  ])('starts with an empty set when the stored item is %s', (_name, stored) => {
    localStorage.setItem(READ_IDS_KEY, stored)
    localStorage.setItem(DISMISSED_IDS_KEY, stored)
    const store = useAnnouncementStore()
    expect(store.readIds.size).toBe(0)
    expect(store.dismissedIds.size).toBe(0)
  })

  it('remembers reads and closed banners across a restart', async () => {
    service.on('GET /client/announcements', ok({ announcements: [item(1), item(2), item(3)] }))
    const store = useAnnouncementStore()
    await store.fetchAnnouncements('en')
    store.dismissBanner(2)
    store.markAllRead()
    expect(JSON.parse(localStorage.getItem(READ_IDS_KEY)!)).toEqual([1, 2, 3])
    expect(JSON.parse(localStorage.getItem(DISMISSED_IDS_KEY)!)).toEqual([2])

    setActivePinia(createPinia())
    const restarted = useAnnouncementStore()
    await restarted.fetchAnnouncements('en')
    expect(restarted.unreadCount).toBe(0)
    expect([...restarted.dismissedIds]).toEqual([2])
  })

  it('does not cap the sets between fetches; the next fetch does', async () => {
    const list = Array.from({ length: 230 }, (_, i) => item(i))
    service.on('GET /client/announcements', ok({ announcements: list }))
    const store = useAnnouncementStore()
    await store.fetchAnnouncements('en')
    store.markAllRead()
    expect(store.readIds.size).toBe(230)
    await store.fetchAnnouncements('en')
    expect(store.readIds.size).toBe(200)
    expect(JSON.parse(localStorage.getItem(READ_IDS_KEY)!)).toEqual(list.slice(30).map((a) => a.id))
  })

  it('marks nothing while the list is empty', () => {
    const store = useAnnouncementStore()
    store.markAllRead()
    expect(localStorage.getItem(READ_IDS_KEY)).toBeNull()
  })

  it('puts a heartbeat announcement first, counts it unread and shows it as the banner', async () => {
    service.on('GET /client/announcements', ok({ announcements: [item(1, { created_at: daysAgo(30) })] }))
    const store = useAnnouncementStore()
    await store.fetchAnnouncements('en')
    store.markAllRead()
    const beat = item('hb', { type: 'maintenance', created_at: undefined })
    store.updateFromHeartbeat(beat)
    expect(store.announcements.map((a) => a.id)).toEqual(['hb', 1])
    expect(store.latestAnnouncement).toEqual(beat)
    expect(store.unreadCount).toBe(1)
    expect(store.bannerAnnouncement?.id).toBe('hb')
  })

  it('changes only latestAnnouncement for a heartbeat announcement already listed, and ignores empty ones', () => {
    const store = useAnnouncementStore()
    store.updateFromHeartbeat(item(1))
    const again = item(1, { title: 'again' })
    store.updateFromHeartbeat(again)
    for (const empty of [null, undefined, {}, '', { id: '' }]) store.updateFromHeartbeat(empty)
    expect(store.announcements.map((a) => a.title)).toEqual(['Announcement 1'])
    expect(store.latestAnnouncement).toBe(again)
  })
})

describe('the banner while the app stays open', () => {
  // 14 days and 23 hours old: still new, and past 15 days within the next hour.
  const almostOld = item(1, { created_at: new Date(NOW - 14 * 86_400_000 - 23 * 3_600_000).toISOString() })
  const laterBy = (ms: number) => vi.setSystemTime(NOW + ms)

  afterEach(() => {
    vi.useRealTimers()
  })

  it.each([
    ['an hour passes', () => vi.advanceTimersByTime(BANNER_CLOCK_MS)],
    [
      'the window regains focus',
      () => {
        laterBy(3_600_000)
        window.dispatchEvent(new Event('focus'))
      },
    ],
    [
      'the window becomes visible again',
      () => {
        laterBy(3_600_000)
        document.dispatchEvent(new Event('visibilitychange'))
      },
    ],
  ])('goes once the announcement turns 15 days old and %s', async (_, pass) => {
    vi.useFakeTimers({ now: NOW, toFake: ['Date', 'setInterval', 'clearInterval'] })
    service.on('GET /client/announcements', ok({ announcements: [almostOld] }))
    const store = useAnnouncementStore()
    await store.fetchAnnouncements('en')
    expect(store.bannerAnnouncement?.id).toBe(1)
    pass()
    expect(store.bannerAnnouncement).toBeNull()
  })
})

describe('as the shell\'s feature', () => {
  it('reports the unread count once its store is loaded, and hands heartbeat announcements over', async () => {
    service.on('GET /client/announcements', ok({ announcements: [item(1), item(2)] }))
    let loads = 0
    const feature = lazyAnnouncementsFeature(async () => {
      loads += 1
      return announcementsFeature()
    })
    expect(feature.unreadCount()).toBe(0)
    await feature.fetchAnnouncements('en')
    expect(feature.unreadCount()).toBe(2)
    feature.updateFromHeartbeat!(item(3))
    await nextTick()
    await Promise.resolve()
    expect(feature.unreadCount()).toBe(3)
    useAnnouncementStore().markAllRead()
    expect(feature.unreadCount()).toBe(0)
    expect(loads).toBe(1)
  })
})
