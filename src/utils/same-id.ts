/**
 * Whether two ids name the same thing. The service sends numbers where local storage keeps text,
 * so they compare as text; an absent id (null, undefined) names nothing, not even another absent one.
 */
export function sameId(a: unknown, b: unknown): boolean {
  if (a === b) return a !== null && a !== undefined
  if (a === null || a === undefined || b === null || b === undefined) return false
  // Two numbers or two texts have the same text only when equal, but for NaN ("NaN").
  const kind = typeof a
  if (kind === typeof b && (kind === 'number' || kind === 'string')) return Number.isNaN(a) && Number.isNaN(b)
  return String(a) === String(b)
}

/**
 * The first item whose id is the same as `id`. It lives beside sameId so the loop's call per item
 * stays in this module: a catalogue holds a thousand nodes and a configuration build searches it twice.
 */
export function findById<T extends { readonly id?: unknown }>(items: readonly T[], id: unknown): T | undefined {
  if (id === null || id === undefined) return undefined
  for (const item of items) if (sameId(item.id, id)) return item
  return undefined
}
