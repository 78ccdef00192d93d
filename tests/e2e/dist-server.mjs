// Serves the built front end (dist/) the way the host serves it: index.html carries the content
// security policy with the hash of its inline script and of every script file, and every path
// that is not a file loads the application.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..')
export const dist = path.join(root, 'dist')
export const shots = path.join(root, 'test-results')

export const BASE_POLICY = {
  'default-src': "'self'",
  'script-src': "'self'",
  'style-src': "'self' 'unsafe-inline'",
  'img-src': "'self' https: data:",
  'font-src': "'self' data:",
  'connect-src': "'self' https: ipc: http://ipc.localhost",
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
}

const sha256 = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`

export function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name)
    return statSync(full).isDirectory() ? listFiles(full) : [full]
  })
}

/** index.html with the policy the host adds: inline script hash first, then the script files. */
export function policedIndex() {
  const html = readFileSync(path.join(dist, 'index.html'), 'utf8')
  const inline = [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1])
  assert.equal(inline.length, 1, 'index.html must hold exactly one inline script')
  const files = listFiles(dist).filter((f) => f.endsWith('.js')).sort()
  const hashes = [sha256(inline[0]), ...files.map((f) => sha256(readFileSync(f)))]
  const policy = Object.entries({ ...BASE_POLICY, 'script-src': `'self' ${hashes.join(' ')}` })
    .map(([k, v]) => `${k} ${v}`)
    .join('; ')
  return html.replace(/(<meta charset[^>]*>)/i, `$1\n    <meta http-equiv="Content-Security-Policy" content="${policy}">`)
}

/** Starts the server on a free loopback port; resolves { baseUrl, close }. */
export async function serveDist() {
  const index = policedIndex()
  const server = createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    const file = path.join(dist, path.normalize(urlPath))
    let body
    let type = MIME['.html']
    if (urlPath === '/qwebchannel.js') {
      // The host serves Qt's bridge script here; the fake bridge defines QWebChannel itself.
      body = ''
      type = MIME['.js']
    } else if (urlPath !== '/' && urlPath !== '/index.html' && file.startsWith(dist) && statSync(file, { throwIfNoEntry: false })?.isFile()) {
      body = readFileSync(file)
      type = MIME[path.extname(file)] ?? 'application/octet-stream'
    } else {
      body = index // single-page app: every other path loads the app
    }
    res.writeHead(200, { 'content-type': type })
    res.end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  }
}

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
}
