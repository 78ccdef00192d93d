/**
 * The message catalogs and the one translator instance. English is part of the start-up bundle;
 * every other catalog is its own chunk, fetched when its language is first chosen (the start
 * language's before the first paint). A key missing in the current locale is looked up in
 * English, and a key missing there too shows as its own path.
 */
import { createI18n } from 'vue-i18n'
import english from './locales/en.json'
import { applyDocumentLocale, FALLBACK_LOCALE, initialLocale } from './locale'
import { createLocaleSwitcher, type Catalog, type CatalogLoader, type SwitchableTranslator } from './switcher'

const catalogFiles = import.meta.glob<Catalog>(['./locales/*.json', '!./locales/en.json'], { import: 'default' })

const catalogLoaders: ReadonlyMap<string, CatalogLoader> = new Map(
  Object.entries(catalogFiles).map(([file, load]) => [file.replace(/^.*\/(.+)\.json$/, '$1'), load]),
)

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: FALLBACK_LOCALE,
  fallbackLocale: FALLBACK_LOCALE,
  messages: { [FALLBACK_LOCALE]: english } as never,
  // A stored code without a catalog, or a missing key, falls back quietly.
  missingWarn: false,
  fallbackWarn: false,
})

/** The global composer, typed loosely: the catalogs' key union is too deep for the checker. */
interface Translator extends SwitchableTranslator {
  t(key: string, values?: Record<string, unknown>): string
  te(key: string, locale?: string): boolean
}
const translator = i18n.global as unknown as Translator

const switcher = createLocaleSwitcher(translator, catalogLoaders, applyDocumentLocale)

/**
 * Switches the texts, the page's language and direction, and `__tervanoxLocale` together, once
 * the language's catalog is here (at once when it already is). Resolves false when a later call
 * superseded this one; rejects, keeping the current language, when the catalog failed to load.
 */
export function applyLocale(code: string): Promise<boolean> {
  return switcher.apply(code)
}

/** Fetches a language's catalog without switching to it. */
export function loadLocaleMessages(code: string): Promise<void> {
  return switcher.load(code)
}

applyDocumentLocale(FALLBACK_LOCALE)

/** The start language applied; the page is mounted after it so its first paint is in it. */
export const startLocaleReady: Promise<void> = applyLocale(initialLocale()).then(
  () => undefined,
  (error: unknown) => console.error('Failed to load the start language, showing English:', error),
)

export function currentLocale(): string {
  return translator.locale.value
}

/** A catalog lookup as helpers outside components take it; the global `t` is one. */
export type Translate = (key: string, values?: Record<string, unknown>) => string
/** Whether a key exists, in the current locale or the one named; the global `te` is one. */
export type HasKey = (key: string, locale?: string) => boolean

/** The text of `key` in the current locale, placeholders filled. */
export function t(key: string, values?: Record<string, unknown>): string {
  return values ? translator.t(key, values) : translator.t(key)
}

/** Whether `key` exists in the current locale, or in `locale` when given. */
export function te(key: string, locale?: string): boolean {
  return translator.te(key, locale)
}

export { detectSystemLanguage, SUPPORTED_LOCALES } from './locale'
