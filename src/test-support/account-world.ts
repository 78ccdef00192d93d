/**
 * A machine for tests of the account pages: the fake host (with the opener and the store
 * plug-in), the fake service answering what a sign-in refreshes afterwards (profile,
 * membership, region, client configuration), the real router and catalogs. Pages are mounted
 * through the router, so the guard and lazy routes run as in the application.
 */
import { flushPromises } from '@vue/test-utils'
import { resetDeviceInfoCache } from '@/api/device-info'
import type { LoginData } from '@/api/session'
import { $, $$, createRoutedWorld, textOf, useFreshWorld, type RoutedWorld } from './fresh-world'
import { jwt, ok, type ServiceAnswer } from './fake-service'

export { API_BASE, $, $$, click, textOf, type } from './fresh-world'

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

export type AccountWorld = RoutedWorld

export interface AccountWorldOptions {
  signedIn?: boolean
}

export function createAccountWorld(options: AccountWorldOptions = {}): AccountWorld {
  const world = createRoutedWorld(options.signedIn === true)
  world.host.answer('get_machine_id', 'machine-1').answer('get_hostname', 'test-mac')
  for (const cmd of ['clear_proxy', 'stop_xray', 'disable_kill_switch']) world.host.answer(cmd, null)
  resetDeviceInfoCache()

  world.service
    .on('GET /user/profile', ok({ id: 5, email: 'ada@example.com' }))
    .on('GET /membership/status', ok({ membership: { is_active: true, end_date: null } }))
    .on('GET /client/geoip', ok({ country_code: 'US' }))
    .on('GET /client/config', ok({ nodes: [] }))
  return world
}

/** A fresh account world for each test of the calling file. */
export function useAccountWorld(options: AccountWorldOptions = {}): AccountWorld {
  return useFreshWorld<AccountWorld>('account', preloadAccountModules, () => createAccountWorld(options))
}

// ---- reading the page the way a user does ----

export function buttonNamed(text: string): HTMLButtonElement | undefined {
  return $$<HTMLButtonElement>('button').find((b) => b.textContent?.trim() === text)
}

export async function submit(selector: string): Promise<void> {
  $<HTMLFormElement>(selector)!.dispatchEvent(new Event('submit', { cancelable: true }))
  await flushPromises()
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
