// @vitest-environment node
import { runInNewContext } from 'node:vm'
import { describe, expect, it } from 'vitest'
import { detectSystemLanguage, initialLocale, SUPPORTED_LOCALES } from '../src/i18n/locale.ts'
import { startLanguageScript } from './start-language.mjs'

// English is in the bundle: every other offered language has a catalog chunk.
const CATALOGS = Object.fromEntries(SUPPORTED_LOCALES.filter((code) => code !== 'en').map((code) => [code, `/assets/${code}-hash.js`]))

/** Runs the entry page's script against stored settings and system languages; the chunk it asks for, if any. */
function hinted(stored, languages, language = '') {
  const appended = []
  runInNewContext(startLanguageScript(SUPPORTED_LOCALES, CATALOGS), {
    localStorage: {
      getItem: (key) => {
        if (stored instanceof Error) throw stored
        return key === 'app_settings' ? stored : null
      },
    },
    navigator: { languages, language },
    document: { createElement: (tag) => ({ tag }), head: { appendChild: (element) => appended.push(element) } },
  })
  expect(appended.length).toBeLessThanOrEqual(1)
  if (appended.length === 0) return null
  expect(appended[0]).toMatchObject({ tag: 'link', rel: 'modulepreload' })
  return appended[0].href
}

/** What the page itself starts in, for the same settings and system languages. */
function pageStartsIn(stored, languages, language = '') {
  const storage = {
    getItem: (key) => {
      if (stored instanceof Error) throw stored
      return key === 'app_settings' ? stored : null
    },
  }
  return initialLocale(storage, () => detectSystemLanguage(languages, language))
}

describe('the start language hint', () => {
  it.each([
    ['a chosen language', '{"languageMode":"manual","language":"ja"}', ['en-US'], '', 'ja'],
    ['a chosen language without a mode', '{"language":"he"}', ['de-DE'], '', 'he'],
    ['English chosen: in the bundle', '{"languageMode":"manual","language":"en"}', ['ja-JP'], '', null],
    ['the system followed despite a stored language', '{"languageMode":"system","language":"ja"}', ['fr-FR'], '', 'fr'],
    ['an empty stored language', '{"languageMode":"manual","language":""}', ['ko-KR'], '', 'ko'],
    ['a stored code without a catalog', '{"language":"xx"}', ['ja'], '', null],
    ['no settings, a system in Hong Kong', null, ['zh-HK'], '', 'zh-TW'],
    ['no settings, simplified Chinese', null, ['zh-SG', 'ja'], '', 'zh-CN'],
    ['no settings, English first', null, ['en-GB', 'ja-JP'], '', null],
    ['an unsupported first language, then a supported one', null, ['nb-NO', 'de-DE'], '', 'de'],
    ['an exact tag with its region', null, ['pt-BR'], '', 'pt'],
    ['only the single system language', null, [], 'fil-PH', 'fil'],
    ['nothing known of the system', null, [], '', null],
    ['unreadable settings', '{"language":', ['ar-EG'], '', 'ar'],
    ['JSON null', 'null', ['sv-SE'], '', 'sv'],
    ['storage that refuses to be read', new Error('denied'), ['it-IT'], '', 'it'],
  ])('%s', (_label, stored, languages, language, expected) => {
    const chunk = hinted(stored, languages, language)
    expect(chunk).toBe(expected === null ? null : CATALOGS[expected])
    // The page starts in the language whose catalog was asked for (or in one needing none).
    const start = pageStartsIn(stored, languages, language)
    expect(chunk).toBe(CATALOGS[start] ?? null)
  })
})
