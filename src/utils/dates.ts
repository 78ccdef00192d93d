/** Dates from the service shown in the user's language and time zone. */
import { currentLocale } from '@/i18n'

/** A Date for a date or date-time from the service; null when it is missing or does not parse. */
export function parseDate(value: unknown): Date | null {
  if ((typeof value !== 'string' && typeof value !== 'number') || value === '') return null
  const date = new Date(value)
  return Number.isNaN(date.getTime()) ? null : date
}

/** The current locale when the platform can format in it, else the platform's default. */
function dateLocale(): string | undefined {
  try {
    return Intl.DateTimeFormat.supportedLocalesOf(currentLocale()).length > 0 ? currentLocale() : undefined
  } catch {
    return undefined
  }
}

/** The local date with numeric year, short month name and numeric day ("Mar 7, 2026"); empty when unparsable. */
export function localDate(value: unknown): string {
  const date = parseDate(value)
  return date ? new Intl.DateTimeFormat(dateLocale(), { year: 'numeric', month: 'short', day: 'numeric' }).format(date) : ''
}

const DAY_MS = 86_400_000

/** Whole days until `date`: negative when past, 0 within the next day, else rounded up. */
export function daysUntil(date: string | number | Date | null | undefined, now: number): number | null {
  const parsed = date instanceof Date ? date : parseDate(date)
  if (!parsed || Number.isNaN(parsed.getTime())) return null
  const d = parsed.getTime() - now
  if (d < 0) return Math.floor(d / DAY_MS)
  if (d < DAY_MS) return 0
  return Math.ceil(d / DAY_MS)
}

/** `daysUntil`, except that an end earlier on the same local day counts as today (0). */
export function membershipDaysLeft(date: string | number | Date | null | undefined, now: number): number | null {
  const days = daysUntil(date, now)
  if (days === null || days >= 0) return days
  const end = new Date(date as string | number | Date)
  const today = new Date(now)
  const sameDay =
    end.getFullYear() === today.getFullYear() && end.getMonth() === today.getMonth() && end.getDate() === today.getDate()
  return sameDay ? 0 : days
}
