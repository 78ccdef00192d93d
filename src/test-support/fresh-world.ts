// What every page-test world shares: one fresh world per test and the page read as a user reads it.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { Pinia } from 'pinia'
import { RouterView, type Router } from 'vue-router'
import { afterEach, beforeAll, beforeEach, vi } from 'vitest'
import { setTransport } from '@/bridge/transport'
import { i18n } from '@/i18n'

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
    // The router warns about routes whose page is not built yet.
    vi.spyOn(console, 'warn').mockImplementation(() => {})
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

export const $ = <T extends HTMLElement = HTMLElement>(selector: string) => document.body.querySelector<T>(selector)
export const $$ = <T extends HTMLElement = HTMLElement>(selector: string) => [...document.body.querySelectorAll<T>(selector)]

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
