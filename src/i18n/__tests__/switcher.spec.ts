import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { createLocaleSwitcher, type Catalog, type SwitchableTranslator } from '../switcher'

const CATALOGS: Record<string, Catalog> = {
  en: { nav: { home: 'Home', settings: 'Settings' } },
  ja: { nav: { home: 'ホーム', settings: '設定' } },
  ar: { nav: { home: 'الرئيسية' } },
  he: { nav: { home: 'ראשי' } },
}

/** A catalog fetch the test settles by hand. */
interface Fetch {
  code: string
  resolve(): void
  reject(error: Error): void
}

/** A translator with English loaded, the other fixture catalogs behind hand-settled fetches. */
function setUp() {
  const i18n = createI18n({
    legacy: false,
    locale: 'en',
    fallbackLocale: 'en',
    messages: { en: CATALOGS.en } as never,
    missingWarn: false,
    fallbackWarn: false,
  })
  const translator = i18n.global as unknown as SwitchableTranslator & { t(key: string): string }
  const fetches: Fetch[] = []
  const loaders = new Map(
    ['ja', 'ar', 'he'].map((code) => [
      code,
      () =>
        new Promise<Catalog>((resolve, reject) => {
          fetches.push({ code, resolve: () => resolve(CATALOGS[code]!), reject })
        }),
    ]),
  )
  const switched: string[] = []
  const switcher = createLocaleSwitcher(translator, loaders, (code) => switched.push(code))
  /** What the page would show: the locale, the switch callbacks so far and a looked-up text. */
  const shown = () => ({ locale: translator.locale.value, switched: [...switched], home: translator.t('nav.home') })
  const fetchOf = (code: string) => fetches.find((f) => f.code === code)!
  return { switcher, fetches, fetchOf, shown }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

describe('switching to a catalog that is still loading', () => {
  it('changes nothing until the catalog is here, then texts and page together', async () => {
    const { switcher, fetchOf, shown } = setUp()
    const result = switcher.apply('ja')
    await flush()
    expect(shown()).toEqual({ locale: 'en', switched: [], home: 'Home' })

    fetchOf('ja').resolve()
    expect(await result).toBe(true)
    expect(shown()).toEqual({ locale: 'ja', switched: ['ja'], home: 'ホーム' })
  })

  it('switches at once to a loaded catalog and to a code that has none', async () => {
    const { switcher, fetchOf, fetches, shown } = setUp()
    const first = switcher.apply('ja')
    fetchOf('ja').resolve()
    await first
    switcher.apply('en')
    expect(shown()).toMatchObject({ locale: 'en', home: 'Home' })
    switcher.apply('ja')
    expect(shown()).toMatchObject({ locale: 'ja', home: 'ホーム' })
    // A stored code outside the list: lookups fall back to English.
    switcher.apply('eo')
    expect(shown()).toEqual({ locale: 'eo', switched: ['ja', 'en', 'ja', 'eo'], home: 'Home' })
    expect(fetches).toHaveLength(1)
  })

  it.each([
    { order: ['ar', 'he'], label: 'in the order chosen' },
    { order: ['he', 'ar'], label: 'last first' },
  ])('a quick ja, ar, he ends on he whichever fetch ends first ($label)', async ({ order }) => {
    const { switcher, fetchOf, shown } = setUp()
    const jaDone = switcher.apply('ja')
    fetchOf('ja').resolve()
    await jaDone
    const ar = switcher.apply('ar')
    const he = switcher.apply('he')
    for (const code of order) {
      fetchOf(code).resolve()
      await flush()
    }
    expect([await ar, await he]).toEqual([false, true])
    expect(shown()).toEqual({ locale: 'he', switched: ['ja', 'he'], home: 'ראשי' })
  })

  it('a choice back to the loaded language while another loads ends on it', async () => {
    const { switcher, fetchOf, shown } = setUp()
    const ar = switcher.apply('ar')
    expect(await switcher.apply('en')).toBe(true)
    fetchOf('ar').resolve()
    expect(await ar).toBe(false)
    expect(shown()).toEqual({ locale: 'en', switched: ['en'], home: 'Home' })
  })
})

describe('a catalog that fails to load', () => {
  it('keeps the current language, reports the error, and is fetched again next time', async () => {
    const { switcher, fetches, fetchOf, shown } = setUp()
    const failed = switcher.apply('ja')
    fetchOf('ja').reject(new Error('chunk missing'))
    await expect(failed).rejects.toThrow('chunk missing')
    expect(shown()).toEqual({ locale: 'en', switched: [], home: 'Home' })

    const retried = switcher.apply('ja')
    expect(fetches).toHaveLength(2)
    fetches[1]!.resolve()
    expect(await retried).toBe(true)
    expect(shown()).toMatchObject({ locale: 'ja', home: 'ホーム' })
  })

  it('is no error once a later choice superseded it', async () => {
    const { switcher, fetchOf, shown } = setUp()
    const ja = switcher.apply('ja')
    const ar = switcher.apply('ar')
    fetchOf('ja').reject(new Error('chunk missing'))
    expect(await ja).toBe(false)
    fetchOf('ar').resolve()
    expect(await ar).toBe(true)
    expect(shown()).toMatchObject({ locale: 'ar', switched: ['ar'] })
  })
})

it('concurrent loads of one catalog share a single fetch', async () => {
  const { switcher, fetches, fetchOf } = setUp()
  const both = Promise.all([switcher.load('ja'), switcher.apply('ja'), switcher.load('ja')])
  expect(fetches.map((f) => f.code)).toEqual(['ja'])
  fetchOf('ja').resolve()
  await both
  expect(switcher.isReady('ja')).toBe(true)
})
