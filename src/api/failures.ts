/**
 * The one shape of a failed service call (`ApiError`) and how the client reads a failure: the
 * service's error record wherever it puts it, the HTTP status, whether a code ends the session,
 * and the reason of a forced logout handed to the sign-in page.
 */
import { isPlainObject } from '@/utils/plain-object'

export const LOGOUT_REASON_MAX_AGE_MS = 60_000

export interface ApiErrorInit {
  code: string
  message: string
  details?: unknown
  status?: number
  retryable?: boolean
}

export class ApiError extends Error {
  readonly code: string
  readonly details: unknown
  readonly status?: number
  readonly retryable?: boolean

  constructor(init: ApiErrorInit) {
    super(init.message)
    this.name = 'ApiError'
    this.code = init.code
    this.details = init.details ?? null
    if (init.status !== undefined) this.status = init.status
    if (init.retryable !== undefined) this.retryable = init.retryable
  }
}

export interface ExtractedError {
  code: string
  message?: string
  details?: unknown
}

/** The service's error record from `error`, `data.error` or `data.code`; null when there is none. */
export function extractApiError(body: unknown): ExtractedError | null {
  if (!isPlainObject(body)) return null
  const hasCode = (value: unknown): value is Record<string, unknown> & { code: string } =>
    isPlainObject(value) && typeof value.code === 'string' && value.code !== ''
  if (hasCode(body.error)) return body.error as ExtractedError
  const data = body.data
  if (isPlainObject(data)) {
    if (hasCode(data.error)) return data.error as ExtractedError
    if (typeof data.code === 'string' && data.code !== '') return { code: data.code }
  }
  return null
}

export function normalizeHttpError(status: number, body: unknown, fallbackMessage: string): ApiErrorInit {
  const extracted = extractApiError(body)
  if (extracted) {
    return {
      code: extracted.code,
      message: typeof extracted.message === 'string' && extracted.message ? extracted.message : fallbackMessage,
      details: extracted.details ?? null,
      status,
      retryable: false,
    }
  }
  if (status === 429) {
    return { code: 'RATE_LIMIT_EXCEEDED', message: fallbackMessage, details: null, status, retryable: false }
  }
  const retryable = status >= 500 && (body === null || status === 502 || status === 503 || status === 504)
  return { code: 'HTTP_ERROR', message: fallbackMessage, details: null, status, retryable }
}

export type ForcedLogoutReason = 'account_disabled' | 'session_expired' | 'device_revoked'

const ACCOUNT_DISABLED = new Set(['USER_SUSPENDED', 'USER_ACCOUNT_SUSPENDED', 'USER_ACCOUNT_BANNED'])
const SESSION_EXPIRED = new Set([
  'INVALID_TOKEN',
  'MISSING_TOKEN',
  'AUTH_INVALID_TOKEN',
  'AUTH_UNAUTHORIZED',
  'SESSION_EXPIRED',
  'SESSION_REVOKED',
  'SESSION_NOT_FOUND',
])
const DEVICE_GONE = new Set(['DEVICE_NOT_FOUND', 'NO_DEVICE'])
// A missing device means a revoked one only where the request is about this device.
const DEVICE_PATHS = new Set(['/client/config', '/client/heartbeat'])

export function forcedLogoutReason(code: string | null | undefined, path?: string): ForcedLogoutReason | null {
  if (!code) return null
  if (ACCOUNT_DISABLED.has(code)) return 'account_disabled'
  if (SESSION_EXPIRED.has(code)) return 'session_expired'
  if (DEVICE_GONE.has(code) && path !== undefined && DEVICE_PATHS.has(path.split('?')[0]!)) return 'device_revoked'
  return null
}

export type RefreshClassification =
  | { action: 'keep' }
  | { action: 'refreshed' }
  | { action: 'dead'; code: string; reason: ForcedLogoutReason }

export function classifyRefreshResponse(status: number, body: unknown): RefreshClassification {
  const ok = status >= 200 && status < 300
  if (status >= 500 || status === 429) return { action: 'keep' }
  if (!ok && body === null) return { action: 'keep' }
  const extracted = extractApiError(body)
  if (extracted || (isPlainObject(body) && body.success === false) || !ok) {
    const code = extracted?.code ?? normalizeHttpError(status, body, '').code
    return { action: 'dead', code, reason: forcedLogoutReason(code) ?? 'session_expired' }
  }
  const data = isPlainObject(body) ? body.data : undefined
  const tokens = isPlainObject(data) ? data.tokens : undefined
  if (!isPlainObject(tokens) || !tokens.access_token || !tokens.refresh_token) return { action: 'keep' }
  return { action: 'refreshed' }
}

export function saveLogoutReason(reason: string | null | undefined, now: number): void {
  if (!reason) return
  sessionStorage.setItem('logout_reason', reason)
  sessionStorage.setItem('logout_reason_at', String(now))
}

/** The reason of a forced logout at most 60 s old; the hand-over is removed in every case. */
export function consumeLogoutReason(now: number): string | null {
  const reason = sessionStorage.getItem('logout_reason')
  const at = Number(sessionStorage.getItem('logout_reason_at') ?? Number.NaN)
  sessionStorage.removeItem('logout_reason')
  sessionStorage.removeItem('logout_reason_at')
  if (!reason || !Number.isFinite(at) || now - at > LOGOUT_REASON_MAX_AGE_MS) return null
  return reason
}
