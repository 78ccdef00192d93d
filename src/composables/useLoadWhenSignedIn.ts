/**
 * Loads a page's data once the page is mounted and a session token is there. A session restored
 * at start-up may hand over its token only after the page opened; the page then loads when the
 * token arrives, once.
 */
import { onMounted, watch } from 'vue'
import { useUserStore } from '@/stores/user'

export function useLoadWhenSignedIn(load: () => Promise<void>): void {
  const user = useUserStore()
  onMounted(() => {
    if (user.accessToken) {
      void load()
      return
    }
    const stop = watch(
      () => user.accessToken,
      (token) => {
        if (!token) return
        stop()
        void load()
      },
    )
  })
}
