import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import type { DeviceRecord, DeviceSummary } from '@/account/devices'
import { i18n } from '@/i18n'
import DevicesPage from '@/pages/DevicesPage.vue'
import { useUserStore } from '@/stores/user'
import {
  $,
  $$,
  buttonNamed,
  click,
  loginDataFor,
  refusal,
  textOf,
  useAccountWorld,
} from '@/test-support/account-world'
import { ok, type ServiceAnswer } from '@/test-support/fake-service'

const world = useAccountWorld({ signedIn: true })

const minutesAgo = (n: number) => new Date(Date.now() - n * 60_000).toISOString()

/** The service's device list of one account, changed by rename and delete. */
function account(devices: DeviceRecord[], max = 3) {
  const list = devices.map((d) => ({ ...d }))
  const summary = (): DeviceSummary => ({ active: list.length, max_devices: max, can_add_more: list.length < max })
  world.service.on('GET /client/devices', () => ok({ devices: list, summary: summary() }))
  return list
}

const THIS_MAC: DeviceRecord = {
  id: 1,
  device_name: 'Work Mac',
  device_type: 'macos',
  is_current: true,
  is_online: true,
  os_name: 'macOS',
  os_version: '15.1',
  last_active_at: minutesAgo(0.5),
}
const PHONE: DeviceRecord = {
  id: 2,
  device_name: 'Phone',
  device_type: 'Android',
  is_online: false,
  os_name: null,
  last_active_at: null,
  last_login_at: minutesAgo(61),
  last_location: '198.51.100.4',
}

const rows = () => $$('[data-testid=device]')
const devicesRequests = () => world.service.requests.filter((r) => r.path === '/client/devices')

/** Routes "<method> /devices/<id>" for each of `ids` to `handler`. */
function onDevice(method: 'PUT' | 'DELETE', handler: (id: string, body: unknown) => ServiceAnswer, ids: (number | string)[]) {
  for (const id of ids) world.service.on(`${method} /devices/${id}`, (request) => handler(String(id), request.body))
}

describe('devices page', () => {
  it('shows the quota and each device with platform, online dot, system, last activity and address', async () => {
    account([THIS_MAC, PHONE])
    await world.open('/devices')

    expect(textOf($('[data-testid=quota-count]'))).toBe('2 / 3')
    expect(textOf($('[data-testid=quota-note]'))).toBe('You can add 1 more')
    expect(textOf($('[data-testid=quota-percent]'))).toBe('67%')
    expect($('[data-testid=quota-bar]')!.style.width).toBe(`${(2 / 3) * 100}%`)
    expect($('[data-testid=quota-bar]')!.className).toContain('bg-tx-accent')
    expect(textOf($('h2'))).toBe('My Devices (2)')

    const [mac, phone] = rows()
    expect(mac!.querySelector('[data-testid=platform-icon]')?.textContent?.trim()).toBe('laptop_mac')
    expect(mac!.querySelector('[data-testid=online-dot]')).not.toBeNull()
    expect(textOf(mac!.querySelector('[data-testid=current-device]'))).toBe('This device')
    expect(mac!.querySelector('[data-testid=remove]')).toBeNull()
    expect(textOf(mac)).toContain('macOS 15.1')
    expect(textOf(mac!.querySelector('[data-testid=last-active]'))).toBe('Last active · Just now')

    expect(phone!.querySelector('[data-testid=platform-icon]')?.textContent?.trim()).toBe('smartphone')
    expect(phone!.querySelector('[data-testid=online-dot]')).toBeNull()
    expect(phone!.querySelector('[data-testid=remove]')).not.toBeNull()
    expect(textOf(phone!.querySelector('[data-testid=last-active]'))).toBe('Last active · 1h ago')
    expect(textOf(phone)).toContain('IP: 198.51.100.4')
    expect(textOf($('[data-testid=devices-page]'))).toContain('Removing a device signs it out')
  })

  it('shows a full quota in amber at 100 % and an empty list as such', async () => {
    world.service.on('GET /client/devices', ok({ devices: [], summary: { active: 3, max_devices: 3, can_add_more: false } }))
    await world.open('/devices')
    expect(textOf($('[data-testid=quota-note]'))).toBe('Device limit reached')
    expect(textOf($('[data-testid=quota-percent]'))).toBe('100%')
    expect($('[data-testid=quota-bar]')!.className).toContain('bg-tx-warning')
    expect(textOf($('[data-testid=no-devices]'))).toBe('No devices yet')
  })

  it.each([
    [refusal(500, 'INTERNAL_ERROR'), 'Server error. Please try again later.'],
    [{ status: 200, body: { success: false } }, 'Request failed'],
    [{ networkError: true }, 'Failed to fetch'],
  ])('shows a failed load (%j) in place of the list, with a retry', async (answer, text) => {
    let failing = true
    world.service.on('GET /client/devices', () => (failing ? answer : ok({ devices: [PHONE] })))
    await world.open('/devices')
    expect(textOf($('[data-testid=devices-error] [role=alert]'))).toBe(text)
    expect(rows()).toEqual([])

    failing = false
    await click($('[data-testid=retry]'))
    expect($('[data-testid=devices-error]')).toBeNull()
    expect(rows()).toHaveLength(1)
  })

  it('refreshes on request and keeps the list while it does', async () => {
    account([PHONE])
    await world.open('/devices')
    let answer!: () => void
    world.service.on('GET /client/devices', { ...ok({ devices: [PHONE, THIS_MAC] }), after: new Promise<void>((r) => (answer = r)) })
    await click($('[data-testid=refresh]'))
    expect($<HTMLButtonElement>('[data-testid=refresh]')!.disabled).toBe(true)
    expect(rows()).toHaveLength(1)
    answer()
    await flushPromises()
    expect(rows()).toHaveLength(2)
    expect(devicesRequests()).toHaveLength(2)
  })

  it('waits for the session before it loads, then loads once', async () => {
    world.files.saved.delete('auth.bin')
    account([PHONE])
    const page = mount(DevicesPage, { global: { plugins: [world.pinia, i18n] } })
    await flushPromises()
    expect(devicesRequests()).toEqual([])
    await useUserStore().setAuth(loginDataFor('ada@example.com'))
    await flushPromises()
    await useUserStore().setAuth({ tokens: { access_token: 'second', refresh_token: 'r2' } })
    await flushPromises()
    expect(devicesRequests()).toHaveLength(1)
    expect(page.findAll('[data-testid=device]')).toHaveLength(1)
    page.unmount()
  })
})

describe('renaming a device', () => {
  it('saves the trimmed name with Enter and loads the list again', async () => {
    const list = account([THIS_MAC, PHONE])
    onDevice('PUT', (id, body) => {
      list.find((d) => String(d.id) === id)!.device_name = (body as { name: string }).name
      return ok({})
    }, [1, 2])
    await world.open('/devices')
    await click(rows()[1]!.querySelector('[data-testid=rename]'))
    const input = $<HTMLInputElement>('[data-testid=rename-dialog] input')!
    expect(input.value).toBe('Phone')

    input.value = '  Pixel 9  '
    input.dispatchEvent(new Event('input'))
    await flushPromises()
    $('[data-testid=rename-dialog]')!.dispatchEvent(new Event('submit', { cancelable: true }))
    await flushPromises()

    expect(world.service.requests.filter((r) => r.method === 'PUT').map((r) => [r.path, r.body])).toEqual([
      ['/devices/2', { name: 'Pixel 9' }],
    ])
    expect($('[data-testid=rename-dialog]')).toBeNull()
    expect(textOf(rows()[1]!.querySelector('[data-testid=device-name]'))).toBe('Pixel 9')
  })

  it('does nothing with a blank name and closes on Cancel', async () => {
    account([PHONE])
    await world.open('/devices')
    await click(rows()[0]!.querySelector('[data-testid=rename]'))
    const input = $<HTMLInputElement>('[data-testid=rename-dialog] input')!
    input.value = '   '
    input.dispatchEvent(new Event('input'))
    await flushPromises()
    expect(buttonNamed('Save')!.disabled).toBe(true)
    $('[data-testid=rename-dialog]')!.dispatchEvent(new Event('submit', { cancelable: true }))
    await flushPromises()
    expect(world.service.requests.filter((r) => r.method === 'PUT')).toEqual([])
    await click(buttonNamed('Cancel'))
    expect($('[data-testid=rename-dialog]')).toBeNull()
  })

  it('a failed rename leaves the dialog open with an empty name and shows the error in place of the list', async () => {
    account([PHONE])
    onDevice('PUT', () => refusal(404, 'DEVICE_NOT_FOUND'), [2])
    await world.open('/devices')
    await click(rows()[0]!.querySelector('[data-testid=rename]'))
    $('[data-testid=rename-dialog]')!.dispatchEvent(new Event('submit', { cancelable: true }))
    await flushPromises()
    expect($<HTMLInputElement>('[data-testid=rename-dialog] input')!.value).toBe('')
    expect(textOf($('[data-testid=devices-error] [role=alert]'))).toBe('Device not found')
    // A device that is gone is no reason to sign out.
    expect(useUserStore().isLoggedIn).toBe(true)
  })
})

describe('removing a device', () => {
  it('asks first; a click beside the question cancels it', async () => {
    account([THIS_MAC, PHONE])
    await world.open('/devices')
    await click(rows()[1]!.querySelector('[data-testid=remove]'))
    expect(textOf($('[data-testid=remove-dialog]'))).toContain('Remove this device?')
    await click($('[data-testid=remove-dialog]')!.closest('[role=dialog]')!.parentElement)
    expect($('[data-testid=remove-dialog]')).toBeNull()
    expect(world.service.requests.filter((r) => r.method === 'DELETE')).toEqual([])
  })

  it('removes the device after confirmation, spinning meanwhile, and loads the list again', async () => {
    const list = account([THIS_MAC, PHONE])
    let answer!: () => void
    onDevice('DELETE', (id) => {
      list.splice(list.findIndex((d) => String(d.id) === id), 1)
      return { ...ok({}), after: new Promise<void>((r) => (answer = r)) }
    }, [2])
    await world.open('/devices')
    await click(rows()[1]!.querySelector('[data-testid=remove]'))
    await click(buttonNamed('Remove'))
    expect($('[data-testid=remove-dialog]')).toBeNull()
    const button = rows()[1]!.querySelector<HTMLButtonElement>('[data-testid=remove]')!
    expect(button.disabled).toBe(true)

    answer()
    await flushPromises()
    expect(rows().map((row) => textOf(row.querySelector('[data-testid=device-name]')))).toEqual(['Work Mac'])
    expect(textOf($('[data-testid=quota-count]'))).toBe('1 / 3')
  })

  it('shows a refused removal in place of the list', async () => {
    account([THIS_MAC, PHONE])
    onDevice('DELETE', () => refusal(429, 'RATE_LIMIT'), [2])
    await world.open('/devices')
    await click(rows()[1]!.querySelector('[data-testid=remove]'))
    await click(buttonNamed('Remove'))
    expect(textOf($('[data-testid=devices-error] [role=alert]'))).toBe('Too many requests. Please try again later.')
  })
})
