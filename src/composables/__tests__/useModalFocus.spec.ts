import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref } from 'vue'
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
