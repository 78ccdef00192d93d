/**
 * The window's close button hides the window to the tray. The first time, the user is asked
 * once whether to minimise or quit; the answer is remembered in "close-hint-shown".
 */
import { onScopeDispose, ref } from 'vue'
import { quitApp } from '@/bridge/native-commands'
import { hideWindow, onCloseRequested, type Unlisten } from '@/bridge/plugins'

export const CLOSE_HINT_KEY = 'close-hint-shown'

function hide(): void {
  hideWindow().catch((error: unknown) => console.error('hide window:', error))
}

export function useCloseToTray() {
  const visible = ref(false)
  let stop: Unlisten | null = null
  let disposed = false

  async function start(): Promise<void> {
    try {
      const unlisten = await onCloseRequested((request) => {
        request.preventDefault()
        if (localStorage.getItem(CLOSE_HINT_KEY)) hide()
        else visible.value = true
      })
      if (disposed) await unlisten()
      else stop = unlisten
    } catch (error) {
      console.error('close-request listener:', error)
    }
  }

  function answered(): void {
    visible.value = false
    localStorage.setItem(CLOSE_HINT_KEY, '1')
  }

  function chooseMinimize(): void {
    answered()
    hide()
  }

  function chooseQuit(): void {
    answered()
    void quitApp()
  }

  onScopeDispose(() => {
    disposed = true
    void stop?.().catch(() => undefined)
  })

  return { visible, start, chooseMinimize, chooseQuit }
}
