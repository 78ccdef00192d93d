import { flushPromises, mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import AnnouncementBanner from '@/components/announcements/AnnouncementBanner.vue'
import { i18n } from '@/i18n'
import { READ_IDS_KEY, useAnnouncementStore } from '@/stores/announcement'
import { useSettingsStore } from '@/stores/settings'
import { ok } from '@/test-support/fake-service'
import { $, $$, click, textOf, usePageWorld } from '@/test-support/page-world'

// The banner's tests start on the traffic page.
const world = usePageWorld(() => Promise.all([import('@/pages/AnnouncementsPage.vue'), import('@/pages/TrafficPage.vue')]))

const LIST = [
  {
    id: 7,
    type: 'maintenance',
    title: 'Tokyo nodes',
    content: 'Maintenance tonight.\nExpect short drops.',
    link_url: 'https://status.example/tokyo',
    is_pinned: true,
    priority: 1,
    created_at: '2026-05-18T09:05:00',
  },
  { id: 8, type: 'update', title: 'Version 1.1', created_at: '2026-05-17T20:30:00' },
  { id: 9, type: 'warning', title: 'Phishing', content: '' },
  { id: 10, type: 'promo', title: 'Unknown type' },
  { id: 11, type: 'info', title: 'Hostile', content: '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script>', link_url: 'javascript:window.__ran=3' },
]

const cards = () => $$('[data-testid=announcement]')

describe('announcements page', () => {
  it('fetches in the settings language and marks everything read', async () => {
    world.service.on('GET /client/announcements', ok({ announcements: LIST }))
    useSettingsStore().settings.language = 'ja'
    await world.open('/announcements')
    expect(new URL(world.service.requests[0]!.url).searchParams.get('lang')).toBe('ja')
    expect(useAnnouncementStore().unreadCount).toBe(0)
    expect(JSON.parse(localStorage.getItem(READ_IDS_KEY)!)).toEqual([7, 8, 9, 10, 11])
  })

  it('shows each announcement in list order with its type, pin, time, title, content and link', async () => {
    world.service.on('GET /client/announcements', ok({ announcements: LIST }))
    await world.open('/announcements')
    expect(cards().map((c) => c.dataset.id)).toEqual(['7', '8', '9', '10', '11'])
    expect(cards().map((c) => textOf(c.querySelector('[data-testid=type-badge]')))).toEqual([
      'Maintenance',
      'Update',
      'Warning',
      'Info',
      'Info',
    ])
    expect(cards().map((c) => c.querySelector('[data-testid=type-badge] .material-symbols-outlined')!.textContent)).toEqual([
      'build',
      'system_update',
      'warning',
      'info',
      'info',
    ])
    const [first, second, third] = cards()
    expect(textOf(first!.querySelector('[data-testid=pinned-badge]'))).toBe('Pinned')
    expect(second!.querySelector('[data-testid=pinned-badge]')).toBeNull()
    expect(textOf(first!.querySelector('time'))).toBe('2026-05-18 09:05')
    expect(textOf(third!.querySelector('time'))).toBe('')
    expect(first!.querySelector('[data-testid=announcement-content]')!.textContent).toBe('Maintenance tonight.\nExpect short drops.')
    expect(third!.querySelector('[data-testid=announcement-content]')).toBeNull()
    const link = first!.querySelector<HTMLAnchorElement>('[data-testid=announcement-link]')!
    expect([link.getAttribute('href'), link.target, link.rel, textOf(link)]).toEqual([
      'https://status.example/tokyo',
      '_blank',
      'noopener',
      'View Details',
    ])
  })

  it('shows markup and scripts in an announcement as text and gives a script address no link', async () => {
    world.service.on('GET /client/announcements', ok({ announcements: LIST }))
    await world.open('/announcements')
    const hostile = cards()[4]!
    expect(hostile.querySelector('img, script')).toBeNull()
    expect(hostile.querySelector('[data-testid=announcement-content]')!.textContent).toBe(LIST[4]!.content)
    expect(hostile.querySelector('a')).toBeNull()
    expect((window as { __ran?: number }).__ran).toBeUndefined()
  })

  it('shows an empty list as such', async () => {
    world.service.on('GET /client/announcements', ok({ announcements: [] }))
    await world.open('/announcements')
    expect(textOf($('[data-testid=no-announcements]'))).toBe('No announcements')
  })
})

describe('announcement banner', () => {
  // Days after the list's dates: both dated announcements are still new.
  beforeEach(() => vi.setSystemTime(new Date('2026-05-20T12:00:00')))

  async function mountBanner(list: unknown[]) {
    const store = useAnnouncementStore()
    world.service.on('GET /client/announcements', ok({ announcements: list }))
    await store.fetchAnnouncements('en')
    await world.router.push('/traffic')
    const wrapper = mount(AnnouncementBanner, { global: { plugins: [world.pinia, world.router, i18n] }, attachTo: document.body })
    await flushPromises()
    return { store, wrapper }
  }

  it('shows the chosen announcement in its type\'s colours; the line opens the announcements page', async () => {
    const { wrapper } = await mountBanner([LIST[1], LIST[0]])
    const banner = $('[data-testid=announcement-banner]')!
    expect(banner.dataset.type).toBe('maintenance')
    expect(banner.className).toContain('tone-orange')
    expect(textOf($('[data-testid=banner-title]'))).toBe('Tokyo nodes')
    await click(banner)
    expect(world.router.currentRoute.value.path).toBe('/announcements')
    wrapper.unmount()
  })

  it('opens details without navigating, and closing shows the next qualifying one', async () => {
    const { store, wrapper } = await mountBanner([LIST[0], LIST[1]])
    const link = $<HTMLAnchorElement>('[data-testid=banner-link]')!
    expect([link.getAttribute('href'), link.target, link.rel]).toEqual(['https://status.example/tokyo', '_blank', 'noopener'])
    link.addEventListener('click', (event) => event.preventDefault())
    await click(link)
    expect(world.router.currentRoute.value.path).toBe('/traffic')

    await click($('[data-testid=banner-close]'))
    expect(world.router.currentRoute.value.path).toBe('/traffic')
    expect([...store.dismissedIds]).toEqual([7])
    expect(textOf($('[data-testid=banner-title]'))).toBe('Version 1.1')
    expect($('[data-testid=banner-link]')).toBeNull()
    wrapper.unmount()
  })

  it('shows nothing when nothing qualifies', async () => {
    // Fifteen days after the only announcement, which is neither pinned nor read.
    vi.setSystemTime(new Date('2026-06-01T21:00:00'))
    const { wrapper } = await mountBanner([LIST[1]])
    expect($('[data-testid=announcement-banner]')).toBeNull()
    wrapper.unmount()
  })
})
