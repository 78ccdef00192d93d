import { describe, expect, it } from 'vitest'
import { COUNTRIES } from '@/constants/countries'
import { SUPPORTED_LOCALES } from '@/i18n'
import {
  avatarInitial,
  expiryLine,
  LANGUAGE_PICKER,
  languageChoices,
  lanFieldValid,
  parseLocalPort,
  platformIcon,
  profileName,
  shownMembership,
} from '../settings'

const codes = (list: { code: string }[]) => list.map((entry) => entry.code)
const PICKER_ORDER = codes([...LANGUAGE_PICKER])

describe('the language picker', () => {
  it('lists every supported language once, each with a flag the embedded flag set has', () => {
    expect([...PICKER_ORDER].sort()).toEqual([...SUPPORTED_LOCALES].sort())
    const tableFlags = new Set(COUNTRIES.map((country) => country.code.toLowerCase()))
    expect(LANGUAGE_PICKER.filter((entry) => !tableFlags.has(entry.flag))).toEqual([])
  })

  it.each([
    { offered: ['de', 'en', 'ja'], current: 'ja', expected: ['ja', 'en', 'de'] },
    { offered: ['de', 'en', 'ja'], current: 'en', expected: ['en', 'ja', 'de'] },
    { offered: ['sk', 'zh-CN', 'xx'], current: 'zh-CN', expected: ['zh-CN', 'sk'] },
    // The current language is not offered: the list stays limited to what the service offers.
    { offered: ['fr', 'de'], current: 'ja', expected: ['de', 'fr'] },
  ])('offered $offered with $current current gives $expected', ({ offered, current, expected }) => {
    expect(codes(languageChoices(offered, current))).toEqual(expected)
  })

  it.each([
    ['no answer', null],
    ['a non-list answer', { languages: ['de'] }],
    ['an empty list', []],
    ['only codes the picker does not know', ['xx', 42]],
  ])('offers all 29 in picker order, current first, for %s', (_label, offered) => {
    const list = codes(languageChoices(offered, 'he'))
    expect(list).toEqual(['he', ...PICKER_ORDER.filter((code) => code !== 'he')])
  })
})

describe('the account card', () => {
  it.each([
    [{ nickname: '  Ada ', username: 'ada1', email: 'a@x.io' }, 'Ada', 'A'],
    [{ nickname: '   ', username: 'bob', email: 'b@x.io' }, 'bob', 'B'],
    [{ email: ' zoe@x.io ' }, 'zoe@x.io', 'Z'],
    [{ nickname: 'émile' }, 'émile', 'É'],
    [{}, null, '?'],
    [null, null, '?'],
  ])('%j is shown as %s with the initial %s', (profile, name, initial) => {
    expect(profileName(profile)).toBe(name)
    expect(avatarInitial(profile)).toBe(initial)
  })

  it('takes the configuration membership, else an active account membership with its end date', () => {
    const fromConfig = { level_name: 'Pro', expires_at: '2030-01-01' }
    const account = { membership: { is_active: true, end_date: '2031-05-05' } }
    expect(shownMembership(fromConfig, account)).toBe(fromConfig)
    expect(shownMembership(null, account)).toMatchObject({ expires_at: '2031-05-05' })
    expect(shownMembership(null, { membership: { is_active: false, end_date: '2031-05-05' } })).toBeNull()
    expect(shownMembership(null, null)).toBeNull()
  })

  it.each([
    [null, null],
    [-1, { key: 'settings.expired', tone: 'danger' }],
    [0, { key: 'settings.expiresToday', tone: 'warning' }],
    [12, { key: 'settings.expiresInDays', values: { n: 12 }, tone: 'normal' }],
  ])('%s days left reads %j', (days, line) => {
    expect(expiryLine(days)).toEqual(line)
  })

  it.each([
    ['windows', 'desktop_windows'],
    ['macos', 'laptop_mac'],
    ['Darwin', 'laptop_mac'],
    ['linux', 'computer'],
    ['unknown', 'devices'],
  ])('the platform %s shows the icon %s', (platform, icon) => {
    expect(platformIcon(platform)).toBe(icon)
  })
})

describe('field checks', () => {
  it.each([
    ['10808', 10808],
    [' 2048 ', 2048],
    ['1024', 1024],
    ['65533', 65533],
    ['1023', null],
    ['80', null],
    // The core also listens on the next two ports.
    ['65534', null],
    ['65535', null],
    ['70000', null],
    ['abc', null],
    ['', null],
    ['12e3', null],
    ['-2000', null],
    ['2048.5', null],
  ])('the port field %j reads as %s', (text, port) => {
    expect(parseLocalPort(text)).toBe(port)
  })

  it.each([
    ['bindAddress', '0.0.0.0', true],
    ['bindAddress', '192.168.1.20', true],
    ['bindAddress', '', true],
    ['bindAddress', 'fe80::1', true],
    ['bindAddress', '::', true],
    ['bindAddress', '256.1.1.1', false],
    ['bindAddress', '192.168.1', false],
    ['bindAddress', 'localhost', false],
    ['bindAddress', '1.2.3.4; rm', false],
    ['bindAddress', '1'.repeat(10_000), false],
    ['username', 'quorvane', true],
    ['username', '', false],
    ['username', '   ', false],
    // A blank password is let through: the commit draws a new one.
    ['password', '\t  ', true],
    ['password', '', true],
    ['password', ' secret ', true],
    ['password', 'x'.repeat(64), true],
    ['password', 'x'.repeat(65), false],
    ['password', 'p'.repeat(10_000), false],
  ] as const)('the LAN %s %j is accepted: %s', (field, value, valid) => {
    expect(lanFieldValid(field, value)).toBe(valid)
  })
})
