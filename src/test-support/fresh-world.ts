// What every page-test world shares: one fresh world per test, the signed-in or signed-out
// machine its pages open on, and the page read and used as a user does.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createMemoryHistory, RouterView, type Router } from 'vue-router'
import { afterEach, beforeAll, beforeEach, vi } from 'vitest'
import { api } from '@/api/api-client'
import { resetFeatures } from '@/stores/features'
import { setTransport } from '@/bridge/transport'
import { applyLocale, i18n } from '@/i18n'
import { TERMS_ACCEPTED_KEY } from '@/account/terms'
import { createAppRouter } from '@/router'
import { wireApiSession } from './api-session'
import { FakeHost, FakeStoreFiles } from './fake-host'
import { FakeService, jwt } from './fake-service'
import { registerTunnelFeature } from './tunnel-feature'

export const API_BASE = 'https://svc.example/api/v1'

/**
 * A fresh world from `create` for each test of the calling file, torn down after it (with real
 * timers again); `preload` compiles the lazily loaded modules once before the first test, outside
 * any test's time limit. The result always stands for the current test's world.
 */
export function useFreshWorld<W extends object>(
  name: string,
  preload: () => Promise<unknown>,
  create: () => W & { unmount(): void },
): W {
  let current: (W & { unmount(): void }) | null = null
  beforeAll(preload, 60_000)
  beforeEach(() => {
    sessionStorage.clear()
    current = create()
  })
  afterEach(() => {
    current?.unmount()
    current = null
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })
  return new Proxy({} as W, {
    get(_target, key) {
      if (!current) throw new Error(`the ${name} world exists only inside a test`)
      return current[key as keyof W]
    },
  })
}

export interface RoutedWorld {
  pinia: Pinia
  host: FakeHost
  files: FakeStoreFiles
  service: FakeService
  router: Router
  /** Navigates to `path` and mounts the routed page. */
  open(path: string): Promise<VueWrapper>
  unmount(): void
}

/**
 * The machine a routed page opens on: the terms accepted, fresh stores, English, the fake host
 * with the store plug-in (holding a session when `signedIn`), the opener, the log and the
 * version, a fake service answering nothing yet, and the application's router.
 */
export function createRoutedWorld(signedIn: boolean): RoutedWorld {
  localStorage.clear()
  localStorage.setItem(TERMS_ACCEPTED_KEY, '1')
  resetFeatures()
  registerTunnelFeature()
  const pinia = createPinia()
  setActivePinia(pinia)
  applyLocale('en')

  const host = new FakeHost()
  const files = new FakeStoreFiles().install(host)
  if (signedIn) files.saved.set('auth.bin', { access_token: jwt(4_102_444_800), refresh_token: 'refresh-0' })
  host
    .answer('get_api_base_url', API_BASE)
    .answer('get_version', '1.0.13')
    .answer('plugin:opener|open_url', null)
    .answer('write_log', null)
  setTransport(host)
  wireApiSession()
  api.clearCachedBaseUrl()

  const service = new FakeService()
  service.install()

  const router = createAppRouter(createMemoryHistory())
  return { pinia, host, files, service, router, ...routerViewMounting(pinia, router) }
}

/** Opening a route of `router` in a mounted router view, and the world's teardown that goes with it. */
export function routerViewMounting(
  pinia: Pinia,
  router: Router,
): { open(path: string): Promise<VueWrapper>; unmount(): void } {
  let wrapper: VueWrapper | null = null
  return {
    async open(path) {
      await router.push(path)
      wrapper = mount(RouterView, { global: { plugins: [pinia, router, i18n] }, attachTo: document.body })
      await flushPromises()
      return wrapper
    },
    unmount() {
      wrapper?.unmount()
      wrapper = null
      setTransport(null)
    },
  }
}

// ---- reading and using the page the way a user does ----

export const $ = <T extends HTMLElement = HTMLElement>(selector: string) => document.body.querySelector<T>(selector)
export const $$ = <T extends HTMLElement = HTMLElement>(selector: string) => [...document.body.querySelectorAll<T>(selector)]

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

/** What an element says, without the names of its icon-font glyphs. */
export function textOf(element: Element | null | undefined): string {
  if (!element) return ''
  const copy = element.cloneNode(true) as Element
  copy.querySelectorAll('.material-symbols-outlined').forEach((glyph) => glyph.remove())
  // Runs of blanks read as one; line breaks of a multi-line text stay.
  return copy.textContent?.replace(/[^\S\n]+/g, ' ').replace(/ ?\n ?/g, '\n').trim() ?? ''
}
