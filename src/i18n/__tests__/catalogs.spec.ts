/**
 * Checks every catalog in `locales/` against English and English against the fixed key list,
 * placeholders and texts kept beside this file. Translators add a catalog and run this file.
 */
import { beforeAll, describe, expect, it } from 'vitest'
import { i18n, loadLocaleMessages } from '..'
import { SUPPORTED_LOCALES } from '../locale'
import { MAX_LOCAL_PORT, MIN_LOCAL_PORT } from '@/stores/settings'
import keyList from './catalog-keys.json'
import fixedTexts from './catalog-texts.json'

type Texts = Map<string, unknown>

const catalogFiles = import.meta.glob<unknown>('../locales/*.json', { eager: true, import: 'default' })
const catalogs = new Map<string, Texts>(
  Object.entries(catalogFiles).map(([file, catalog]) => [file.replace(/^.*\/(.+)\.json$/, '$1'), leaves(catalog)]),
)
const english = catalogs.get('en')!
const codes = [...catalogs.keys()]
const translations = codes.filter((code) => code !== 'en')

/** Names a translation may keep exactly as English writes them. */
const UNTRANSLATED_NAMES = ['Quorvane', 'Kill Switch', 'Stream Boost', 'Xray', 'xray', 'VLESS', 'Google', 'Apple']
/**
 * Texts that are the language's own word although English spells it the same: checked by hand,
 * kept short. Anything else identical to English is a leftover.
 */
const SAME_AS_ENGLISH: Record<string, readonly string[]> = {
  es: ['settings.general', 'nodes.continentAsia'],
  fr: ['nodes.continentEurope', 'announcements.typeMaintenance'],
  it: [
    'app.nav.home',
    'login.password',
    'register.password',
    'settings.lanSharePass',
    'settings.privacy',
    'nodes.continentAsia',
    'nodes.continentAfrica',
    'nodes.continentOceania',
  ],
  nl: ['settings.privacy'],
  pl: ['nodes.continentOceania'],
  ro: ['settings.general', 'nodes.continentAsia', 'nodes.continentAfrica', 'nodes.continentOceania'],
}
/** Keys whose English texts differ and whose translations must differ as well. */
const DISTINCT_TEXTS = [
  ['errors.loginFailed', 'settings.notLoggedIn'],
  ['errors.connectionFailed', 'tray.disconnected'],
  ['home.expiresIn', 'settings.expired'],
] as const
/**
 * China in each language. The direct sites of the kill-switch warning are mainland China's: a
 * "domestic" site would be the reader's own country's (only the Chinese catalog may say so).
 */
const CHINA: Record<string, string> = {
  ar: 'الصين',
  bg: 'Китай',
  cs: 'Čín',
  de: 'China',
  el: 'Κίνα',
  es: 'China',
  fil: 'China',
  fr: 'Chine',
  he: 'סין',
  hi: 'चीन',
  hu: 'kínai',
  id: 'Tiongkok',
  it: 'Cina',
  ja: '中国',
  jv: 'Tiongkok',
  ko: '중국',
  ms: 'China',
  nl: 'Chinese',
  pa: 'ਚੀਨ',
  pl: 'Chin',
  pt: 'China',
  ro: 'China',
  sk: 'Čín',
  sv: 'kina',
  th: 'จีน',
  vi: 'Trung Quốc',
  'zh-TW': '中國',
}
/** Texts that state the local port's range: they must give the bounds the settings accept. */
const PORT_RANGE_KEYS = ['settings.invalidPort', 'settings.localPortDesc', 'settings.portMovedIntoRange']
/** Acronyms and codes such as VPN, SOCKS5, HTTP, 2MB. */
const SHORT_CODE = /\b[A-Z0-9]{2,6}\b/g
const PLACEHOLDER = /\{\s*(?:'([^']*)'|([^}]*?))\s*\}/g

function leaves(node: unknown, prefix = ''): Texts {
  const out: Texts = new Map()
  if (node === null || typeof node !== 'object' || Array.isArray(node)) return out.set(prefix, node)
  for (const [name, child] of Object.entries(node)) {
    for (const [key, value] of leaves(child, prefix ? `${prefix}.${name}` : name)) out.set(key, value)
  }
  return out
}

function textOf(catalog: Texts, key: string): string {
  const value = catalog.get(key)
  return typeof value === 'string' ? value : ''
}

/** Named placeholders, sorted; literal interpolations such as {'@'} are not placeholders. */
function placeholders(text: string): string[] {
  const names = [...text.matchAll(PLACEHOLDER)].filter((m) => m[1] === undefined).map((m) => m[2]!)
  return [...new Set(names)].sort()
}

/** What the text must read once rendered: placeholders filled, literals unquoted. */
function rendered(text: string, values: Record<string, string>): string {
  return text.replace(PLACEHOLDER, (_m, literal: string | undefined, name: string) => literal ?? values[name]!)
}

function looksUntranslated(text: string): boolean {
  let rest = text.replace(PLACEHOLDER, ' ')
  for (const name of UNTRANSLATED_NAMES) rest = rest.split(name).join(' ')
  return /\p{L}/u.test(rest.replace(SHORT_CODE, ' '))
}

const listedKeys = Object.entries(keyList.sections).flatMap(([section, names]) =>
  names.map((name) => `${section}.${name}`),
)
const listedPlaceholders: Record<string, string[]> = keyList.placeholders

describe('English catalog', () => {
  it('holds exactly the listed keys, grouped and ordered as listed', () => {
    expect(listedKeys).toHaveLength(444)
    expect([...english.keys()]).toEqual(listedKeys)
  })

  it('uses exactly the listed placeholders, and none elsewhere', () => {
    const wrong = listedKeys
      .map((key) => ({ key, found: placeholders(textOf(english, key)), want: [...(listedPlaceholders[key] ?? [])].sort() }))
      .filter(({ found, want }) => found.join() !== want.join())
    expect(wrong).toEqual([])
  })
})

describe('English and Chinese catalogs', () => {
  it.each(['en', 'zh-CN'] as const)('%s carries the fixed texts', (code) => {
    const catalog = catalogs.get(code)!
    const wrong = Object.entries(fixedTexts.texts as Record<string, { en: string; 'zh-CN'?: string }>)
      .filter(([, texts]) => texts[code] !== undefined)
      .map(([key, texts]) => ({ key, want: texts[code], found: catalog.get(key) }))
      .filter(({ want, found }) => want !== found)
    expect(wrong).toEqual([])
  })
})

describe('every catalog', () => {
  it('is bundled under a supported code', () => {
    expect(codes).toEqual(expect.arrayContaining(['en', 'zh-CN']))
    expect(codes.filter((code) => !(SUPPORTED_LOCALES as readonly string[]).includes(code))).toEqual([])
  })

  it('names the supported languages by the fixed names', () => {
    expect(Object.keys(fixedTexts.languageNames).sort()).toEqual([...SUPPORTED_LOCALES].sort())
  })

  describe.each(codes)('%s', (code) => {
    const catalog = catalogs.get(code)!
    // Through the application's own loader: every catalog but English arrives on demand.
    beforeAll(() => loadLocaleMessages(code))

    it('has the same keys as English', () => {
      expect({
        missing: [...english.keys()].filter((key) => !catalog.has(key)),
        extra: [...catalog.keys()].filter((key) => !english.has(key)),
      }).toEqual({ missing: [], extra: [] })
    })

    it('has a text for every key', () => {
      const empty = [...catalog].filter(([, value]) => typeof value !== 'string' || value.trim() === '')
      expect(empty.map(([key]) => key)).toEqual([])
    })

    it('uses the same placeholders as English', () => {
      const wrong = [...english.keys()]
        .filter((key) => catalog.has(key))
        .map((key) => ({ key, found: placeholders(textOf(catalog, key)), want: placeholders(textOf(english, key)) }))
        .filter(({ found, want }) => found.join() !== want.join())
      expect(wrong).toEqual([])
    })

    it('writes each language name as the language itself does', () => {
      const wrong = Object.entries(fixedTexts.languageNames)
        .map(([language, name]) => ({ language, name, found: catalog.get(`language.${language}`) }))
        .filter(({ name, found }) => name !== found)
      expect(wrong).toEqual([])
    })

    it('renders every text through the translator exactly as written', () => {
      const translate = i18n.global as unknown as {
        t(key: string, values: Record<string, string>, options: { locale: string }): string
        te(key: string, locale: string): boolean
      }
      const wrong: { key: string; problem: string }[] = []
      for (const [key, value] of catalog) {
        if (typeof value !== 'string') continue
        const values = Object.fromEntries(placeholders(value).map((name) => [name, `[${name}]`]))
        try {
          const shown = translate.t(key, values, { locale: code })
          if (!translate.te(key, code)) wrong.push({ key, problem: 'not found once loaded' })
          else if (shown !== rendered(value, values)) wrong.push({ key, problem: `renders as ${JSON.stringify(shown)}` })
        } catch (error) {
          wrong.push({ key, problem: String(error) })
        }
      }
      expect(wrong).toEqual([])
    })
  })

  it.each(translations)('%s translates every text that is not a name', (code) => {
    const catalog = catalogs.get(code)!
    const same = [...english]
      .filter(([key]) => !key.startsWith('language.') && !SAME_AS_ENGLISH[code]?.includes(key))
      .filter(([key, text]) => catalog.get(key) === text && looksUntranslated(String(text)))
      .map(([key]) => key)
    expect(same).toEqual([])
  })

  it.each(translations)('%s keeps apart what English keeps apart', (code) => {
    const catalog = catalogs.get(code)!
    const shared = DISTINCT_TEXTS.filter(
      ([a, b]) => textOf(english, a) !== textOf(english, b) && textOf(catalog, a) === textOf(catalog, b),
    )
    expect(shared).toEqual([])
  })

  it.each(codes)('%s names the local port range the settings accept', (code) => {
    const catalog = catalogs.get(code)!
    const wrong = PORT_RANGE_KEYS.map((key) => ({ key, numbers: textOf(catalog, key).match(/\d+/g) ?? [] })).filter(
      ({ numbers }) => numbers.join() !== `${MIN_LOCAL_PORT},${MAX_LOCAL_PORT}`,
    )
    expect(wrong).toEqual([])
  })

  it('names mainland China in the kill-switch warning of every catalog but Chinese and English', () => {
    expect(Object.keys(CHINA).sort()).toEqual(translations.filter((code) => code !== 'zh-CN').sort())
    const wrong = Object.entries(CHINA)
      .map(([code, china]) => ({ code, china, text: textOf(catalogs.get(code)!, 'home.ksDirectConflictWarning') }))
      .filter(({ china, text }) => !text.toLowerCase().includes(china.toLowerCase()))
    expect(wrong).toEqual([])
  })
})

describe('keys named in the code', () => {
  const sources = import.meta.glob<string>(['../../**/*.{ts,vue}', '!**/__tests__/**'], {
    eager: true,
    query: '?raw',
    import: 'default',
  })
  const sections = Object.keys(keyList.sections).join('|')
  // Keys are single-quoted; double quotes in templates hold bindings such as "update.policy.value".
  const keyLiteral = new RegExp(`'((?:${sections})\\.[A-Za-z0-9_.-]+)'`, 'g')

  it('all exist in English', () => {
    const named = Object.entries(sources).flatMap(([file, source]) =>
      [...source.matchAll(keyLiteral)].map((m) => ({ file, key: m[1]! })),
    )
    expect(named.length).toBeGreaterThan(0)
    expect(named.filter(({ key }) => !english.has(key))).toEqual([])
  })
})
