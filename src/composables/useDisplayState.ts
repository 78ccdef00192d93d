/**
 * The state the home page shows. Transitions ("connecting", "disconnecting", "starting") appear
 * only once they last 400 ms; a node switch or mode change while connected keeps showing
 * "connected" unless it ends in an error. A press shows its transition at once and keeps it until
 * an outcome or the end of the action: a connect that starts the core never flashes back
 * "disconnected", nor "proxy ready" on its way.
 */
import { computed, onScopeDispose, ref, watch } from 'vue'
import {
  DELAYED_STATES,
  PRESS_OUTCOMES,
  rawDisplayState,
  TRANSITION_DISPLAY_DELAY_MS,
  type DisplayState,
  type PressedState,
} from '@/display/home'
import type { useConnectionStore } from '@/stores/connection'

export function useDisplayState(connection: ReturnType<typeof useConnectionStore>) {
  const raw = computed(() => rawDisplayState(connection.status, connection.xrayStatus))
  const shown = ref<DisplayState>(raw.value)
  let pending: ReturnType<typeof setTimeout> | undefined
  // The transition a press showed ahead of the stores, and the stores' state it left, until an
  // outcome other than that state, or the action's end.
  let press: { state: PressedState; from: DisplayState } | null = null

  function cancelPending(): void {
    clearTimeout(pending)
    pending = undefined
  }

  function update(): void {
    cancelPending()
    if (press !== null) {
      if (raw.value === press.from || !PRESS_OUTCOMES[press.state].has(raw.value)) return
      press = null
    }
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
    press = null
    shown.value = raw.value
  }

  /** Shows `state` at once, ahead of the stores (the press of the connect button). */
  function showNow(state: PressedState): void {
    cancelPending()
    press = { state, from: raw.value }
    shown.value = state
  }

  /** The stores again, with their delays, once the action a press began is over. */
  function follow(): void {
    press = null
    update()
  }

  onScopeDispose(cancelPending)

  // `follow` also covers an action that a newer one cancelled before it began: it changed nothing
  // that would say so.
  return { raw, shown, resync, showNow, follow }
}
