import { describe, expect, it } from 'vitest'
import { normalizeCountryCode } from '../country'

describe('normalizeCountryCode', () => {
  it.each([
    [' jp ', 'JP'],
    ['Us', 'US'],
    ['cn', 'CN'],
    ['XX', null],
    ['zz', null],
    ['USA', null],
    ['J', null],
    ['J1', null],
    ['', null],
    [86, null],
    [null, null],
    [undefined, null],
    [{ code: 'JP' }, null],
  ])('%j gives %j', (value, expected) => {
    expect(normalizeCountryCode(value)).toBe(expected)
  })
})
