/**
 * Vite plug-in: the module `virtual:flag-icons.css` holds the flag-icons package's own rules for
 * the `fi` class and the 4x3 flag of each listed country code, and nothing else. The package's
 * full stylesheet would pull in every one of its ~540 flag images; the application embeds only
 * the flags it can show.
 */
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import path from 'node:path'
import type { Plugin } from 'vite'

export const FLAG_ICONS_MODULE = 'virtual:flag-icons.css'
const RESOLVED_ID = `\0${FLAG_ICONS_MODULE}`

/** The package's stylesheet split into its shared rules and one 4x3 rule per flag code. */
export function readFlagIconsCss(cssText: string): { base: string; flags: Map<string, string> } {
  const first = cssText.search(/^\.fi-[a-z]/m)
  if (first < 0) throw new Error('flag-icons: no flag rules found in the stylesheet')
  const flags = new Map<string, string>()
  for (const match of cssText.slice(first).matchAll(/^\.fi-([a-z0-9-]+) \{\s*background-image: url\(\.\.\/flags\/4x3\/\1\.svg\);\s*\}/gm)) {
    flags.set(match[1]!, match[0])
  }
  return { base: cssText.slice(0, first).trim(), flags }
}

/**
 * The stylesheet for `codes` (upper or lower case), flag URLs under `flagsUrl`. It sits in the
 * `base` cascade layer, so the application's component and utility classes can size a flag.
 */
export function flagIconsSubset(cssText: string, codes: readonly string[], flagsUrl: string): string {
  const { base, flags } = readFlagIconsCss(cssText)
  const rules = [...new Set(codes.map((code) => code.toLowerCase()))].map((code) => {
    const rule = flags.get(code)
    if (!rule) throw new Error(`flag-icons: no 4x3 flag for "${code}"`)
    return rule.replace('url(../flags/', `url(${flagsUrl}/`)
  })
  return `@layer base {\n${[base, ...rules].join('\n\n')}\n}\n`
}

export default function flagIcons(codes: readonly string[]): Plugin {
  const require = createRequire(import.meta.url)
  const packageDir = path.dirname(require.resolve('flag-icons/package.json'))
  // Root-relative, so Vite's stylesheet pipeline emits each image as an asset of the build.
  let flagsUrl = ''
  return {
    name: 'quorvane-flag-icons-subset',
    configResolved(config) {
      flagsUrl = `/${path.relative(config.root, path.join(packageDir, 'flags')).split(path.sep).join('/')}`
    },
    resolveId: (id) => (id === FLAG_ICONS_MODULE ? RESOLVED_ID : undefined),
    load(id) {
      if (id !== RESOLVED_ID) return undefined
      const cssFile = path.join(packageDir, 'css/flag-icons.css')
      this.addWatchFile(cssFile)
      return flagIconsSubset(readFileSync(cssFile, 'utf8'), codes, flagsUrl)
    },
  }
}
