/**
 * Keyboard and focus of modal surfaces (dialogs and bottom sheets). While one is open, focus
 * starts inside it, Tab and Shift+Tab go round inside it, and every other element at the top of
 * the document body is `inert`, so neither keys nor clicks reach the page behind it. When it
 * closes, focus goes back to where it was once the page has updated; when that element is
 * disabled or gone by then (closing started work that disables it, or dropped its row), to its
 * nearest ancestor that takes focus, else to the page's main region.
 *
 * Open surfaces form layers: a dialog lies over a sheet (as its z-index does), so a sheet that
 * opens while a dialog is open (the tray can open the node selector) waits beneath it, inert,
 * and takes focus only when the dialog closes.
 */
import { nextTick, onScopeDispose, watch, type Ref } from 'vue'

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
/** Each opener's ancestors when its surface opened: where to look for a place once it is gone. */
const openerAncestors = new WeakMap<HTMLElement, Element[]>()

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

function ancestorsOf(element: Element): Element[] {
  const list: Element[] = []
  for (let node = element.parentElement; node && node !== document.body; node = node.parentElement) list.push(node)
  return list
}

/** Whether focus can rest on `element` now, by script as well as by Tab. */
function canTakeFocus(element: Element): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    element.matches(FOCUSABLE) &&
    !element.matches(':disabled') &&
    !element.closest('[inert]') &&
    isShown(element, document.body)
  )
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
    if (layer.returnTo) openerAncestors.set(layer.returnTo, ancestorsOf(layer.returnTo))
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
  // Closing may disable the opener (work it starts) or drop it (a removed row): look after the update.
  const under = layers.at(-1)
  void nextTick(() => returnFocus(layer, under))
}

/**
 * The places for focus once `closed` has gone, best first, inside `within`: its opener, the
 * opener's nearest ancestors that take focus, the main region.
 */
function* returnPlaces(closed: Layer, within: Element): Generator<HTMLElement> {
  const opener = closed.returnTo
  if (opener) {
    const path = opener.isConnected ? ancestorsOf(opener) : (openerAncestors.get(opener) ?? [])
    for (const element of [opener, ...path]) if (within.contains(element) && canTakeFocus(element)) yield element
  }
  for (const main of within.querySelectorAll('main')) if (canTakeFocus(main)) yield main
}

function returnFocus(closed: Layer, under: Layer | undefined): void {
  // A surface opened meanwhile has taken focus.
  if (layers.at(-1) !== under) return
  // The page placed focus itself (focus inside the closed surface, still leaving, counts as lost).
  const active = document.activeElement
  if (active && active !== document.body && !closed.dialog.contains(active) && canTakeFocus(active)) return
  for (const place of returnPlaces(closed, under?.root ?? document.body)) {
    place.focus({ preventScroll: true })
    if (document.activeElement === place) return
  }
  if (under) focusInto(under)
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
