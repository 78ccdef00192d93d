/**
 * The message catalogs and the one translator instance. Every `locales/<code>.json` is bundled;
 * a key missing in the current locale is looked up in English, and a key missing there too
 * shows as its own path.
 */
import { createI18n } from 'vue-i18n'
import { applyDocumentLocale, FALLBACK_LOCALE, initialLocale } from './locale'

type Catalog = Record<string, unknown>

const catalogFiles = import.meta.glob<Catalog>('./locales/*.json', { eager: true, import: 'default' })

export const messages: Record<string, Catalog> = Object.fromEntries(
  Object.entries(catalogFiles).map(([file, catalog]) => [file.replace(/^.*\/(.+)\.json$/, '$1'), catalog]),
)

const startLocale = initialLocale()

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: startLocale,
  fallbackLocale: FALLBACK_LOCALE,
  messages: messages as never,
  // A stored code without a catalog, or a missing key, falls back quietly.
  missingWarn: false,
  fallbackWarn: false,
})

applyDocumentLocale(startLocale)

/** The global composer, typed loosely: the catalogs' key union is too deep for the checker. */
interface Translator {
  locale: { value: string }
  t(key: string, values?: Record<string, unknown>): string
  te(key: string, locale?: string): boolean
}
const translator = i18n.global as unknown as Translator

/** Switches the catalogs, the page's language and direction, and `__tervanoxLocale`. */
export function applyLocale(code: string): void {
  translator.locale.value = code
  applyDocumentLocale(code)
}

export function currentLocale(): string {
  return translator.locale.value
}

/** The text of `key` in the current locale, placeholders filled. */
export function t(key: string, values?: Record<string, unknown>): string {
  return values ? translator.t(key, values) : translator.t(key)
}

/** Whether `key` exists in the current locale, or in `locale` when given. */
export function te(key: string, locale?: string): boolean {
  return translator.te(key, locale)
}

export { detectSystemLanguage, SUPPORTED_LOCALES } from './locale'
