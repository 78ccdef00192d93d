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
