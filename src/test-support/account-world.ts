/**
 * A machine for tests of the account pages: the fake host (with the opener and the store
 * plug-in), the fake service answering what a sign-in refreshes afterwards (profile,
 * membership, region, client configuration), the real router and catalogs. Pages are mounted
 * through the router, so the guard and lazy routes run as in the application.
 */
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createMemoryHistory, type Router } from 'vue-router'
import { api } from '@/api/api-client'
import { resetDeviceInfoCache } from '@/api/device-info'
import { resetFeatures } from '@/stores/features'
import { setTransport } from '@/bridge/transport'
import { applyLocale } from '@/i18n'
import { TERMS_ACCEPTED_KEY } from '@/account/terms'
import { createAppRouter } from '@/router'
import type { LoginData } from '@/api/session'
import { FakeHost, FakeStoreFiles } from './fake-host'
import { $, $$, routerViewMounting, useFreshWorld } from './fresh-world'
import { FakeService, jwt, ok, type ServiceAnswer } from './fake-service'

export const API_BASE = 'https://svc.example/api/v1'
export const WEB_ORIGIN = 'https://svc.example'

/** Login data as the service sends it for `email`. */
export function loginDataFor(email: string, deviceId = 17): LoginData {
  return {
    user: { id: 5, email },
    tokens: { access_token: jwt(4_102_444_800), refresh_token: 'refresh-1' },
    device: { device_id: 'machine-1', id: deviceId, xray_uuid: 'uuid-1' },
    trial_granted: true,
  }
}

/** A refusal in the service's envelope. */
export function refusal(status: number, code: string, details: unknown = null, message = `${code} message`): ServiceAnswer {
  return { status, body: { success: false, error: { code, message, details } } }
}

export interface AccountWorld {
  pinia: Pinia
  host: FakeHost
  files: FakeStoreFiles
  service: FakeService
  router: Router
  /** Navigates to `path` and mounts the routed page. */
  open(path: string): Promise<VueWrapper>
  unmount(): void
}

export interface AccountWorldOptions {
  signedIn?: boolean
}

export function createAccountWorld(options: AccountWorldOptions = {}): AccountWorld {
  localStorage.clear()
  localStorage.setItem(TERMS_ACCEPTED_KEY, '1')
  resetFeatures()
  const pinia = createPinia()
  setActivePinia(pinia)
  applyLocale('en')

  const host = new FakeHost()
  const files = new FakeStoreFiles().install(host)
  if (options.signedIn) files.saved.set('auth.bin', { access_token: jwt(4_102_444_800), refresh_token: 'refresh-0' })
  host
    .answer('get_api_base_url', API_BASE)
    .answer('get_version', '1.0.13')
    .answer('get_machine_id', 'machine-1')
    .answer('get_hostname', 'test-mac')
    .answer('plugin:opener|open_url', null)
    .answer('write_log', null)
  for (const cmd of ['clear_proxy', 'stop_xray', 'disable_kill_switch']) host.answer(cmd, null)
  setTransport(host)
  api.clearCachedBaseUrl()
  resetDeviceInfoCache()

  const service = new FakeService()
  service
    .on('GET /user/profile', ok({ id: 5, email: 'ada@example.com' }))
    .on('GET /membership/status', ok({ membership: { is_active: true, end_date: null } }))
    .on('GET /client/geoip', ok({ country_code: 'US' }))
    .on('GET /client/config', ok({ nodes: [] }))
  service.install()

  const router = createAppRouter(createMemoryHistory())

  return {
    pinia,
    host,
    files,
    service,
    router,
    ...routerViewMounting(pinia, router),
  }
}

/** A fresh account world for each test of the calling file. */
export function useAccountWorld(options: AccountWorldOptions = {}): AccountWorld {
  return useFreshWorld<AccountWorld>('account', preloadAccountModules, () => createAccountWorld(options))
}

// ---- reading the page the way a user does ----

export { $, $$ }

export function buttonNamed(text: string): HTMLButtonElement | undefined {
  return $$<HTMLButtonElement>('button').find((b) => b.textContent?.trim() === text)
}

export async function click(element: Element | null | undefined): Promise<void> {
  if (!(element instanceof HTMLElement)) throw new Error('nothing to click')
  element.click()
  await flushPromises()
}

export async function type(selector: string, value: string): Promise<void> {
  const input = $<HTMLInputElement>(selector)
  if (!input) throw new Error(`no input ${selector}`)
  input.value = value
  input.dispatchEvent(new Event('input'))
  await flushPromises()
}

export async function submit(selector: string): Promise<void> {
  $<HTMLFormElement>(selector)!.dispatchEvent(new Event('submit', { cancelable: true }))
  await flushPromises()
}

/** What an element says, without the names of its icon-font glyphs. */
export function textOf(element: Element | null | undefined): string {
  if (!element) return ''
  const copy = element.cloneNode(true) as Element
  copy.querySelectorAll('.material-symbols-outlined').forEach((glyph) => glyph.remove())
  // Runs of blanks read as one; line breaks of a multi-line text stay.
  return copy.textContent?.replace(/[^\S\n]+/g, ' ').replace(/ ?\n ?/g, '\n').trim() ?? ''
}

export const errorLine = () => textOf($('[data-testid=error-line]'))

/** Loads the modules a sign-in loads lazily, so that no test waits for their first compilation. */
function preloadAccountModules(): Promise<unknown> {
  return Promise.all([
    import('@/pages/LoginPage.vue'),
    import('@/pages/RegisterPage.vue'),
    import('@/pages/DevicesPage.vue'),
    import('@/pages/HomePage.vue'),
    import('@/stores/servers'),
  ])
}
