import { describe, expect, it } from 'vitest'
import { sameId } from '../same-id'

describe('sameId', () => {
  it.each([
    [7, 7, true],
    [7, '7', true],
    ['auto', 'auto', true],
    [7, 8, false],
    [7, '07', false],
    ['auto', 7, false],
    [null, null, false],
    [undefined, undefined, false],
    [null, 'null', false],
    [undefined, 'undefined', false],
    ['null', null, false],
  ])('%j and %j: %j', (a, b, expected) => {
    expect(sameId(a, b)).toBe(expected)
  })
})
