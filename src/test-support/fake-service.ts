/**
 * A stand-in for the service at the network level: `fetch` is replaced by a router over
 * "METHOD /path" handlers that answer with a status and a body (JSON or raw text), optionally
 * after a gate opens. Every request is recorded with its URL, headers and parsed body.
 */
import { vi } from 'vitest'

export interface ServiceRequest {
  url: string
  method: string
  path: string
  headers: Record<string, string>
  body: unknown
  /** A multipart body as it was sent. */
  form?: FormData
}

export interface ServiceAnswer {
  status?: number
  /** An object is sent as JSON; a string is sent as it is. */
  body?: unknown
  /** Makes the request fail like a network error. */
  networkError?: boolean
  /** Holds the answer until the promise settles. */
  after?: Promise<unknown>
}

type Handler = (request: ServiceRequest) => ServiceAnswer

export class FakeService {
  readonly requests: ServiceRequest[] = []
  private readonly routes = new Map<string, Handler>()

  /** `route` is "METHOD /path" relative to the API base; the query is ignored for matching. */
  on(route: string, handler: Handler | ServiceAnswer): this {
    this.routes.set(route, typeof handler === 'function' ? handler : () => handler)
    return this
  }

  /** The paths requested (method and path), in order. */
  log(): string[] {
    return this.requests.map((r) => `${r.method} ${r.url}`)
  }

  install(): void {
    vi.stubGlobal('fetch', async (input: string, init: RequestInit = {}) => {
      const url = String(input)
      const method = (init.method ?? 'GET').toUpperCase()
      const path = url.replace(/^https?:\/\/[^/]+/, '').replace(/^\/api\/v1/, '').split('?')[0]!
      const headers = { ...(init.headers as Record<string, string> | undefined) }
      const body = typeof init.body === 'string' ? (JSON.parse(init.body) as unknown) : null
      const request: ServiceRequest = { url, method, path, headers, body }
      if (init.body instanceof FormData) request.form = init.body
      this.requests.push(request)
      const handler = this.routes.get(`${method} ${path}`)
      const answer = handler ? handler(request) : { status: 404, body: { success: false, error: { code: 'NOT_FOUND' } } }
      // Like the platform's fetch, an abort ends a held request at once, with the signal's reason.
      const { signal } = init
      if (answer.after) await (signal ? heldUntilAborted(answer.after, signal) : answer.after)
      if (signal?.aborted) throw abortReason(signal)
      if (answer.networkError) throw new TypeError('Failed to fetch')
      const text = typeof answer.body === 'string' ? answer.body : answer.body === undefined ? '' : JSON.stringify(answer.body)
      return new Response(text, { status: answer.status ?? 200 })
    })
  }
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError')
}

function heldUntilAborted(held: Promise<unknown>, signal: AbortSignal): Promise<unknown> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(abortReason(signal))
    signal.addEventListener('abort', () => reject(abortReason(signal)), { once: true })
    held.then(resolve, reject)
  })
}

/** A JWT-shaped token whose payload carries `exp` (seconds); the signature is not checked. */
export function jwt(expSeconds: number, extra: Record<string, unknown> = {}): string {
  const encode = (value: unknown) =>
    btoa(JSON.stringify(value)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
  return `${encode({ alg: 'HS256', typ: 'JWT' })}.${encode({ exp: expSeconds, ...extra })}.sig`
}

export const ok = (data: unknown = {}): ServiceAnswer => ({ status: 200, body: { success: true, data } })
