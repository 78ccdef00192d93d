/**
 * Turns an error into a text for the user, and checks e-mail addresses. Loaded lazily by the
 * pages that show errors.
 */
import type { HasKey, Translate } from '@/i18n'
import { isPlainObject } from '@/utils/plain-object'

interface ErrorLike {
  code?: unknown
  message?: unknown
  status?: unknown
  details?: unknown
}

const FIELD_KEYS: Record<string, string> = {
  email: 'validation.email',
  password: 'validation.password',
  code: 'validation.code',
}

/** Service codes that share a catalog text with another code. */
const CODE_ALIASES: Record<string, string> = {
  AUTH_INVALID_CREDENTIALS: 'INVALID_CREDENTIALS',
  USER_EMAIL_EXISTS: 'EMAIL_EXISTS',
  AUTH_INVALID_CODE: 'INVALID_CODE',
  AUTH_CODE_EXPIRED: 'CODE_EXPIRED',
  AUTH_CODE_RATE_LIMIT: 'RATE_LIMITED',
  AUTH_LOGIN_LOCKED: 'RATE_LIMITED',
  USER_ACCOUNT_SUSPENDED: 'USER_SUSPENDED',
  USER_ACCOUNT_BANNED: 'USER_SUSPENDED',
  AUTH_INVALID_TOKEN: 'INVALID_TOKEN',
  AUTH_UNAUTHORIZED: 'INVALID_TOKEN',
  UNAUTHORIZED: 'INVALID_TOKEN',
  MISSING_TOKEN: 'INVALID_TOKEN',
  SESSION_EXPIRED: 'INVALID_TOKEN',
  SESSION_REVOKED: 'INVALID_TOKEN',
  SESSION_NOT_FOUND: 'INVALID_TOKEN',
  INTERNAL_ERROR: 'HTTP_ERROR',
  DATABASE_ERROR: 'HTTP_ERROR',
  SERVICE_UNAVAILABLE: 'HTTP_ERROR',
  RATE_LIMIT: 'RATE_LIMIT_EXCEEDED',
}

export function mapApiError(error: unknown, fallback: string, translate: Translate, hasKey: HasKey): string {
  const e: ErrorLike = isPlainObject(error) || error instanceof Error ? (error as ErrorLike) : {}
  const present = (key: string) => hasKey(key) || hasKey(key, 'en')
  const ownMessage = typeof e.message === 'string' && e.message ? e.message : fallback
  const code = typeof e.code === 'string' ? e.code : ''
  if (!code) return ownMessage

  if (code === 'VALIDATION_ERROR') {
    const errors = isPlainObject(e.details) ? e.details.errors : undefined
    if (isPlainObject(errors)) {
      const keys: string[] = []
      for (const field of Object.keys(errors)) {
        const key = FIELD_KEYS[field.split('.')[0]!]
        if (key && present(key) && !keys.includes(key)) keys.push(key)
      }
      if (keys.length > 0) return keys.map((key) => translate(key)).join('\n')
    }
    return present('apiErrors.VALIDATION_ERROR') ? translate('apiErrors.VALIDATION_ERROR') : ownMessage
  }

  const key = `apiErrors.${CODE_ALIASES[code] ?? code}`
  if (present(key)) return translate(key)
  if (typeof e.status === 'number' && e.status >= 500 && present('apiErrors.HTTP_ERROR')) {
    return translate('apiErrors.HTTP_ERROR')
  }
  return ownMessage
}

/** One @ between a non-empty local part and a domain with a dot inside it; no white space. */
export function isValidEmail(text: string | null | undefined): boolean {
  const match = /^([^\s@]+)@([^\s@]+)$/.exec((text ?? '').trim())
  return match !== null && match[2]!.slice(1, -1).includes('.')
}
