/** The languages the page offers; apart from the page's locale code, so the build can read it too. */
export const SUPPORTED_LOCALES = [
  'zh-CN', 'zh-TW', 'en', 'ja', 'ko', 'fr', 'de', 'es', 'pt', 'it', 'nl', 'pl', 'vi', 'th', 'id',
  'ar', 'sv', 'jv', 'ms', 'fil', 'hi', 'pa', 'ro', 'cs', 'hu', 'el', 'he', 'bg', 'sk',
] as const

export type SupportedLocale = (typeof SUPPORTED_LOCALES)[number]
