/**
 * What the API client needs of the signed-in session, as a small interface: the tokens, the
 * epoch that tells a request whether its session still exists, and the hooks to restore, store
 * and end it. The session store's module provides it; tests may hand the client any session of
 * their own. Without one the client runs signed out.
 */

export type UserProfile = Record<string, unknown>

export interface AuthTokens {
  access_token?: string
  refresh_token?: string
  client_token?: string | null
}

export interface AuthDevice {
  device_id?: string
  id?: number | string
  xray_uuid?: string | null
}

/** The `data` of sign-in, sign-up and web-login verification; a refresh answer holds `tokens` only. */
export interface LoginData {
  user?: UserProfile
  tokens?: AuthTokens
  device?: AuthDevice
  trial_granted?: boolean
}

export interface ApiSession {
  /** Moves whenever the session changes: an answer of an older epoch is stale. */
  readonly epoch: number
  readonly accessToken: string | null
  readonly refreshToken: string | null
  /** Reads the stored session once; the first request may come before the start-up did. */
  restore(): Promise<void>
  /** Stores a new token pair (and whatever else `data` carries). */
  setAuth(data: LoginData): Promise<void>
  /** Ends the session locally. */
  logout(): Promise<void>
  /** The device id a former session left, for a new sign-in of this installation. */
  savedDeviceId(): Promise<string | null>
}

const SIGNED_OUT: ApiSession = {
  epoch: 0,
  accessToken: null,
  refreshToken: null,
  restore: async () => {},
  setAuth: async () => {},
  logout: async () => {},
  savedDeviceId: async () => null,
}

let current: ApiSession = SIGNED_OUT

export function setApiSession(session: ApiSession | null): void {
  current = session ?? SIGNED_OUT
}

export function apiSession(): ApiSession {
  return current
}
