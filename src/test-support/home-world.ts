/**
 * A signed-in user's machine for tests of the home page and the node selector: the fake host
 * with its tunnel model and stored session, the fake service answering the client configuration,
 * the heartbeat and the purchase link, and loaded settings. Timers are fake (but not the
 * scheduler `flushPromises` uses), so tests step through heartbeats and probes.
 */
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { vi } from 'vitest'
import { api } from '@/api/api-client'
import { resetFeatures } from '@/stores/features'
import { setTransport } from '@/bridge/transport'
import { applyLocale, i18n } from '@/i18n'
import HomePage from '@/pages/HomePage.vue'
import { useSettingsStore, type AppSettings } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { wireApiSession } from './api-session'
import { configData } from './client-config'
import { FakeHost, FakeStoreFiles } from './fake-host'
import { FakeService, jwt, ok, type ServiceAnswer, type ServiceRequest } from './fake-service'
import { FakeTunnel } from './fake-tunnel'
import { registerTunnelFeature } from './tunnel-feature'
import { API_BASE } from './fresh-world'

export interface WorldOptions {
  config?: Record<string, unknown>
  settings?: Partial<AppSettings>
  storage?: Record<string, string>
  signedIn?: boolean
}

export interface World {
  pinia: Pinia
  host: FakeHost
  tunnel: FakeTunnel
  service: FakeService
  /** What the next heartbeats answer (the `data` of a success); a function sees the request. */
  heartbeatAnswer: (request: ServiceRequest) => ServiceAnswer
  heartbeats(): Record<string, unknown>[]
  mountHome(): Promise<VueWrapper>
  /** The front end starts again (a reload of the page): fresh stores over the same storage and host. */
  reload(): Promise<void>
  /** Lets every pending promise and every timer due within `ms` run. */
  advance(ms: number): Promise<void>
}

export { API_BASE }

export function useFakeTimers(): void {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
}

export async function createWorld(options: WorldOptions = {}): Promise<World> {
  localStorage.clear()
  sessionStorage.clear()
  resetFeatures()
  registerTunnelFeature()
  const pinia = createPinia()
  setActivePinia(pinia)
  await applyLocale('en')

  const host = new FakeHost()
  const files = new FakeStoreFiles().install(host)
  if (options.signedIn !== false) {
    files.saved.set('auth.bin', {
      access_token: jwt(4_102_444_800),
      refresh_token: 'refresh',
      device_id: 'device-1',
      device_db_id: '77',
      xray_uuid: 'xu-1',
    })
  }
  const tunnel = new FakeTunnel().install(host)
  host.answer('get_api_base_url', API_BASE)
  host.answer('get_version', '1.0.13')
  host.answer('write_log', null)
  host.answer('test_node_latency', 30)
  host.answer('plugin:autostart|is_enabled', false)
  host.answer('plugin:opener|open_url', null)
  host.answer('plugin:dialog|ask', false)
  host.answer('check_client_version', {
    status: 'ok',
    current_version: '1.0.13',
    latest_version: '1.0.13',
    min_version: '1.0.0',
    update_url: '',
    changelog: '',
    force_message: '',
  })
  setTransport(host)
  wireApiSession()

  const service = new FakeService()
  service.install()
  service.on('GET /client/config', ok(options.config ?? configData()))
  service.on('POST /auth/web-login-token', ok({ url: 'https://shop.example/membership?token=t' }))
  api.clearCachedBaseUrl()

  const world: World = {
    pinia,
    host,
    tunnel,
    service,
    heartbeatAnswer: () => ok({ traffic_used: 0, traffic_limit: 0 }),
    heartbeats: () => service.requests.filter((r) => r.path === '/client/heartbeat').map((r) => r.body as Record<string, unknown>),
    async mountHome() {
      const wrapper = mount(HomePage, { global: { plugins: [world.pinia, i18n] }, attachTo: document.body })
      await world.advance(0)
      return wrapper
    },
    async reload() {
      world.pinia = createPinia()
      setActivePinia(world.pinia)
      resetFeatures()
      registerTunnelFeature()
      await useSettingsStore().loadSettings()
      await useUserStore().restoreSession()
    },
    async advance(ms: number) {
      await flushPromises()
      if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(ms)
      for (let round = 0; round < 5; round++) await flushPromises()
    },
  }
  service.on('POST /client/heartbeat', (request) => world.heartbeatAnswer(request))

  for (const [key, value] of Object.entries(options.storage ?? {})) localStorage.setItem(key, value)
  localStorage.setItem(
    'app_settings',
    JSON.stringify({ countryCode: 'JP', languageMode: 'manual', language: 'en', ...options.settings }),
  )
  await useSettingsStore().loadSettings()
  await useUserStore().restoreSession()
  return world
}

/**
 * Ends a test's world. Its host and its service never answer again, so what the test left under way
 * waits for ever instead of reaching the next test's world (which the stores would resolve to).
 */
export function destroyWorld(wrapper?: VueWrapper): void {
  wrapper?.unmount()
  document.body.innerHTML = ''
  setTransport({ invoke: () => new Promise<never>(() => {}), listen: () => new Promise<never>(() => {}) })
  resetFeatures()
  vi.unstubAllGlobals()
  vi.stubGlobal('fetch', () => new Promise<never>(() => {}))
  vi.useRealTimers()
}
