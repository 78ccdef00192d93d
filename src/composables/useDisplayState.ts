/**
 * The state the home page shows. Transitions ("connecting", "disconnecting", "starting") appear
 * only once they last 400 ms; a node switch or mode change while connected keeps showing
 * "connected" unless it ends in an error.
 */
import { computed, onScopeDispose, ref, watch } from 'vue'
import { DELAYED_STATES, rawDisplayState, TRANSITION_DISPLAY_DELAY_MS, type DisplayState } from '@/display/home'
import type { useConnectionStore } from '@/stores/connection'

export function useDisplayState(connection: ReturnType<typeof useConnectionStore>) {
  const raw = computed(() => rawDisplayState(connection.status, connection.xrayStatus))
  const shown = ref<DisplayState>(raw.value)
  let pending: ReturnType<typeof setTimeout> | undefined

  function cancelPending(): void {
    clearTimeout(pending)
    pending = undefined
  }

  function update(): void {
    cancelPending()
    if (connection.isSwitching && shown.value === 'connected' && raw.value !== 'error') return
    const target = raw.value
    if (DELAYED_STATES.has(target)) {
      pending = setTimeout(() => {
        pending = undefined
        shown.value = target
      }, TRANSITION_DISPLAY_DELAY_MS)
    } else {
      shown.value = target
    }
  }

  watch([raw, () => connection.isSwitching], update)

  /** Shows the stores' state at once. */
  function resync(): void {
    cancelPending()
    shown.value = raw.value
  }

  /** Shows `state` at once, ahead of the stores (the press of the connect button). */
  function showNow(state: DisplayState): void {
    cancelPending()
    shown.value = state
  }

  onScopeDispose(cancelPending)

  // `follow`: the stores again, with their delays, once what `showNow` ran ahead of is over: an
  // action that a newer one cancelled before it began changed nothing that would say so.
  return { raw, shown, resync, showNow, follow: update }
}
