/**
 * Whether two ids name the same thing. The service sends numbers where local storage keeps text,
 * so they compare as text; an absent id (null, undefined) names nothing, not even another absent one.
 */
export function sameId(a: unknown, b: unknown): boolean {
  return a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b)
}
