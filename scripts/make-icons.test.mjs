// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { inflateSync } from 'node:zlib'
import { buildIconFiles, crc32 } from './make-icons.mjs'

const ROOT = join(import.meta.dirname, '..')
const read = (path) => readFileSync(join(ROOT, path))

/** A small independent PNG reader: checks the structure and returns straight RGBA pixels. */
function decodePng(bytes) {
  expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))
  let offset = 8
  let header = null
  const idat = []
  let ended = false
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset)
    const type = bytes.toString('latin1', offset + 4, offset + 8)
    const body = bytes.subarray(offset + 4, offset + 8 + length)
    expect(bytes.readUInt32BE(offset + 8 + length), `CRC of ${type}`).toBe(crc32(body))
    const data = body.subarray(4)
    if (type === 'IHDR') header = { width: data.readUInt32BE(0), height: data.readUInt32BE(4), depth: data[8], colour: data[9], interlace: data[12] }
    if (type === 'IDAT') idat.push(data)
    if (type === 'IEND') ended = true
    offset += 12 + length
  }
  expect(ended).toBe(true)
  expect(header).toMatchObject({ depth: 8, colour: 6, interlace: 0 })
  const { width, height } = header
  const stride = width * 4
  const raw = inflateSync(Buffer.concat(idat))
  expect(raw.length).toBe((stride + 1) * height)
  const px = Buffer.alloc(stride * height)
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]
    expect(filter, 'row filter type').toBeLessThanOrEqual(4)
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? px[y * stride + i - 4] : 0
      const b = y > 0 ? px[(y - 1) * stride + i] : 0
      const c = i >= 4 && y > 0 ? px[(y - 1) * stride + i - 4] : 0
      const p = a + b - c
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c
      const predictor = [0, a, b, (a + b) >> 1, paeth][filter]
      px[y * stride + i] = (raw[y * (stride + 1) + 1 + i] + predictor) & 0xff
    }
  }
  return { width, height, pixel: (x, y) => [...px.subarray((y * width + x) * 4, (y * width + x) * 4 + 4)] }
}

/** The mark: transparent corners, an opaque blue body at the shield's left shoulder. */
function expectMark(png, size) {
  const image = decodePng(png)
  expect([image.width, image.height]).toEqual([size, size])
  for (const [x, y] of [[0, 0], [size - 1, 0], [0, size - 1], [size - 1, size - 1]]) expect(image.pixel(x, y)[3]).toBe(0)
  const [r, g, b, a] = image.pixel(Math.round(size * 0.22), Math.round(size * 0.45))
  expect(a).toBe(255)
  expect(b).toBeGreaterThan(200)
  expect(r).toBeLessThan(120)
  expect(g).toBeLessThan(170)
}

describe('icon files', () => {
  // Renders every size with 36-64 samples a pixel: seconds of work that a loaded CI machine
  // stretches well past the default limit.
  it('are exactly what the generator writes', { timeout: 60_000 }, () => {
    for (const [path, bytes] of Object.entries(buildIconFiles())) expect(read(path).equals(bytes), path).toBe(true)
  })

  it.each([
    ['public/favicon.png', 64],
    ['public/logo.png', 256],
    ['host/icons/32x32.png', 32],
    ['host/icons/128x128.png', 128],
    ['host/icons/128x128@2x.png', 256],
  ])('%s is a %i px RGBA mark', (path, size) => {
    expectMark(read(path), size)
  })

  it('icon.ico holds PNG images whose directory entries match them', () => {
    const ico = read('host/icons/icon.ico')
    expect([ico.readUInt16LE(0), ico.readUInt16LE(2)]).toEqual([0, 1])
    const count = ico.readUInt16LE(4)
    expect(count).toBeGreaterThan(0)
    let expectedOffset = 6 + 16 * count
    const sizes = []
    for (let i = 0; i < count; i++) {
      const e = 6 + 16 * i
      const size = ico[e] || 256
      expect(ico[e + 1] || 256).toBe(size)
      const length = ico.readUInt32LE(e + 8)
      const offset = ico.readUInt32LE(e + 12)
      expect(offset).toBe(expectedOffset)
      expectMark(ico.subarray(offset, offset + length), size)
      expectedOffset += length
      sizes.push(size)
    }
    expect(expectedOffset).toBe(ico.length)
    expect(sizes).toEqual(expect.arrayContaining([16, 32, 256]))
  })

  it('icon.icns is a well-formed container of correctly sized PNG elements', () => {
    // Pixel sizes of Apple's PNG-carrying element types.
    const sizeOfType = { icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic09: 512, ic10: 1024, ic11: 32, ic12: 64, ic13: 256, ic14: 512 }
    const icns = read('host/icons/icon.icns')
    expect(icns.toString('latin1', 0, 4)).toBe('icns')
    expect(icns.readUInt32BE(4)).toBe(icns.length)
    const types = []
    for (let offset = 8; offset < icns.length; ) {
      const type = icns.toString('latin1', offset, offset + 4)
      const length = icns.readUInt32BE(offset + 4)
      expect(Object.keys(sizeOfType)).toContain(type)
      expect(offset + length).toBeLessThanOrEqual(icns.length)
      expectMark(icns.subarray(offset + 8, offset + length), sizeOfType[type])
      types.push(type)
      offset += length
    }
    expect(types).toEqual(expect.arrayContaining(['ic07', 'ic08', 'ic12']))
  })

  it('icons.qrc compiles the tray icon in as :/icons/32x32.png', () => {
    const qrc = read('host/icons/icons.qrc').toString()
    expect(qrc).toMatch(/<qresource prefix="\/icons">\s*<file>32x32\.png<\/file>\s*<\/qresource>/)
  })
})
