/**
 * Choosing the language: from the saved setting, else from the operating system's preferred
 * languages; and keeping the page's `lang`, `dir` and the `__tervanoxLocale` global in step.
 */
import { SUPPORTED_LOCALES, type SupportedLocale } from './languages'

export { SUPPORTED_LOCALES, type SupportedLocale }

export const FALLBACK_LOCALE = 'en'

const RIGHT_TO_LEFT = new Set(['ar', 'he'])

/** Base language (lower-cased, before the first "-") to a supported code; `zh` is decided apart. */
const BASE_LANGUAGES: ReadonlySet<string> = new Set(
  SUPPORTED_LOCALES.filter((code) => !code.startsWith('zh-')),
)

declare global {
  interface Window {
    /** The current locale code; set at start and on every change. */
    __tervanoxLocale?: string
  }
}

/** The best supported match for the preferred languages, in their order; `en` when none fits. */
export function detectSystemLanguage(
  languages: readonly string[] | undefined = navigator.languages,
  language: string | undefined = navigator.language,
): SupportedLocale {
  const preferred = (languages && languages.length > 0 ? languages : [language ?? '']).filter(Boolean)
  for (const tag of preferred) {
    const exact = SUPPORTED_LOCALES.find((code) => code === tag)
    if (exact) return exact
    const base = tag.split('-')[0]!.toLowerCase()
    if (base === 'zh') return /tw|hk|mo|hant/.test(tag.toLowerCase()) ? 'zh-TW' : 'zh-CN'
    if (BASE_LANGUAGES.has(base)) return base as SupportedLocale
  }
  return FALLBACK_LOCALE
}

/**
 * The start locale: the stored `language` unless the stored mode follows the system; a stored
 * code outside the supported list is kept as it is (lookups then fall back to English).
 */
export function initialLocale(storage: Storage = localStorage, detect: () => string = detectSystemLanguage): string {
  try {
    const stored: unknown = JSON.parse(storage.getItem('app_settings') ?? 'null')
    if (stored !== null && typeof stored === 'object') {
      const { languageMode, language } = stored as { languageMode?: unknown; language?: unknown }
      if (languageMode !== 'system' && typeof language === 'string' && language !== '') return language
    }
  } catch {
    // Unreadable settings: detection decides.
  }
  return detect()
}

export function isRightToLeft(code: string): boolean {
  return RIGHT_TO_LEFT.has(code)
}

/** Page language, writing direction and the global; the catalog switch is the caller's. */
export function applyDocumentLocale(code: string): void {
  document.documentElement.setAttribute('lang', code)
  document.documentElement.setAttribute('dir', isRightToLeft(code) ? 'rtl' : 'ltr')
  window.__tervanoxLocale = code
}
