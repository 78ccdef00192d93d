#!/usr/bin/env node
// Draws the Quorvane mark (a blue shield holding a "Q" ring with a green tail) and writes
// every icon file the app and the host bundle need. Pure Node: zlib for PNG and nothing else,
// so the output is byte-for-byte the same on every machine.
//
//   node scripts/make-icons.mjs          write the files
//   node scripts/make-icons.mjs --check  fail when a written file differs from what it would write

import { deflateSync } from 'node:zlib'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..')

// ---- the mark, in unit coordinates (0..1, y down) ----

const SHIELD = { cx: 0.5, top: 0.08, shoulder: 0.5, tip: 0.94, halfWidth: 0.37, corner: 0.1 }
const RING = { cx: 0.5, cy: 0.45, outer: 0.2, inner: 0.11 }
const TAIL = { x0: 0.575, y0: 0.535, x1: 0.685, y1: 0.665, radius: 0.048, gap: 0.03 }

const SHIELD_LIGHT = [0x5b, 0x94, 0xf8] // top-left of the gradient
const SHIELD_PRIMARY = [0x25, 0x6a, 0xf4] // the brand primary
const SHIELD_DARK = [0x1a, 0x46, 0xc8] // bottom-right
const RING_COLOR = [0xf5, 0xf8, 0xff]
const TAIL_COLOR = [0x34, 0xd3, 0x99] // the accent green

function shieldHalfWidth(y) {
  const { top, shoulder, tip, halfWidth } = SHIELD
  if (y < top || y > tip) return -1
  if (y <= shoulder) return halfWidth
  // Straight sides flow into a pointed base: flat slope at the shoulder, a corner at the tip.
  const t = (y - shoulder) / (tip - shoulder)
  return halfWidth * Math.cos((t * Math.PI) / 2)
}

function insideShield(x, y) {
  const { cx, top, halfWidth, corner } = SHIELD
  const hw = shieldHalfWidth(y)
  const dx = Math.abs(x - cx)
  if (hw < 0 || dx > hw) return false
  // Rounded top corners.
  const ccx = halfWidth - corner
  const ccy = top + corner
  if (y < ccy && dx > ccx) return (dx - ccx) ** 2 + (y - ccy) ** 2 <= corner ** 2
  return true
}

function distanceToTail(x, y) {
  const { x0, y0, x1, y1 } = TAIL
  const vx = x1 - x0
  const vy = y1 - y0
  const t = Math.max(0, Math.min(1, ((x - x0) * vx + (y - y0) * vy) / (vx * vx + vy * vy)))
  return Math.hypot(x - (x0 + t * vx), y - (y0 + t * vy))
}

function mix(a, b, t) {
  return a.map((v, i) => v + (b[i] - v) * t)
}

function shieldColor(x, y) {
  const t = Math.max(0, Math.min(1, (x + y - 0.45) / 1.1))
  return t < 0.5 ? mix(SHIELD_LIGHT, SHIELD_PRIMARY, t * 2) : mix(SHIELD_PRIMARY, SHIELD_DARK, (t - 0.5) * 2)
}

/** Colour at one point, or null where the icon is transparent. */
function colorAt(x, y) {
  if (!insideShield(x, y)) return null
  const tail = distanceToTail(x, y)
  if (tail <= TAIL.radius) return TAIL_COLOR
  if (tail <= TAIL.radius + TAIL.gap) return shieldColor(x, y)
  const r = Math.hypot(x - RING.cx, y - RING.cy)
  if (r >= RING.inner && r <= RING.outer) return RING_COLOR
  return shieldColor(x, y)
}

/** Renders the mark at size x size pixels as straight (not premultiplied) RGBA. */
export function renderMark(size) {
  const samples = size >= 512 ? 6 : 8
  const rgba = Buffer.alloc(size * size * 4)
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0
      let g = 0
      let b = 0
      let a = 0
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const c = colorAt((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
          if (!c) continue
          r += c[0]
          g += c[1]
          b += c[2]
          a += 1
        }
      }
      const o = (py * size + px) * 4
      if (a > 0) {
        rgba[o] = Math.round(r / a)
        rgba[o + 1] = Math.round(g / a)
        rgba[o + 2] = Math.round(b / a)
        rgba[o + 3] = Math.round((a / (samples * samples)) * 255)
      }
    }
  }
  return rgba
}

// ---- PNG ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

export function crc32(bytes) {
  let c = 0xffffffff
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data])
  const out = Buffer.alloc(body.length + 8)
  out.writeUInt32BE(data.length, 0)
  body.copy(out, 4)
  out.writeUInt32BE(crc32(body), body.length + 4)
  return out
}

/** Encodes straight RGBA pixels as an 8-bit RGBA PNG (Paeth-filtered rows). */
export function encodePng(rgba, size) {
  const stride = size * 4
  const raw = Buffer.alloc((stride + 1) * size)
  for (let y = 0; y < size; y++) {
    raw[y * (stride + 1)] = 4 // Paeth
    for (let i = 0; i < stride; i++) {
      const o = y * stride + i
      const left = i >= 4 ? rgba[o - 4] : 0
      const up = y > 0 ? rgba[o - stride] : 0
      const upLeft = i >= 4 && y > 0 ? rgba[o - stride - 4] : 0
      const p = left + up - upLeft
      const pa = Math.abs(p - left)
      const pb = Math.abs(p - up)
      const pc = Math.abs(p - upLeft)
      const predictor = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft
      raw[y * (stride + 1) + 1 + i] = (rgba[o] - predictor) & 0xff
    }
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(size, 0)
  ihdr.writeUInt32BE(size, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 6 // colour type RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// ---- containers ----

/** A Windows icon whose images are stored as PNG. */
export function buildIco(pngsBySize) {
  const sizes = Object.keys(pngsBySize).map(Number).sort((a, b) => a - b)
  const header = Buffer.alloc(6 + 16 * sizes.length)
  header.writeUInt16LE(0, 0)
  header.writeUInt16LE(1, 2) // type: icon
  header.writeUInt16LE(sizes.length, 4)
  let offset = header.length
  sizes.forEach((size, i) => {
    const png = pngsBySize[size]
    const e = 6 + 16 * i
    header[e] = size >= 256 ? 0 : size // 0 means 256
    header[e + 1] = size >= 256 ? 0 : size
    header.writeUInt16LE(1, e + 4) // planes
    header.writeUInt16LE(32, e + 6) // bits per pixel
    header.writeUInt32LE(png.length, e + 8)
    header.writeUInt32LE(offset, e + 12)
    offset += png.length
  })
  return Buffer.concat([header, ...sizes.map((size) => pngsBySize[size])])
}

/** Apple icon element types holding PNG data, with their pixel sizes. */
export const ICNS_TYPES = [
  ['icp4', 16],
  ['icp5', 32],
  ['ic11', 32], // 16@2x
  ['icp6', 64],
  ['ic12', 64], // 32@2x
  ['ic07', 128],
  ['ic08', 256],
  ['ic13', 256], // 128@2x
  ['ic09', 512],
  ['ic14', 512], // 256@2x
]

export function buildIcns(pngsBySize) {
  const elements = ICNS_TYPES.map(([type, size]) => {
    const png = pngsBySize[size]
    const head = Buffer.alloc(8)
    head.write(type, 0, 'latin1')
    head.writeUInt32BE(png.length + 8, 4)
    return Buffer.concat([head, png])
  })
  const body = Buffer.concat(elements)
  const head = Buffer.alloc(8)
  head.write('icns', 0, 'latin1')
  head.writeUInt32BE(body.length + 8, 4)
  return Buffer.concat([head, body])
}

const QRC = `<!DOCTYPE RCC>
<RCC version="1.0">
  <qresource prefix="/icons">
    <file>32x32.png</file>
  </qresource>
</RCC>
`

/** Every output file, keyed by its path relative to the repository root. */
export function buildIconFiles() {
  const png = {}
  for (const size of [16, 32, 48, 64, 128, 256, 512]) png[size] = encodePng(renderMark(size), size)
  return {
    'public/favicon.png': png[64],
    'public/logo.png': png[256],
    'host/icons/32x32.png': png[32],
    'host/icons/128x128.png': png[128],
    'host/icons/128x128@2x.png': png[256],
    'host/icons/icon.ico': buildIco({ 16: png[16], 32: png[32], 48: png[48], 256: png[256] }),
    'host/icons/icon.icns': buildIcns(png),
    'host/icons/icons.qrc': Buffer.from(QRC),
  }
}

function main() {
  const check = process.argv.includes('--check')
  const stale = []
  for (const [path, bytes] of Object.entries(buildIconFiles())) {
    const full = join(ROOT, path)
    if (check) {
      let current = null
      try {
        current = readFileSync(full)
      } catch {
        // missing counts as stale
      }
      if (!current || !current.equals(bytes)) stale.push(path)
      continue
    }
    mkdirSync(dirname(full), { recursive: true })
    writeFileSync(full, bytes)
    console.log(`${path}  ${bytes.length} bytes`)
  }
  if (stale.length) {
    console.error(`out of date (run node scripts/make-icons.mjs): ${stale.join(', ')}`)
    process.exit(1)
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main()
