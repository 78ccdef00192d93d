import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, RouterView, type Router } from 'vue-router'
import { setTransport } from '@/bridge/transport'
import { i18n } from '@/i18n'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { TERMS_ACCEPTED_KEY } from '@/account/terms'
import { createAppRouter, defaultHistory } from '..'

let host: FakeHost
let files: FakeStoreFiles

function router(): Router {
  return createAppRouter(createMemoryHistory())
}

async function land(path: string): Promise<string> {
  const r = router()
  await r.push(path)
  return r.currentRoute.value.path
}

// Navigating home loads the home page's module graph; compile it once up front, not inside a
// test's time limit.
beforeAll(() => import('@/pages/HomePage.vue'), 60_000)

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  host = new FakeHost()
  files = new FakeStoreFiles().install(host)
  host.answer('plugin:opener|open_url', null)
  setTransport(host)
  wireApiSession()
})

afterEach(() => {
  setTransport(null)
})

describe('router guard', () => {
  it.each(['/', '/login', '/settings', '/referral', '/onboarding', '/index.html'])(
    'sends a first-run user from %s to the consent page',
    async (path) => {
      expect(await land(path)).toBe('/onboarding')
      // The session is not even read before the terms are accepted.
      expect(host.commands('plugin:store|load')).toEqual([])
    },
  )

  it.each([
    ['/', '/login'],
    ['/traffic', '/login'],
    ['/referral', '/login'],
    ['/onboarding', '/login'],
    ['/login', '/login'],
    ['/register', '/register'],
  ])('sends a signed-out user from %s to %s', async (path, expected) => {
    localStorage.setItem(TERMS_ACCEPTED_KEY, '1')
    expect(await land(path)).toBe(expected)
  })

  it.each([
    ['/', '/'],
    ['/index.html', '/'],
    ['/login', '/'],
    ['/register', '/'],
    ['/onboarding', '/'],
    ['/settings', '/settings'],
    ['/referral', '/referral'],
  ])('sends a user with a restored session from %s to %s', async (path, expected) => {
    localStorage.setItem(TERMS_ACCEPTED_KEY, '1')
    files.saved.set('auth.bin', { access_token: 'tok', refresh_token: 'ref' })
    expect(await land(path)).toBe(expected)
  })

  it('lands an alias and a guard redirect on the named route with its session need', async () => {
    const r = router()
    localStorage.setItem(TERMS_ACCEPTED_KEY, '1')
    files.saved.set('auth.bin', { access_token: 'tok' })
    const landed = () => ({ name: r.currentRoute.value.name, requiresAuth: r.currentRoute.value.meta.requiresAuth })
    await r.push('/referral')
    expect(landed()).toEqual({ name: 'referral', requiresAuth: true })
    await r.push('/onboarding')
    expect(r.currentRoute.value.path).toBe('/')
    expect(landed()).toEqual({ name: 'home', requiresAuth: true })
  })
})

describe('consent page', () => {
  async function mountConsent(signedIn: boolean) {
    if (signedIn) files.saved.set('auth.bin', { access_token: 'tok' })
    const r = router()
    await r.push('/onboarding')
    const wrapper = mount(RouterView, { global: { plugins: [r, i18n] } })
    await flushPromises()
    return { wrapper, r }
  }

  it('opens the terms and privacy pages of the product website', async () => {
    const { wrapper } = await mountConsent(false)
    expect(wrapper.find('h1').text()).toBe('Welcome to Quorvane')
    const entries = wrapper.findAll('ul button')
    expect(entries.map((b) => b.text())).toEqual([
      expect.stringContaining('Terms of Service'),
      expect.stringContaining('Privacy Policy'),
    ])
    await entries[0]!.trigger('click')
    await entries[1]!.trigger('click')
    const urls = host.argsOf('plugin:opener|open_url').map((args) => args.url)
    expect(urls).toEqual([expect.stringMatching(/^https:\/\/[^/]+\/terms$/), expect.stringMatching(/^https:\/\/[^/]+\/privacy$/)])
  })

  it.each([
    [false, '/login'],
    [true, '/'],
  ])('agreeing (signed in: %s) records the consent and goes to %s', async (signedIn, expected) => {
    const { wrapper, r } = await mountConsent(signedIn)
    await wrapper.find('button.gradient-primary').trigger('click')
    await flushPromises()
    expect(localStorage.getItem(TERMS_ACCEPTED_KEY)).toBe('1')
    expect(r.currentRoute.value.path).toBe(expected)
  })
})

describe('history mode', () => {
  it.each([
    ['quorvane:', true],
    ['http:', false],
    ['https:', false],
  ])('on %s the route lives in the fragment: %s', (protocol, hash) => {
    const history = defaultHistory(protocol)
    expect(history.base.includes('#')).toBe(hash)
    history.destroy()
  })
})
