/**
 * A signed-in machine for tests of the account's data pages (traffic, announcements, rewards):
 * the fake host with the opener and the store plug-in, the fake service, the real router,
 * stores and catalogs. Pages are opened through the router, so lazy routes run as in the app.
 */
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createMemoryHistory, type Router } from 'vue-router'
import { api } from '@/api/api-client'
import { resetFeatures } from '@/stores/features'
import { setTransport } from '@/bridge/transport'
import { applyLocale } from '@/i18n'
import { TERMS_ACCEPTED_KEY } from '@/account/terms'
import { createAppRouter } from '@/router'
import { FakeHost, FakeStoreFiles } from './fake-host'
import { $, $$, routerViewMounting, useFreshWorld } from './fresh-world'
import { FakeService, jwt } from './fake-service'

export const API_BASE = 'https://svc.example/api/v1'

export interface PageWorld {
  pinia: Pinia
  host: FakeHost
  service: FakeService
  router: Router
  /** Navigates to `path` and mounts the routed page. */
  open(path: string): Promise<VueWrapper>
}

function createPageWorld(signedIn: boolean): PageWorld & { unmount(): void } {
  localStorage.clear()
  localStorage.setItem(TERMS_ACCEPTED_KEY, '1')
  resetFeatures()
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
  api.clearCachedBaseUrl()

  const service = new FakeService()
  service.install()

  const router = createAppRouter(createMemoryHistory())
  return {
    pinia,
    host,
    service,
    router,
    ...routerViewMounting(pinia, router),
  }
}

/**
 * A fresh page world for each test of the calling file; `preload` names the lazily loaded
 * modules to compile once before the first test.
 */
export function usePageWorld(preload: () => Promise<unknown>, { signedIn = true } = {}): PageWorld {
  return useFreshWorld<PageWorld>('page', preload, () => createPageWorld(signedIn))
}

// ---- reading the page the way a user does ----

export { $, $$ }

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
  return copy.textContent?.replace(/[^\S\n]+/g, ' ').replace(/ ?\n ?/g, '\n').trim() ?? ''
}
