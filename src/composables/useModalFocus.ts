/**
 * Keyboard and focus of modal surfaces (dialogs and bottom sheets). While one is open, focus
 * starts inside it, Tab and Shift+Tab go round inside it, and every other element at the top of
 * the document body is `inert`, so neither keys nor clicks reach the page behind it. When it
 * closes, focus goes back to where it was.
 *
 * Open surfaces form layers: a dialog lies over a sheet (as its z-index does), so a sheet that
 * opens while a dialog is open (the tray can open the node selector) waits beneath it, inert,
 * and takes focus only when the dialog closes.
 */
import { onScopeDispose, watch, type Ref } from 'vue'

/** Stacking level: dialogs above sheets. */
export type ModalLevel = 'sheet' | 'dialog'

const LEVEL_ORDER: Record<ModalLevel, number> = { sheet: 1, dialog: 2 }

const FOCUSABLE = [
  'a[href]',
  'area[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'iframe',
  '[contenteditable=""]',
  '[contenteditable="true"]',
  '[tabindex]',
].join(',')

interface Layer {
  dialog: HTMLElement
  /** The dialog's ancestor at the top of the body: what stays live while the layer is on top. */
  root: Element
  order: number
  /**
   * Where focus goes when the layer closes; null while a layer beneath it holds that place
   * (focus then goes into that layer).
   */
  returnTo: HTMLElement | null
}

const layers: Layer[] = []
/** Elements this module made inert (others' inert elements are left alone). */
const madeInert = new Set<Element>()

function topLevelAncestor(element: Element): Element {
  let node = element
  while (node.parentElement && node.parentElement !== document.body) node = node.parentElement
  return node
}

function isShown(element: HTMLElement, within: HTMLElement): boolean {
  if (getComputedStyle(element).visibility === 'hidden') return false
  for (let node: HTMLElement | null = element; node && node !== within.parentElement; node = node.parentElement) {
    if (node.hidden || getComputedStyle(node).display === 'none') return false
  }
  return true
}

/** The elements Tab visits inside `dialog`, in document order. */
export function tabStops(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => element.tabIndex >= 0 && !element.closest('[inert]') && isShown(element, dialog),
  )
}

function focusInto(layer: Layer): void {
  if (layer.dialog.contains(document.activeElement)) return
  // The dialog itself rather than its first button: a forced update's first button quits.
  layer.dialog.focus({ preventScroll: true })
}

function applyInert(): void {
  const top = layers.at(-1)
  const wanted = new Set<Element>()
  if (top) {
    for (const child of document.body.children) if (child !== top.root) wanted.add(child)
  }
  for (const element of madeInert) {
    if (wanted.has(element)) continue
    element.removeAttribute('inert')
    madeInert.delete(element)
  }
  for (const element of wanted) {
    if (madeInert.has(element) || element.hasAttribute('inert')) continue
    element.setAttribute('inert', '')
    madeInert.add(element)
  }
}

function onKeydown(event: KeyboardEvent): void {
  const top = layers.at(-1)
  if (!top || event.key !== 'Tab' || event.defaultPrevented) return
  const stops = tabStops(top.dialog)
  const active = document.activeElement
  const first = stops[0]
  const last = stops.at(-1)
  const outside = !top.dialog.contains(active) || active === top.dialog
  if (!first || !last) {
    event.preventDefault()
    top.dialog.focus({ preventScroll: true })
  } else if (event.shiftKey && (outside || active === first)) {
    event.preventDefault()
    last.focus()
  } else if (!event.shiftKey && (outside || active === last)) {
    event.preventDefault()
    first.focus()
  }
}

function open(dialog: HTMLElement, level: ModalLevel): Layer {
  const order = LEVEL_ORDER[level]
  const layer: Layer = { dialog, root: topLevelAncestor(dialog), order, returnTo: null }
  let index = layers.length
  while (index > 0 && layers[index - 1]!.order > order) index--
  layers.splice(index, 0, layer)
  if (layers.length === 1) document.addEventListener('keydown', onKeydown, true)
  const above = layers[index + 1]
  if (above) {
    // Opened beneath a higher layer: it inherits that layer's way back and becomes its own.
    layer.returnTo = above.returnTo
    above.returnTo = null
  } else {
    const active = document.activeElement
    layer.returnTo = active instanceof HTMLElement && active !== document.body ? active : null
  }
  applyInert()
  if (!above) focusInto(layer)
  return layer
}

function close(layer: Layer): void {
  const index = layers.indexOf(layer)
  if (index < 0) return
  const wasTop = index === layers.length - 1
  layers.splice(index, 1)
  const above = layers[index]
  if (above && (above.returnTo === null || layer.root.contains(above.returnTo))) above.returnTo = layer.returnTo
  applyInert()
  if (layers.length === 0) document.removeEventListener('keydown', onKeydown, true)
  if (!wasTop) return
  const next = layers.at(-1)
  const target = layer.returnTo
  if (next && !(target && next.root.contains(target))) focusInto(next)
  else if (target?.isConnected && !target.closest('[inert]')) target.focus({ preventScroll: true })
}

/**
 * Holds focus in `dialog` while it is in the document (a template ref; null while closed), at
 * `level`. The dialog element needs `tabindex="-1"`: it takes focus when the surface opens.
 */
export function useModalFocus(dialog: Readonly<Ref<HTMLElement | null>>, level: ModalLevel): void {
  let layer: Layer | null = null
  const release = () => {
    if (layer) close(layer)
    layer = null
  }
  watch(
    dialog,
    (element) => {
      if (layer && layer.dialog !== element) release()
      if (element && !layer) layer = open(element, level)
    },
    // Synchronous: the ref is set before the children's mounted hooks run, so the element that had
    // focus is still known when a dialog focuses a field of its own on mounting.
    { flush: 'sync', immediate: true },
  )
  onScopeDispose(release)
}
