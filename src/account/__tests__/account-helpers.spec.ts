import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { applyLocale } from '@/i18n'
import { devicePlatformIcon, devicePlatformLabel } from '../device-platform'
import { deviceLimitOf } from '../devices'
import { formatLoginTime, relativeTime } from '../forms'

describe('device-platform', () => {
  it.each([
    ['ios', 'iOS', 'phone_iphone'],
    ['android', 'Android', 'smartphone'],
    ['windows', 'Windows', 'desktop_windows'],
    ['macos', 'macOS', 'laptop_mac'],
    ['mac', 'macOS', 'laptop_mac'],
    ['linux', 'Linux', 'computer'],
    ['web', 'Web', 'language'],
    ['tvos', 'Apple TV', 'tv'],
    ['appletv', 'Apple TV', 'tv'],
    ['androidtv', 'Android TV', 'tv'],
    ['  MacOS ', 'macOS', 'laptop_mac'],
    ['IOS', 'iOS', 'phone_iphone'],
    ['playstation', null, 'devices_other'],
    ['', null, 'devices_other'],
    // Names of the object prototype are not platforms.
    ['constructor', null, 'devices_other'],
    [null, null, 'devices_other'],
    [undefined, null, 'devices_other'],
  ])('%j is labelled %j with the icon %s', (type, label, icon) => {
    expect(devicePlatformLabel(type)).toBe(label)
    expect(devicePlatformIcon(type)).toBe(icon)
  })
})

describe('deviceLimitOf', () => {
  it.each([
    [{ devices: [{ id: 1 }], max_devices: 3 }, 1, 3],
    [{ devices: [{ id: 1 }] }, 1, 1],
    [{ max_devices: 0 }, 0, 1],
    [{ devices: 'none', max_devices: 'x' }, 0, 1],
  ])('reads %j as %i rows with the limit %i', (details, rows, max) => {
    const limit = deviceLimitOf(details)
    expect([limit.devices.length, limit.maxDevices]).toEqual([rows, max])
  })
})

describe('relative time', () => {
  const now = Date.parse('2026-05-20T12:00:00Z')
  const ago = (ms: number) => new Date(now - ms).toISOString()

  beforeEach(() => applyLocale('en'))

  it.each([
    [null, '-'],
    ['', '-'],
    ['not a date', '-'],
    [ago(59_000), 'Just now'],
    [ago(60_000), '1m ago'],
    [ago(59 * 60_000 + 59_000), '59m ago'],
    [ago(61 * 60_000), '1h ago'],
    [ago(23 * 3_600_000 + 3_599_000), '23h ago'],
    [ago(86_400_000), '1d ago'],
    [ago(6 * 86_400_000 + 86_399_000), '6d ago'],
  ])('%s reads %s', (time, text) => {
    expect(relativeTime(time, now)).toBe(text)
  })

  it('gives the local date from 7 days on', () => {
    const eightDays = new Date(now - 8 * 86_400_000)
    expect(relativeTime(eightDays.toISOString(), now)).toBe(eightDays.toLocaleDateString('en'))
    expect(relativeTime(new Date(now - 7 * 86_400_000).toISOString(), now)).not.toMatch(/ago$/)
  })
})

describe('formatLoginTime', () => {
  afterEach(() => {
    applyLocale('en')
    vi.restoreAllMocks()
  })

  it('shows year, two-digit month, day, hour and minute in the current locale, null when absent', async () => {
    expect(await applyLocale('de')).toBe(true)
    const time = new Date(2026, 0, 5, 9, 7)
    expect(formatLoginTime(time.toISOString())).toBe('05.01.2026, 09:07')
    expect(formatLoginTime('')).toBeNull()
    expect(formatLoginTime(null)).toBeNull()
  })

  it('falls back to the platform default for a locale the platform cannot read', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    applyLocale('not a locale!')
    expect(formatLoginTime(new Date(2026, 0, 5, 9, 7).toISOString())).toMatch(/2026/)
  })
})
