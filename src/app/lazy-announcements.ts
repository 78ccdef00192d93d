/**
 * The announcements feature with its store loaded on first use, so the store stays out of the
 * start-up bundle. Until it is loaded nothing is unread; calls made meanwhile wait for it.
 */
import { shallowRef } from 'vue'
import type { AnnouncementsFeature } from '@/stores/features'

export function lazyAnnouncementsFeature(load: () => Promise<AnnouncementsFeature>): AnnouncementsFeature {
  const loaded = shallowRef<AnnouncementsFeature | null>(null)
  let loading: Promise<AnnouncementsFeature> | null = null
  const feature = (): Promise<AnnouncementsFeature> => {
    loading ??= load().then((value) => (loaded.value = value))
    return loading
  }
  return {
    fetchAnnouncements: async (language) => (await feature()).fetchAnnouncements(language),
    unreadCount: () => loaded.value?.unreadCount() ?? 0,
    updateFromHeartbeat: (announcement) => {
      void feature().then((value) => value.updateFromHeartbeat?.(announcement))
    },
  }
}
