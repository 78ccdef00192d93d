/**
 * Sign-in through a provider's web page: the browser opens the service's provider page with a
 * fresh desktop session id, and the client polls the service until that session reports a
 * web-login token, which it then exchanges for login data. The wait can be cancelled until the
 * token is being verified; from then on it runs to its end, so one token is verified once.
 */
import { authApi } from '@/api/endpoints'
import { getServerBaseUrl, type ApiEnvelope } from '@/api/api-client'
import { PRODUCT_WEB_DOMAINS, PRODUCT_WEBSITE } from '@/constants/product'
import { openUrl } from '@/bridge/plugins'
import type { LoginData } from '@/api/session'

export type Provider = 'google' | 'apple'

export const POLL_INTERVAL_MS = 2_000
export const POLL_TIMEOUT_MS = 300_000

export interface PollAnswer {
  status?: string
  token?: string
}

export interface ProviderCallbacks {
  onSuccess: (data: LoginData) => void | Promise<void>
  /** Without an error when the service verified nothing. */
  onError?: (error?: unknown) => void
  onTimeout?: () => void
  onVerifying?: () => void
}

export interface PollOptions extends ProviderCallbacks {
  poll: () => Promise<PollAnswer | null | undefined>
  /** The token's login data, or null when the service did not accept it. */
  verify: (token: string) => Promise<LoginData | null>
  intervalMs?: number
  timeoutMs?: number
  now?: () => number
}

export interface PollHandle {
  readonly cancelled: boolean
  readonly verifying: boolean
  readonly timer: ReturnType<typeof setInterval>
  /** Does nothing while verifying or once cancelled. */
  cancel(): void
}

export function pollProviderLogin(options: PollOptions): PollHandle {
  const { poll, verify, onSuccess, onError, onTimeout, onVerifying } = options
  const intervalMs = options.intervalMs ?? POLL_INTERVAL_MS
  const timeoutMs = options.timeoutMs ?? POLL_TIMEOUT_MS
  const now = options.now ?? Date.now
  const start = now()
  let cancelled = false
  let verifying = false
  let polling = false

  const stop = () => clearInterval(timer)

  async function finish(token: string): Promise<void> {
    verifying = true
    stop()
    onVerifying?.()
    try {
      const data = await verify(token)
      if (data) await onSuccess(data)
      else onError?.()
    } catch (error) {
      onError?.(error)
    } finally {
      verifying = false
    }
  }

  async function tick(): Promise<void> {
    if (cancelled || verifying || polling) return
    if (now() - start >= timeoutMs) {
      stop()
      onTimeout?.()
      return
    }
    let answer: PollAnswer | null | undefined
    polling = true
    try {
      answer = await poll()
    } catch {
      // The browser side may still be under way; the next tick asks again.
      return
    } finally {
      polling = false
    }
    if (!cancelled && answer?.status === 'completed' && answer.token) await finish(answer.token)
  }

  const timer = setInterval(() => void tick(), intervalMs)

  return {
    get cancelled() {
      return cancelled
    },
    get verifying() {
      return verifying
    },
    timer,
    cancel() {
      if (verifying || cancelled) return
      cancelled = true
      stop()
    },
  }
}

export interface ProviderLoginOptions extends ProviderCallbacks {
  provider: Provider
  /** A failure to open the browser; `onError` when absent. */
  onOpenError?: (error: unknown) => void
}

export interface ProviderLoginHandle {
  readonly cancelled: boolean
  readonly verifying: boolean
  cancel(): void
}

/** The origin the provider page opens on: our website when the service runs on one of our domains. */
export function providerPageOrigin(serviceOrigin: string): string {
  let host = ''
  try {
    host = new URL(serviceOrigin).hostname.toLowerCase()
  } catch {
    return serviceOrigin
  }
  const ours = PRODUCT_WEB_DOMAINS.some((domain) => host === domain || host.endsWith(`.${domain}`))
  return ours ? PRODUCT_WEBSITE : serviceOrigin
}

export function startProviderLogin(options: ProviderLoginOptions): ProviderLoginHandle {
  const { provider, onOpenError, ...callbacks } = options
  const sessionId = crypto.randomUUID()
  let cancelled = false
  let poller: PollHandle | null = null

  void (async () => {
    try {
      const origin = providerPageOrigin(await getServerBaseUrl())
      await openUrl(`${origin}/api/v1/auth/${provider}?desktop_session_id=${encodeURIComponent(sessionId)}`)
    } catch (error) {
      if (!cancelled) (onOpenError ?? callbacks.onError)?.(error)
      return
    }
    if (cancelled) return
    poller = pollProviderLogin({
      ...callbacks,
      poll: async () => (await authApi.pollOAuthSession(sessionId)).data as PollAnswer | undefined,
      async verify(token) {
        const answer = (await authApi.verifyWebLoginToken(token)) as ApiEnvelope<LoginData>
        return answer.success && answer.data ? answer.data : null
      },
    })
  })()

  return {
    get cancelled() {
      return cancelled
    },
    get verifying() {
      return poller?.verifying ?? false
    },
    cancel() {
      if (poller?.verifying || cancelled) return
      cancelled = true
      poller?.cancel()
    },
  }
}
