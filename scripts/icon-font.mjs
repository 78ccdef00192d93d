// The icon font is cut down at build time to the glyphs the front end names. An icon is named
// in one of these ways, and only these count:
//   - the literal text of an element whose class holds `material-symbols-outlined`, or the quoted
//     strings of the `{{ expression }}` it holds (`{{ open ? 'expand_less' : 'expand_more' }}`);
//   - an `icon="name"` attribute, or the quoted strings of an `:icon="expression"` binding;
//   - a string given to `icon`, to a name ending in `Icon` or `_ICON` (`icon: 'home'`,
//     `const UNKNOWN_ICON = 'devices_other'`);
//   - the values of an object, or the strings of an array, given to a name ending in `Icons` or
//     `_ICONS` (`const DEVICE_ICONS = { ios: 'smartphone' }`).
// A named icon the font does not have fails the build.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

// Debian's interpreter, where python3-fonttools is installed, even when another python3 is first
// on PATH.
const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'
const ICON_CLASS = 'material-symbols-outlined'
const quoted = /(['"`])([^'"`\n]*?)\1/g
// The strings an expression may give: compared strings (`reason === 'expired' ? ...`) are not.
const comparison = /(?:===|!==|==|!=)\s*(['"`])[^'"`\n]*?\1|(['"`])[^'"`\n]*?\2\s*(?:===|!==|==|!=)/g
const stringsIn = (expression) => [...expression.replace(comparison, '').matchAll(quoted)].map((m) => m[2])

/** The icon names one source file gives, in order of appearance, repeats included. */
export function iconNamesIn(text) {
  const names = []
  // Elements carrying the icon class: their text, literal or an interpolation.
  const element = /<([a-zA-Z][\w-]*)\b[^>]*\bclass\s*=\s*"[^"]*\bmaterial-symbols-outlined\b[^"]*"[^>]*>([^<]*)</g
  for (const m of text.matchAll(element)) {
    const content = m[2].trim()
    if (!content) continue
    const interpolations = [...content.matchAll(/\{\{([\s\S]*?)\}\}/g)]
    if (interpolations.length === 0) names.push(content)
    for (const i of interpolations) names.push(...stringsIn(i[1]))
  }
  for (const m of text.matchAll(/(?:v-bind)?:icon\s*=\s*"([^"]*)"/g)) names.push(...stringsIn(m[1]))
  // Also an `icon="name"` attribute.
  const assigned = /(?<![\w:@-])(?:icon|\w*Icon|\w*_ICON)\s*[:=]\s*(['"`])([^'"`\n]+)\1/g
  for (const m of text.matchAll(assigned)) names.push(m[2])
  const table = /(?<![\w:@-])(?:icons|\w*Icons|\w*_ICONS)\b[^=\n]*=\s*(?:\{([^}]*)\}|\[([^\]]*)\])/g
  for (const m of text.matchAll(table)) {
    if (m[1] !== undefined) for (const v of m[1].matchAll(/:\s*(['"`])([^'"`\n]+)\1/g)) names.push(v[2])
    else names.push(...stringsIn(m[2]))
  }
  return names.filter((name) => name !== ICON_CLASS)
}

function* sourceFiles(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) {
      if (entry.name !== '__tests__' && entry.name !== 'test-support') yield* sourceFiles(path)
    } else if (/\.(vue|ts)$/.test(entry.name) && !/\.(spec|test)\.ts$/.test(entry.name)) {
      yield path
    }
  }
}

/** Every icon name the sources under `dir` give, sorted, each once. */
export function collectIconNames(dir) {
  const names = new Set()
  for (const file of sourceFiles(dir)) for (const name of iconNamesIn(readFileSync(file, 'utf8'))) names.add(name)
  return [...names].sort()
}

/**
 * The woff2 `font` cut down to the ligatures of `names` (fontTools, scripts/subset-icon-font.py).
 * Throws, naming them, when the font lacks some of the icons.
 */
export function subsetIconFont(font, names) {
  const dir = mkdtempSync(join(tmpdir(), 'icon-font-'))
  try {
    const input = join(dir, 'in.woff2')
    const output = join(dir, 'out.woff2')
    writeFileSync(input, font)
    try {
      execFileSync(python, [join(import.meta.dirname, 'subset-icon-font.py'), input, output, ...names], {
        stdio: ['ignore', 'pipe', 'pipe'],
      })
    } catch (e) {
      throw new Error(`icon font subset failed: ${String(e.stderr || e.message).trim()}`)
    }
    return readFileSync(output)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}
