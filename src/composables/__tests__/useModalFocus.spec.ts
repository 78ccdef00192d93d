import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref, watch } from 'vue'
import AppModal from '@/components/app/AppModal.vue'
import BottomSheet from '@/components/app/BottomSheet.vue'

/** A page with a button, a sheet and a dialog, each opened by the test. */
const Page = defineComponent({
  setup() {
    const sheetOpen = ref(false)
    const dialogOpen = ref(false)
    return { sheetOpen, dialogOpen }
  },
  render() {
    return h('main', [
      h('button', { id: 'behind' }, 'Behind'),
      h(BottomSheet, { visible: this.sheetOpen, labelledby: 'sheet-title' }, () => [
        h('h2', { id: 'sheet-title' }, 'Sheet'),
        h('button', { id: 'in-sheet' }, 'In sheet'),
      ]),
      this.dialogOpen
        ? h(AppModal, { width: 400, labelledby: 'dialog-title' }, () => [
            h('h2', { id: 'dialog-title' }, 'Dialog'),
            h('button', { id: 'first' }, 'First'),
            h('input', { id: 'middle' }),
            h('a', { id: 'last', href: '#x' }, 'Last'),
            h('button', { id: 'disabled', disabled: true }, 'Off'),
            h('button', { id: 'hidden', style: 'display: none' }, 'Hidden'),
          ])
        : null,
    ])
  },
})

let wrapper: VueWrapper<InstanceType<typeof Page>> | undefined
let foreign: HTMLElement | undefined

async function openPage() {
  // Someone else's inert element at the top of the body: never ours to lift.
  foreign = document.createElement('div')
  foreign.setAttribute('inert', '')
  document.body.append(foreign)
  wrapper = mount(Page, { attachTo: document.body })
  byId('behind').focus()
  return wrapper
}

async function set(state: Partial<{ sheetOpen: boolean; dialogOpen: boolean }>) {
  Object.assign(wrapper!.vm, state)
  await nextTick()
  await nextTick()
}

const byId = (id: string) => document.getElementById(id) as HTMLElement
const dialogElement = () => document.querySelector<HTMLElement>('[aria-labelledby=dialog-title]')!
const sheetElement = () => document.querySelector<HTMLElement>('[aria-labelledby=sheet-title]')!
/** The elements at the top of the body that are inert, by what they hold. */
const inertParts = () =>
  [...document.body.children]
    .filter((element) => element.hasAttribute('inert'))
    .map((element) =>
      element === foreign
        ? 'foreign'
        : element.querySelector('#behind')
          ? 'page'
          : element.querySelector('#dialog-title')
            ? 'dialog'
            : 'sheet',
    )
    .sort()

function pressTab(shift = false): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true })
  ;(document.activeElement ?? document.body).dispatchEvent(event)
  return event
}

afterEach(() => {
  wrapper?.unmount()
  foreign?.remove()
  wrapper = foreign = undefined
  document.body.innerHTML = ''
})

describe('a modal dialog', () => {
  it('takes focus, makes everything else inert, and gives both back when it closes', async () => {
    await openPage()
    await set({ dialogOpen: true })
    expect(document.activeElement).toBe(dialogElement())
    expect(inertParts()).toEqual(['foreign', 'page', 'sheet'])

    await set({ dialogOpen: false })
    expect(document.activeElement).toBe(byId('behind'))
    expect(inertParts()).toEqual(['foreign'])
  })

  it.each([
    ['Tab on the last stop goes to the first', 'last', false, 'first'],
    ['Shift+Tab on the first stop goes to the last', 'first', true, 'last'],
    ['Tab on the dialog itself goes to the first stop', 'dialog', false, 'first'],
    ['Shift+Tab on the dialog itself goes to the last stop', 'dialog', true, 'last'],
    ['Tab from outside comes back in', 'behind', false, 'first'],
  ])('%s', async (_, from, shift, to) => {
    await openPage()
    await set({ dialogOpen: true })
    ;(from === 'dialog' ? dialogElement() : byId(from)).focus()
    const event = pressTab(shift)
    expect(event.defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(byId(to))
  })

  it('leaves Tab between two of its own stops to the browser', async () => {
    await openPage()
    await set({ dialogOpen: true })
    byId('first').focus()
    expect(pressTab().defaultPrevented).toBe(false)
  })
})

describe('a dialog over a sheet', () => {
  it('holds focus above the sheet, then hands it back to the sheet and then to the page', async () => {
    await openPage()
    await set({ sheetOpen: true })
    expect(document.activeElement).toBe(sheetElement())
    expect(inertParts()).toEqual(['foreign', 'page'])
    byId('in-sheet').focus()

    await set({ dialogOpen: true })
    expect(document.activeElement).toBe(dialogElement())
    expect(inertParts()).toEqual(['foreign', 'page', 'sheet'])
    byId('last').focus()
    pressTab()
    expect(document.activeElement).toBe(byId('first'))

    await set({ dialogOpen: false })
    expect(document.activeElement).toBe(byId('in-sheet'))
    expect(inertParts()).toEqual(['foreign', 'page'])

    await set({ sheetOpen: false })
    expect(document.activeElement).toBe(byId('behind'))
    expect(inertParts()).toEqual(['foreign'])
  })

  it('a sheet opened while a dialog is open waits beneath it for focus', async () => {
    await openPage()
    await set({ dialogOpen: true })
    byId('middle').focus()
    await set({ sheetOpen: true })
    expect(document.activeElement).toBe(byId('middle'))
    expect(inertParts()).toEqual(['foreign', 'page', 'sheet'])

    await set({ dialogOpen: false })
    expect(document.activeElement).toBe(sheetElement())
    expect(inertParts()).toEqual(['foreign', 'page'])

    await set({ sheetOpen: false })
    expect(document.activeElement).toBe(byId('behind'))
    expect(inertParts()).toEqual(['foreign'])
  })
})

/**
 * A list page whose row button opens a dialog; closing the dialog may, in the same update,
 * disable that button or drop its row, and the page may focus a field of its own.
 */
const ListPage = defineComponent({
  setup() {
    const dialogOpen = ref(false)
    const opener = ref<'enabled' | 'disabled' | 'gone'>('enabled')
    const listTakesFocus = ref(false)
    const focusSearchOnClose = ref(false)
    watch(
      dialogOpen,
      (open) => {
        if (!open && focusSearchOnClose.value) byId('search').focus()
      },
      { flush: 'post' },
    )
    return { dialogOpen, opener, listTakesFocus, focusSearchOnClose }
  },
  render() {
    return h('main', { id: 'main', tabindex: -1 }, [
      h('ul', { id: 'list', tabindex: this.listTakesFocus ? -1 : undefined }, [
        h('li', [
          h('button', { id: 'rename' }, 'Rename'),
          this.opener === 'gone' ? null : h('button', { id: 'opener', disabled: this.opener === 'disabled' }, 'Remove'),
        ]),
      ]),
      h('input', { id: 'search' }),
      this.dialogOpen
        ? h(AppModal, { width: 400, labelledby: 'dialog-title' }, () => [
            h('h2', { id: 'dialog-title' }, 'Dialog'),
            h('button', { id: 'confirm' }, 'Confirm'),
          ])
        : null,
    ])
  },
})

describe('focus after a dialog closes', () => {
  type ListState = Partial<{ dialogOpen: boolean; opener: 'enabled' | 'disabled' | 'gone'; listTakesFocus: boolean; focusSearchOnClose: boolean }>
  let list: VueWrapper<InstanceType<typeof ListPage>> | undefined

  afterEach(() => {
    list?.unmount()
    list = undefined
  })

  async function update(state: ListState) {
    Object.assign(list!.vm, state)
    await nextTick()
    await nextTick()
  }

  it.each([
    ['the opener stays enabled', 'opener', { opener: 'enabled' }],
    ['the opener is disabled as it closes', 'main', { opener: 'disabled' }],
    ["the opener's row is dropped as it closes", 'main', { opener: 'gone' }],
    ['the opener is disabled inside a list that takes focus', 'list', { opener: 'disabled', listTakesFocus: true }],
    ['the page focuses a field of its own as it closes', 'search', { opener: 'disabled', focusSearchOnClose: true }],
  ] as const)('when %s, goes to #%s', async (_, expected, closing) => {
    list = mount(ListPage, { attachTo: document.body })
    byId('opener').focus()
    await update({ dialogOpen: true, listTakesFocus: 'listTakesFocus' in closing })
    expect(document.activeElement).toBe(dialogElement())

    await update({ dialogOpen: false, ...closing })
    expect(document.activeElement).toBe(byId(expected))
  })

  it('goes to the main region when nothing had focus as it opened', async () => {
    list = mount(ListPage, { attachTo: document.body })
    await update({ dialogOpen: true })
    expect(document.activeElement).toBe(dialogElement())
    await update({ dialogOpen: false })
    expect(document.activeElement).toBe(byId('main'))
  })
})

