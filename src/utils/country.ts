/**
 * The one rule by which a region code is accepted anywhere in the front end: two letters A-Z
 * after trimming and upper-casing, except the placeholders XX and ZZ. Anything else is null.
 */
export function normalizeCountryCode(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const code = value.trim().toUpperCase()
  if (!/^[A-Z]{2}$/.test(code) || code === 'XX' || code === 'ZZ') return null
  return code
}
