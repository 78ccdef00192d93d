/**
 * Every call to the service's HTTP JSON API goes through `api`: it finds the API base through
 * the host, adds the bearer token, refreshes the access token (one refresh shared by all
 * requests of a session), fails over to another base once when the current one is down, turns
 * every failure into an `ApiError`, and logs the user out when the service says the session,
 * account or device is no longer valid. Requests of a session that has since ended are
 * abandoned with `STALE_REQUEST`. The endpoints are in `endpoints.ts`; `api-client.ts` offers
 * both as one module.
 */
import { getApiBaseUrl, reportApiFailure } from '@/bridge/native-commands'
import { t } from '@/i18n'
import { isPlainObject } from '@/utils/plain-object'
import {
  ApiError,
  classifyRefreshResponse,
  forcedLogoutReason,
  normalizeHttpError,
  saveLogoutReason,
  type ForcedLogoutReason,
} from './failures'
import { apiSession, type ApiSession, type LoginData } from './session'

export const STALE_REQUEST = 'STALE_REQUEST'
export const SESSION_REFRESH_UNAVAILABLE = 'SESSION_REFRESH_UNAVAILABLE'
/** The client's limit for one request, from the base lookup to the read answer. */
export const REQUEST_TIMEOUT_MS = 15_000
export const REFRESH_TIMEOUT_MS = REQUEST_TIMEOUT_MS
export const TOKEN_EXPIRY_MARGIN_MS = 30_000

const requestFailedText = (): string => t('errors.requestFailed')

function staleRequest(): ApiError {
  return new ApiError({ code: STALE_REQUEST, message: 'Superseded request' })
}

function refreshUnavailable(): ApiError {
  return new ApiError({ code: SESSION_REFRESH_UNAVAILABLE, message: requestFailedText(), retryable: true })
}

/** The body as JSON, or null for text that is empty or not JSON. */
function parseBody(text: string): unknown {
  if (text === '') return null
  try {
    return JSON.parse(text) as unknown
  } catch {
    return null
  }
}

/** True when the token's `exp` lies at most 30 s ahead; undecodable tokens never expire here. */
export function isAccessTokenExpiring(token: string | null | undefined, now: number): boolean {
  if (!token) return false
  try {
    const part = token.split('.')[1] ?? ''
    const payload: unknown = JSON.parse(atob(part.replace(/-/g, '+').replace(/_/g, '/')))
    const exp = isPlainObject(payload) ? payload.exp : undefined
    return typeof exp === 'number' && Number.isFinite(exp) && exp * 1000 <= now + TOKEN_EXPIRY_MARGIN_MS
  } catch {
    return false
  }
}

// ---- the client ----

export interface RequestOptions extends Omit<RequestInit, 'headers'> {
  headers?: Record<string, string>
  /** Answers whether the caller still wants the answer. */
  isCurrent?: () => boolean
}

type AttemptOptions = RequestOptions & { isCurrent: () => boolean }

/** The service's envelope; `data` is the payload. */
export interface ApiEnvelope<T = unknown> {
  success?: boolean
  data?: T
  message?: string
  error?: { code?: string; message?: string; details?: unknown }
  [key: string]: unknown
}

/** The platform's abort error, as fetch gives it for an aborted signal. */
function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError')
}

/** `work`'s result, or the abort error as soon as `signal` fires, however far `work` has come. */
function untilAborted<T>(work: Promise<T>, signal: AbortSignal): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortError(signal))
    if (signal.aborted) onAbort()
    else signal.addEventListener('abort', onAbort, { once: true })
    work.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort))
  })
}

/** Whether `error` is the expiry of `withTimeLimit`. */
export function isTimeLimitError(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'TimeoutError'
}

/**
 * `work` under one limit of `ms`: its signal aborts then, and the result rejects with a
 * "TimeoutError" at once, whichever step (base lookup, fetch, reading the answer) is waiting.
 */
export async function withTimeLimit<T>(ms: number, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(new DOMException('The time limit was reached.', 'TimeoutError')), ms)
  try {
    return await untilAborted(work(controller.signal), controller.signal)
  } finally {
    clearTimeout(timer)
  }
}

function hasCode(error: unknown): error is { code: unknown; retryable?: boolean } {
  return error !== null && typeof error === 'object' && 'code' in error && Boolean((error as { code: unknown }).code)
}

function urlFor(base: string, path: string): string {
  return (base || '/api/v1') + path
}

export class ApiClient {
  _cachedBaseUrl: string | null = null
  _refreshPromise: Promise<boolean> | null = null
  _refreshEpoch: number | null = null

  /** The API base in use: cached, else the host's best base; empty when the host has none. */
  async getBaseUrl(): Promise<string> {
    if (this._cachedBaseUrl) return this._cachedBaseUrl
    const base = await getApiBaseUrl()
    if (!base) return ''
    this._cachedBaseUrl = base
    return base
  }

  clearCachedBaseUrl(): void {
    this._cachedBaseUrl = null
  }

  getHeaders(): Record<string, string> {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' }
    const token = apiSession().accessToken
    if (token) headers.Authorization = `Bearer ${token}`
    return headers
  }

  /**
   * A caller's abort signal ends the whole request at once, also while the session is restored or
   * refreshed or the base is looked up, not only while the fetch runs.
   */
  request<T = ApiEnvelope>(path: string, options: RequestOptions = {}): Promise<T> {
    const { signal } = options
    const work = this._request<T>(path, options)
    return signal ? untilAborted(work, signal) : work
  }

  async _request<T>(path: string, options: RequestOptions): Promise<T> {
    const session = apiSession()
    const epoch = session.epoch
    const { isCurrent: callerCurrent, signal } = options
    const isCurrent = () =>
      session.epoch === epoch && !signal?.aborted && (!callerCurrent || callerCurrent())

    // Sign-in paths run before any session exists.
    if (!path.startsWith('/auth/')) {
      await session.restore()
      if (!isCurrent()) throw staleRequest()
      const fresh = await this.ensureFreshSession()
      if (!isCurrent()) throw staleRequest()
      if (!fresh) throw refreshUnavailable()
    }

    const attempt: AttemptOptions = { ...options, isCurrent }
    const base = await this.getBaseUrl()
    try {
      return (await this._doRequest(base, path, attempt, false)) as T
    } catch (error) {
      if (hasCode(error) && !error.retryable) throw error
      if (base) {
        await reportApiFailure(base)
        this.clearCachedBaseUrl()
        const next = await this.getBaseUrl()
        if (next && next !== base) {
          try {
            return (await this._doRequest(next, path, attempt, false)) as T
          } catch {
            // The caller hears about the first base's failure.
          }
        }
      }
      throw error
    }
  }

  async _doRequest(base: string, path: string, options: AttemptOptions, isRetry: boolean): Promise<unknown> {
    const { isCurrent, headers: extraHeaders, ...init } = options
    if (!isCurrent()) throw staleRequest()
    const headers = { ...this.getHeaders(), ...extraHeaders }
    const response = await fetch(urlFor(base, path), { ...init, headers })
    const body = parseBody(await response.text())
    if (!isCurrent()) throw staleRequest()

    if (!response.ok) {
      if (response.status === 401 && !isRetry) {
        const session = apiSession()
        const sent = headers.Authorization
        // Another request refreshed meanwhile: repeat with the new token, no refresh of our own.
        if (sent && session.accessToken && `Bearer ${session.accessToken}` !== sent) {
          return this._doRequest(base, path, options, true)
        }
        const hadRefreshToken = Boolean(session.refreshToken)
        const refreshed = await this.refreshToken()
        if (!isCurrent()) throw staleRequest()
        if (refreshed) return this._doRequest(base, path, options, true)
        if (hadRefreshToken) throw refreshUnavailable()
      }
      const error = normalizeHttpError(response.status, body, requestFailedText())
      void this._forceLogoutIfNeeded(error.code, path)
      throw new ApiError(error)
    }

    if (body === null) {
      throw new ApiError({
        code: 'HTTP_ERROR',
        message: requestFailedText(),
        details: null,
        status: response.status,
        retryable: true,
      })
    }
    if (isPlainObject(body) && body.success === false) {
      const record = isPlainObject(body.error) ? body.error : {}
      const code = typeof record.code === 'string' && record.code ? record.code : 'BUSINESS_ERROR'
      void this._forceLogoutIfNeeded(code, path)
      const message =
        (typeof record.message === 'string' && record.message) ||
        (typeof body.message === 'string' && body.message) ||
        requestFailedText()
      throw new ApiError({ code, message, details: record.details ?? null })
    }
    return body
  }

  get<T = ApiEnvelope>(path: string, options: RequestOptions = {}): Promise<T> {
    return this.request<T>(path, { ...options, method: 'GET' })
  }

  post<T = ApiEnvelope>(path: string, body?: unknown): Promise<T> {
    return this.request<T>(path, body === undefined ? { method: 'POST' } : { method: 'POST', body: JSON.stringify(body) })
  }

  delete<T = ApiEnvelope>(path: string): Promise<T> {
    return this.request<T>(path, { method: 'DELETE' })
  }

  /** True when a new token pair was stored. All callers of one session share one refresh. */
  async refreshToken(): Promise<boolean> {
    const session = apiSession()
    if (!session.refreshToken) return false
    if (this._refreshPromise && this._refreshEpoch === session.epoch) return this._refreshPromise
    const epoch = session.epoch
    this._refreshEpoch = epoch
    const refresh = this._doRefreshToken(session)
    this._refreshPromise = refresh
    try {
      return await refresh
    } finally {
      if (this._refreshEpoch === epoch) this._refreshPromise = null
    }
  }

  /** True when the access token is absent or not about to expire, or was refreshed. */
  async ensureFreshSession(): Promise<boolean> {
    const session = apiSession()
    if (!isAccessTokenExpiring(session.accessToken, Date.now())) return true
    if (session.refreshToken) return this.refreshToken()
    await this._endSession('session_expired')
    return false
  }

  async _doRefreshToken(session: ApiSession): Promise<boolean> {
    const epoch = session.epoch
    const refreshToken = session.refreshToken
    let answer: { status: number; body: unknown }
    try {
      // The limit covers the base lookup too: a slow host answer must not stretch the refresh.
      answer = await withTimeLimit(REFRESH_TIMEOUT_MS, async (signal) => {
        const base = await this.getBaseUrl()
        // No fail-over and no Authorization header: the refresh token is the credential.
        const response = await fetch(urlFor(base, '/auth/refresh'), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ refresh_token: refreshToken }),
          signal,
        })
        return { status: response.status, body: parseBody(await response.text()) }
      })
    } catch {
      return false
    }
    if (session.epoch !== epoch) return false

    const { status, body } = answer
    const verdict = classifyRefreshResponse(status, body)
    if (verdict.action === 'dead') {
      console.warn(`[api] refresh 被拒（${verdict.code}），强制登出`)
      await this._endSession(verdict.reason)
      return false
    }
    if (verdict.action === 'keep') return false
    await session.setAuth((body as { data: LoginData }).data)
    return true
  }

  async _forceLogoutIfNeeded(code: string, path: string): Promise<void> {
    const reason = forcedLogoutReason(code, path)
    if (!reason || !apiSession().accessToken) return
    console.warn(`[api] ${code}，强制登出`)
    await this._endSession(reason)
  }

  async _endSession(reason: ForcedLogoutReason): Promise<void> {
    saveLogoutReason(reason, Date.now())
    try {
      await apiSession().logout()
    } catch (error) {
      console.error('[api] 强制登出失败:', error)
    }
  }
}

export const api = new ApiClient()

/** The service's web origin: the API base without its `/api/v1` ending; empty without a base. */
export async function getServerBaseUrl(): Promise<string> {
  const base = await api.getBaseUrl()
  return base.replace(/\/api\/v1\/?$/, '')
}
