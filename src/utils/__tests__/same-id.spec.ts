import { describe, expect, it } from 'vitest'
import { findById, sameId } from '../same-id'

describe('sameId', () => {
  it.each([
    [7, 7, true],
    [7, '7', true],
    ['7', 7, true],
    ['auto', 'auto', true],
    [NaN, NaN, true],
    [NaN, 'NaN', true],
    [7, 8, false],
    ['7', '8', false],
    [7, '07', false],
    ['auto', 7, false],
    [null, null, false],
    [undefined, undefined, false],
    [null, undefined, false],
    [null, 'null', false],
    [undefined, 'undefined', false],
    ['null', null, false],
  ])('%j and %j: %j', (a, b, expected) => {
    expect(sameId(a, b)).toBe(expected)
  })
})

describe('findById', () => {
  const items = [{ id: null, name: 'no id' }, { id: '7', name: 'text 7' }, { id: 7, name: 'number 7' }, { id: 8, name: 'eight' }]

  it.each([
    [7, 'text 7'],
    ['8', 'eight'],
    [9, undefined],
    [null, undefined],
    [undefined, undefined],
  ])('%j finds %j', (id, name) => {
    expect(findById(items, id)?.name).toBe(name)
  })
})
