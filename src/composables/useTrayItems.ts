/**
 * The tray's connection items while the home page is shown: their texts follow the page's shown
 * state, the node it names and the language, and the toggle and node items act on the page. Other pages
 * leave the texts as they were, and the items do nothing there.
 */
import { computed, watch, type Ref } from 'vue'
import { updateTray } from '@/bridge/native-commands'
import { listen, type Unlisten } from '@/bridge/plugins'
import { trayLabels, type DisplayState } from '@/display/home'
import { t } from '@/i18n'
import type { NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore } from '@/stores/connection'

export const TRAY_TOGGLE_EVENT = 'tray://toggle-connection'
export const TRAY_NODE_SELECTOR_EVENT = 'tray://open-node-selector'

export interface TrayItemsOptions {
  shown: Readonly<Ref<DisplayState>>
  /** The node the page names. */
  node: Readonly<Ref<NodeRecord | null>>
  /** The toggle item was picked. */
  onToggle(): void
  /** The node item was picked. */
  onOpenNodes(): void
}

export function useTrayItems(options: TrayItemsOptions) {
  const connection = useConnectionStore()

  const labels = computed(() =>
    trayLabels({ shown: options.shown.value, xrayStatus: connection.xrayStatus, selectedNode: options.node.value }, t),
  )
  let sending = false
  watch(
    () => JSON.stringify(labels.value),
    () => {
      if (sending) void updateTray(labels.value)
    },
  )

  const unlisteners: Promise<Unlisten | null>[] = []

  /** Listens to the items; their texts go out once `sendTexts` is called. */
  function listenToItems(): void {
    for (const [event, handler] of [
      [TRAY_TOGGLE_EVENT, options.onToggle],
      [TRAY_NODE_SELECTOR_EVENT, options.onOpenNodes],
    ] as const) {
      unlisteners.push(
        listen(event, handler).catch((error: unknown) => {
          console.error(`listen ${event}:`, error)
          return null
        }),
      )
    }
  }

  /** Sends the texts now and whenever they change. */
  function sendTexts(): void {
    sending = true
    void updateTray(labels.value)
  }

  function stop(): void {
    for (const pending of unlisteners.splice(0)) void pending.then((unlisten) => unlisten?.())
  }

  return { labels, listenToItems, sendTexts, stop }
}
