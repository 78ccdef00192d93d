/**
 * An interval whose only work is to refresh what the page shows (a running clock). It sleeps
 * while the document is hidden (the window hidden to the tray or minimised: nothing is drawn,
 * so nothing needs refreshing) and ticks once as soon as the document shows again, so the view
 * is current before its first frame. Work that must go on unseen, such as the supervision of a
 * connection, keeps a plain timer instead.
 */
import { onScopeDispose } from 'vue'

export function useViewInterval(tick: () => void, intervalMs: number) {
  let started = false
  let timer: ReturnType<typeof setInterval> | undefined

  const hidden = () => document.visibilityState === 'hidden'

  function pause(): void {
    clearInterval(timer)
    timer = undefined
  }

  function resume(): void {
    if (timer === undefined) timer = setInterval(tick, intervalMs)
  }

  function onVisibilityChange(): void {
    if (hidden()) {
      pause()
    } else if (timer === undefined) {
      tick()
      resume()
    }
  }

  function start(): void {
    if (started) return
    started = true
    document.addEventListener('visibilitychange', onVisibilityChange)
    if (!hidden()) resume()
  }

  function stop(): void {
    started = false
    document.removeEventListener('visibilitychange', onVisibilityChange)
    pause()
  }

  onScopeDispose(stop)

  return { start, stop }
}
