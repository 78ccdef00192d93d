/**
 * The current time for values that depend on it, such as an age in days: read again every
 * `intervalMs` and whenever the window regains focus or becomes visible (a sleeping machine
 * delays timers). The timer and listeners end with the scope that called it (a component or a
 * store).
 */
import { onScopeDispose, readonly, ref, type Ref } from 'vue'

export function useNow(intervalMs: number): Readonly<Ref<number>> {
  const now = ref(Date.now())
  const read = () => {
    now.value = Date.now()
  }
  const onVisibilityChange = () => {
    if (document.visibilityState === 'visible') read()
  }
  const timer = setInterval(read, intervalMs)
  window.addEventListener('focus', read)
  document.addEventListener('visibilitychange', onVisibilityChange)
  onScopeDispose(() => {
    clearInterval(timer)
    window.removeEventListener('focus', read)
    document.removeEventListener('visibilitychange', onVisibilityChange)
  })
  return readonly(now)
}
