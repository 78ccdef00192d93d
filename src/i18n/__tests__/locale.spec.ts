import { afterEach, describe, expect, it } from 'vitest'
import { applyLocale, i18n, t, te } from '..'
import { detectSystemLanguage, initialLocale } from '../locale'

function storageWith(value: string | null): Storage {
  const s = new Map<string, string>()
  if (value !== null) s.set('app_settings', value)
  return { getItem: (key: string) => s.get(key) ?? null } as Storage
}

describe('detectSystemLanguage', () => {
  it.each([
    [['zh-HK'], 'zh-TW'],
    [['zh-Hant-CN'], 'zh-TW'],
    [['zh-MO'], 'zh-TW'],
    [['zh-SG'], 'zh-CN'],
    [['zh'], 'zh-CN'],
    [['zh-CN'], 'zh-CN'],
    [['zh-TW'], 'zh-TW'],
    [['en-GB'], 'en'],
    [['pt-BR'], 'pt'],
    [['fil-PH'], 'fil'],
    [['HE-il'], 'he'],
    [['nb-NO', 'de-DE'], 'de'],
    [['nb-NO'], 'en'],
    [['', 'ja-JP'], 'ja'],
    [[], 'en'],
  ])('%j gives %s', (languages, expected) => {
    expect(detectSystemLanguage(languages, '')).toBe(expected)
  })

  it('uses the single preferred language when the list is empty', () => {
    expect(detectSystemLanguage([], 'ko-KR')).toBe('ko')
  })
})

describe('initialLocale', () => {
  const detect = () => 'fr'
  it.each([
    ['manual ja', '{"languageMode":"manual","language":"ja"}', 'ja'],
    ['system mode ignores the stored language', '{"languageMode":"system","language":"ja"}', 'fr'],
    ['no mode with a language', '{"language":"he"}', 'he'],
    ['an empty language', '{"languageMode":"manual","language":""}', 'fr'],
    ['a code without a catalog is kept', '{"language":"xx"}', 'xx'],
    ['unparsable settings', '{"language":', 'fr'],
    ['JSON null', 'null', 'fr'],
    ['no settings', null, 'fr'],
  ])('%s', (_label, stored, expected) => {
    expect(initialLocale(storageWith(stored), detect)).toBe(expected)
  })
})

describe('applyLocale and lookup', () => {
  afterEach(() => applyLocale('en'))

  it.each([
    ['ar', 'rtl', 'الرئيسية'],
    ['he', 'rtl', 'ראשי'],
    ['zh-CN', 'ltr', '首页'],
    ['en', 'ltr', 'Home'],
  ])('%s loads its catalog and sets the texts, direction %s, language and global together', async (code, dir, home) => {
    await applyLocale('ar')
    expect(await applyLocale(code)).toBe(true)
    expect(document.documentElement.getAttribute('dir')).toBe(dir)
    expect(document.documentElement.getAttribute('lang')).toBe(code)
    expect(window.__tervanoxLocale).toBe(code)
    expect(i18n.global.locale.value).toBe(code)
    expect(t('app.nav.home')).toBe(home)
  })

  it('falls back to English, then to the key path', async () => {
    // A code without a catalog (Esperanto is not offered).
    await applyLocale('eo')
    expect(document.documentElement.getAttribute('lang')).toBe('eo')
    expect(t('app.nav.home')).toBe('Home')
    expect(t('no.such.key')).toBe('no.such.key')
    await applyLocale('zh-CN')
    expect(t('app.nav.home')).toBe('首页')
    expect(te('app.nav.home')).toBe(true)
    expect(te('app.nav.home', 'eo')).toBe(false)
  })
})
