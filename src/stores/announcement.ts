/**
 * The service's announcements: the list from the announcements request and those that arrive
 * one at a time with heartbeat answers, which of them the user has read on the announcements
 * page and whose banner the user has closed. Both id sets survive restarts in local storage and
 * are trimmed to the current list at every fetch.
 */
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { clientApi } from '@/api/endpoints'
import { type ApiEnvelope } from '@/api/api-client'
import type { AnnouncementsFeature } from '@/stores/features'
import { useNow } from '@/utils/now'
import { isPlainObject } from '@/utils/plain-object'

export type AnnouncementId = string | number

export interface Announcement {
  id: AnnouncementId
  type?: string
  title?: string
  content?: string | null
  link_url?: string | null
  is_pinned?: boolean
  priority?: number | null
  created_at?: string | null
  [key: string]: unknown
}

export const READ_IDS_KEY = 'read_announcements'
export const DISMISSED_IDS_KEY = 'dismissed_announcements'
/** Days during which an unread announcement may still show as a banner. */
export const ANNOUNCEMENT_NEW_DAYS = 14
/** Ids each stored set keeps after a fetch. */
export const MAX_STORED_IDS = 200

const DAY_MS = 86_400_000
/** How often the banner's choice is made again while nothing else changes: ages are in days. */
export const BANNER_CLOCK_MS = 3_600_000

const isId = (value: unknown): value is AnnouncementId =>
  (typeof value === 'string' && value !== '') || (typeof value === 'number' && Number.isFinite(value))

/** A record the page can show: an object with an id. */
export function isAnnouncement(value: unknown): value is Announcement {
  return isPlainObject(value) && isId(value.id)
}

/** The time of `date` in milliseconds, or null when it is missing or does not parse. */
function timeOf(date: unknown): number | null {
  if (typeof date !== 'string' && typeof date !== 'number') return null
  if (date === '') return null
  const time = new Date(date).getTime()
  return Number.isNaN(time) ? null : time
}

/** Whole days since `date`, never below 0; null for a missing or unparsable date. */
export function daysSince(date: unknown, now: number): number | null {
  const time = timeOf(date)
  if (time === null) return null
  return Math.max(0, Math.floor((now - time) / DAY_MS))
}

const priorityOf = (a: Announcement): number =>
  typeof a.priority === 'number' && Number.isFinite(a.priority) ? a.priority : 0

/** Pinned first, then higher priority, then newer; an announcement without a date counts as newest. */
export function bannerOrder(list: readonly Announcement[]): Announcement[] {
  return [...list].sort((a, b) => {
    const pinned = Number(b.is_pinned === true) - Number(a.is_pinned === true)
    if (pinned !== 0) return pinned
    const priority = priorityOf(b) - priorityOf(a)
    if (priority !== 0) return priority
    const ta = timeOf(a.created_at) ?? Number.POSITIVE_INFINITY
    const tb = timeOf(b.created_at) ?? Number.POSITIVE_INFINITY
    return tb === ta ? 0 : tb > ta ? 1 : -1
  })
}

/** The announcement to show as a banner, or null. */
export function pickBanner(
  list: readonly Announcement[],
  readIds: ReadonlySet<AnnouncementId>,
  dismissedIds: ReadonlySet<AnnouncementId>,
  now: number,
): Announcement | null {
  for (const announcement of bannerOrder(list)) {
    if (dismissedIds.has(announcement.id)) continue
    if (announcement.is_pinned === true) return announcement
    if (readIds.has(announcement.id)) continue
    const age = daysSince(announcement.created_at, now)
    if (age === null || age <= ANNOUNCEMENT_NEW_DAYS) return announcement
  }
  return null
}

/** The stored ids that are still in `list`, in their stored order, at most the last 200. */
export function pruneIds(ids: readonly AnnouncementId[], list: readonly Announcement[]): AnnouncementId[] {
  const present = new Set(list.map((a) => a.id))
  return ids.filter((id) => present.has(id)).slice(-MAX_STORED_IDS)
}

/** The stored id array under `key`; an unreadable item gives an empty set. */
function readIdSet(key: string): Set<AnnouncementId> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(key) ?? '[]')
    return new Set(Array.isArray(parsed) ? parsed.filter(isId) : [])
  } catch {
    return new Set()
  }
}

function writeIdSet(key: string, ids: ReadonlySet<AnnouncementId>): void {
  try {
    localStorage.setItem(key, JSON.stringify([...ids]))
  } catch (error) {
    console.error(`保存 ${key} 失败:`, error)
  }
}

export const useAnnouncementStore = defineStore('announcement', () => {
  const announcements = shallowRef<Announcement[]>([])
  const latestAnnouncement = shallowRef<Announcement | null>(null)
  // Sets are replaced, never changed in place, so readers see every change.
  const readIds = shallowRef<ReadonlySet<AnnouncementId>>(readIdSet(READ_IDS_KEY))
  const dismissedIds = shallowRef<ReadonlySet<AnnouncementId>>(readIdSet(DISMISSED_IDS_KEY))
  const loaded = ref(false)
  // An announcement turns 14 days old while the app stays open: the choice follows the clock.
  const now = useNow(BANNER_CLOCK_MS)

  const bannerAnnouncement = computed(() =>
    pickBanner(announcements.value, readIds.value, dismissedIds.value, now.value),
  )
  const unreadCount = computed(() => announcements.value.filter((a) => !readIds.value.has(a.id)).length)

  function pruneStored(): void {
    const read = pruneIds([...readIds.value], announcements.value)
    if (read.length !== readIds.value.size) {
      readIds.value = new Set(read)
      writeIdSet(READ_IDS_KEY, readIds.value)
    }
    const dismissed = pruneIds([...dismissedIds.value], announcements.value)
    if (dismissed.length !== dismissedIds.value.size) {
      dismissedIds.value = new Set(dismissed)
      writeIdSet(DISMISSED_IDS_KEY, dismissedIds.value)
    }
  }

  async function fetchAnnouncements(language?: string | null): Promise<void> {
    try {
      const query = language ? `lang=${encodeURIComponent(language)}` : ''
      const answer = (await clientApi.getAnnouncements(query)) as ApiEnvelope<{ announcements?: unknown }>
      const list = isPlainObject(answer?.data) ? answer.data.announcements : undefined
      if (answer?.success === false || !Array.isArray(list)) return
      announcements.value = list.filter(isAnnouncement)
      loaded.value = true
      pruneStored()
    } catch (error) {
      console.error('获取公告失败:', error)
    }
  }

  function updateFromHeartbeat(announcement: unknown): void {
    if (!isAnnouncement(announcement)) return
    latestAnnouncement.value = announcement
    if (announcements.value.some((a) => a.id === announcement.id)) return
    announcements.value = [announcement, ...announcements.value]
  }

  function dismissBanner(id: AnnouncementId): void {
    dismissedIds.value = new Set([...dismissedIds.value, id])
    writeIdSet(DISMISSED_IDS_KEY, dismissedIds.value)
  }

  function markAllRead(): void {
    if (announcements.value.length === 0) return
    readIds.value = new Set([...readIds.value, ...announcements.value.map((a) => a.id)])
    writeIdSet(READ_IDS_KEY, readIds.value)
  }

  return {
    announcements,
    latestAnnouncement,
    readIds,
    dismissedIds,
    loaded,
    bannerAnnouncement,
    unreadCount,
    fetchAnnouncements,
    updateFromHeartbeat,
    dismissBanner,
    markAllRead,
  }
})

/** The announcement store as the shell, the sidebar and the heartbeat see it. */
export function announcementsFeature(): AnnouncementsFeature {
  return {
    fetchAnnouncements: (language) => useAnnouncementStore().fetchAnnouncements(language),
    unreadCount: () => useAnnouncementStore().unreadCount,
    updateFromHeartbeat: (announcement) => useAnnouncementStore().updateFromHeartbeat(announcement),
  }
}
