/** Checks and texts of the account pages that need no component. */
import { isValidEmail, mapApiError } from '@/api/api-errors'
import { currentLocale, t, te } from '@/i18n'

export const PASSWORD_MIN = 8
export const PASSWORD_MAX = 100
export const CODE_LENGTH = 6

/** A failed service call as the user reads it, with the catalog text of `fallbackKey` as the last resort. */
export function apiErrorText(error: unknown, fallbackKey: string): string {
  return mapApiError(error, t(fallbackKey), t, te)
}

/** The envelope's own message, or the catalog text of `fallbackKey`. */
export function answerText(answer: unknown, fallbackKey: string): string {
  const message = (answer as { message?: unknown } | null)?.message
  return typeof message === 'string' && message ? message : t(fallbackKey)
}

/** The catalog key of the first sign-in problem, or null when the form may be sent. */
export function signInProblem(email: string, password: string): string | null {
  if (!email.trim() || !password) return 'login.emailRequired'
  if (!isValidEmail(email)) return 'validation.email'
  return null
}

export interface RegistrationForm {
  email: string
  password: string
  confirm: string
  code: string
}

/** The catalog key of the first sign-up problem, in the order the user is told about them. */
export function registrationProblem(form: RegistrationForm): string | null {
  const { email, password, confirm } = form
  const code = form.code.trim()
  if (!email.trim() || !password || !code) return 'register.fillRequired'
  if (password !== confirm) return 'register.passwordMismatch'
  if (password.length < PASSWORD_MIN) return 'register.passwordTooShort'
  if (!isValidEmail(email)) return 'validation.email'
  if (password.length > PASSWORD_MAX) return 'validation.password'
  if (!/^[0-9]{6}$/.test(code)) return 'validation.code'
  return null
}

/** The current locale when the platform knows it, else the platform's default. */
function dateLocale(): string | undefined {
  const locale = currentLocale()
  try {
    return Intl.DateTimeFormat.supportedLocalesOf(locale).length > 0 ? locale : undefined
  } catch {
    return undefined
  }
}

function parseTime(value: unknown): Date | null {
  if (value === null || value === undefined || value === '') return null
  const date = new Date(value as string | number)
  return Number.isNaN(date.getTime()) ? null : date
}

/** Local date and time with numeric year and two-digit month, day, hour and minute; null when absent. */
export function formatLoginTime(value: unknown): string | null {
  const date = parseTime(value)
  if (!date) return null
  return date.toLocaleString(dateLocale(), {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  })
}

const MINUTE = 60_000
const HOUR = 3_600_000
const DAY = 86_400_000
const WEEK = 7 * DAY

/** How long ago `value` was: "-" when absent, relative within a week, else the local date. */
export function relativeTime(value: unknown, now: number): string {
  const date = parseTime(value)
  if (!date) return '-'
  const d = now - date.getTime()
  if (d < MINUTE) return t('devices.justNow')
  if (d < HOUR) return t('devices.minutesAgo', { n: Math.floor(d / MINUTE) })
  if (d < DAY) return t('devices.hoursAgo', { n: Math.floor(d / HOUR) })
  if (d < WEEK) return t('devices.daysAgo', { n: Math.floor(d / DAY) })
  return date.toLocaleDateString(dateLocale())
}
