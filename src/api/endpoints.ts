/** The service's endpoints, grouped as the service groups them; every call goes through `api`. */
import { currentLocale } from '@/i18n'
import { api, type ApiEnvelope, type RequestOptions } from './http-client'
import { getDeviceInfo } from './device-info'

function withLang<T extends object>(body: T): T & { lang?: string } {
  const lang = currentLocale()
  return lang ? { ...body, lang } : body
}

function query(params: Record<string, string | null | undefined>): string {
  const search = new URLSearchParams()
  for (const [key, value] of Object.entries(params)) if (value) search.set(key, value)
  const text = search.toString()
  return text ? `?${text}` : ''
}

function timeZone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined
  } catch {
    return undefined
  }
}

export const authApi = {
  async login(email: string, password: string) {
    return api.post('/auth/login', withLang({ email, password, ...(await getDeviceInfo()) }))
  },
  async register(email: string, password: string, code: string, referralCode?: string | null) {
    return api.post(
      '/auth/register',
      withLang({ email, password, code, ...(referralCode ? { referral_code: referralCode } : {}), ...(await getDeviceInfo()) }),
    )
  },
  sendCode: (email: string, purpose: string) => api.post('/auth/send-code', { email, purpose }),
  logout: () => api.post('/auth/logout'),
  // The record id goes back as the service gave it (a number): a typed service refuses its text.
  removeDevice: (email: string, password: string, deviceId: number | string) =>
    api.post('/auth/remove-device', { email, password, device_id: deviceId }),
  pollOAuthSession: (sessionId: string) => api.get(`/auth/oauth-poll?session_id=${encodeURIComponent(sessionId)}`),
  async verifyWebLoginToken(token: string) {
    return api.post('/auth/verify-web-login-token', withLang({ token, ...(await getDeviceInfo()) }))
  },
}

export const userApi = {
  getProfile: () => api.get('/user/profile'),
  getMembershipStatus: () => api.get('/membership/status'),
}

export const deviceApi = {
  list: () => api.get('/devices'),
  register: (record: unknown) => api.post('/devices', record),
  delete: (id: string | number) => api.delete(`/devices/${id}`),
  rename: (id: string | number, name: string) =>
    api.request(`/devices/${id}`, { method: 'PUT', body: JSON.stringify({ name }) }),
}

export const clientApi = {
  getConfig: (
    countryCode?: string | null,
    clientVersion?: string | null,
    language?: string | null,
    options: RequestOptions = {},
  ) =>
    api.get(
      `/client/config${query({
        country_code: countryCode === 'auto' ? null : countryCode,
        client_version: clientVersion,
        lang: language,
      })}`,
      options,
    ),
  getTraffic: (language?: string | null) => api.get(`/client/traffic${query({ lang: language, tz: timeZone() })}`),
  heartbeat: (body: unknown) => api.post('/client/heartbeat', body),
  getDevices: () => api.get('/client/devices'),
  createWebLoginToken: (redirectPath = '/dashboard/membership') =>
    api.post<ApiEnvelope<{ url?: string }>>('/auth/web-login-token', { redirect_path: redirectPath }),
  getAnnouncements: (queryText = '') => api.get(`/client/announcements${queryText ? `?${queryText}` : ''}`),
}

export const settingsApi = {
  geoip: (options: RequestOptions = {}) => api.get<ApiEnvelope<{ country_code?: unknown }>>('/client/geoip', options),
  /** The language codes the service offers. */
  languages: () => api.get<ApiEnvelope<unknown>>('/settings/languages'),
}
