/**
 * A JSON object as the service sends it: not null, not an array. `T` only says how loosely the
 * caller reads the fields (the core's configuration is read as `any`); nothing checks them.
 */
export function isPlainObject<T extends Record<string, unknown> = Record<string, unknown>>(value: unknown): value is T {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}
