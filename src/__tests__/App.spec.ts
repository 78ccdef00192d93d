import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import App from '@/App.vue'
import { api } from '@/api/api-client'
import { registerFeatures, resetFeatures } from '@/stores/features'
import { registerTunnelFeature } from '@/test-support/tunnel-feature'
import { lazyAnnouncementsFeature } from '@/app/lazy-announcements'
import { CLOSE_REQUESTED_EVENT } from '@/bridge/plugins'
import { setTransport } from '@/bridge/transport'
import { UPDATER_PROGRESS_EVENT } from '@/composables/useUpdateDialog'
import { i18n } from '@/i18n'
import { TERMS_ACCEPTED_KEY } from '@/account/terms'
import { createAppRouter } from '@/router'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { announcementsFeature, useAnnouncementStore } from '@/stores/announcement'
import { useReleaseStore } from '@/stores/release'
import { useUserStore } from '@/stores/user'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { FakeService, ok } from '@/test-support/fake-service'

let host: FakeHost
let files: FakeStoreFiles
let pinia: Pinia
let wrapper: VueWrapper | null = null
let service: FakeService

const policy = (status: string, extra: Record<string, string> = {}) => ({
  status,
  current_version: '1.0.13',
  latest_version: '1.2.0',
  min_version: '1.1.0',
  update_url: 'https://quorvane.com/download',
  changelog: '',
  force_message: '',
  ...extra,
})

async function mountShell(path = '/', { signedIn = true } = {}): Promise<Router> {
  localStorage.setItem(TERMS_ACCEPTED_KEY, '1')
  if (signedIn) files.saved.set('auth.bin', { access_token: 'tok' })
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  wrapper = mount(App, { global: { plugins: [pinia, router, i18n] }, attachTo: document.body })
  await settled()
  return router
}

/** Waits until the start-up sequence and the page it opened have stopped calling the host. */
async function settled(): Promise<void> {
  let seen = -1
  while (seen !== host.calls.length) {
    seen = host.calls.length
    for (let round = 0; round < 3; round++) await flushPromises()
  }
}

const $ = (selector: string) => document.body.querySelector<HTMLElement>(selector)
const buttonNamed = (text: string) =>
  [...document.body.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text)

async function click(element: HTMLElement | undefined | null): Promise<void> {
  expect(element).toBeTruthy()
  element!.click()
  await flushPromises()
}

/** Answers the next release checks with `status` and refreshes. */
async function policyBecomes(status: string, extra: Record<string, string> = {}): Promise<void> {
  host.answer('check_client_version', policy(status, extra))
  await useReleaseStore().refresh()
  await flushPromises()
}

// The shell opens on the home page and the layout tests open the traffic and announcements pages;
// compile their module graphs once, outside any test's time limit.
beforeAll(
  () =>
    Promise.all([
      import('@/pages/HomePage.vue'),
      import('@/pages/TrafficPage.vue'),
      import('@/pages/AnnouncementsPage.vue'),
    ]),
  60_000,
)

beforeEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  pinia = createPinia()
  setActivePinia(pinia)
  registerTunnelFeature()
  host = new FakeHost()
  files = new FakeStoreFiles().install(host)
  for (const cmd of [
    'write_log',
    'refresh_remote_endpoints',
    'plugin:window|hide',
    'plugin:opener|open_url',
    'plugin:process|restart',
    'quit_app',
    'clear_proxy',
    'disable_kill_switch',
    'stop_xray',
  ]) {
    host.answer(cmd, null)
  }
  host
    .answer('is_vpn_running', false)
    .answer('get_api_base_url', 'https://api.example/api/v1')
    .answer('check_client_version', policy('ok'))
  setTransport(host)
  wireApiSession()
  service = new FakeService()
  service.on('GET /user/profile', ok({ id: 1 })).on('GET /membership/status', ok({}))
  service.install()
  api.clearCachedBaseUrl()
  for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  setTransport(null)
  resetFeatures()
  vi.unstubAllGlobals()
})

describe('layout', () => {
  it('shows only the loading text until the session is ready', async () => {
    let loaded!: () => void
    const held = new Promise<void>((resolve) => (loaded = resolve))
    host.on('plugin:store|load', async () => {
      await held
      return 1
    })
    host.answer('plugin:store|get', [null, false])
    localStorage.setItem(TERMS_ACCEPTED_KEY, '1')
    const router = createAppRouter(createMemoryHistory())
    void router.push('/login')
    wrapper = mount(App, { global: { plugins: [pinia, router, i18n] }, attachTo: document.body })
    await flushPromises()

    expect($('[role=status]')?.textContent?.trim()).toBe('Loading...')
    expect($('[data-testid=sidebar]')).toBeNull()
    loaded()
    await flushPromises()
    expect($('[role=status]')).toBeNull()
  })

  it.each([
    ['/', true],
    ['/settings', true],
    ['/onboarding', false],
    ['/login', false],
  ])('on %s shows the sidebar: %s', async (path, sidebar) => {
    await mountShell(path, { signedIn: path !== '/login' && path !== '/onboarding' })
    expect($('[data-testid=sidebar]') !== null).toBe(sidebar)
  })

  it('highlights the current item, labels every item and shows the unread dot', async () => {
    const unread = ref(0)
    registerFeatures({ announcements: { fetchAnnouncements: async () => {}, unreadCount: () => unread.value } })
    await mountShell('/traffic')
    const links = [...document.body.querySelectorAll<HTMLAnchorElement>('[data-testid=sidebar] a')]
    expect(links.map((a) => [a.getAttribute('href'), a.getAttribute('title')])).toEqual([
      ['/', 'Home'],
      ['/traffic', 'Traffic'],
      ['/devices', 'Devices'],
      ['/announcements', 'Announcements'],
      ['/rewards', 'Rewards & redemption'],
      ['/settings', 'Settings'],
    ])
    expect(links.filter((a) => a.getAttribute('aria-current') === 'page').map((a) => a.getAttribute('href'))).toEqual(['/traffic'])
    expect($('[data-testid=unread-dot]')).toBeNull()
    unread.value = 2
    await flushPromises()
    expect($('[data-testid=unread-dot]')).not.toBeNull()
  })

  it('shows the unread dot for announcements fetched at start or sent with a heartbeat until the page is opened', async () => {
    const feature = lazyAnnouncementsFeature(async () => announcementsFeature())
    registerFeatures({ announcements: feature })
    const list = [{ id: 1, type: 'info', title: 'Welcome' }]
    service.on('GET /client/announcements', ok({ announcements: list }))
    const router = await mountShell('/traffic')
    expect(service.requests.some((r) => r.path === '/client/announcements')).toBe(true)
    expect($('[data-testid=unread-dot]')).not.toBeNull()

    await router.push('/announcements')
    await flushPromises()
    expect($('[data-testid=unread-dot]')).toBeNull()

    feature.updateFromHeartbeat!({ id: 2, type: 'update', title: 'New version' })
    await flushPromises()
    expect($('[data-testid=unread-dot]')).not.toBeNull()
    expect(useAnnouncementStore().announcements.map((a) => a.id)).toEqual([2, 1])
  })

  it('follows the connection with the status dot', async () => {
    await mountShell('/')
    const connection = useConnectionStore()
    const dot = () => [$('[data-testid=status-dot]')!.dataset.tone, $('[data-testid=status-dot]')!.title]
    expect(dot()).toEqual(['idle', 'Disconnected'])
    connection.setXrayRunning(3)
    await flushPromises()
    expect(dot()).toEqual(['ready', 'Proxy Ready'])
    connection.setConnected()
    await flushPromises()
    expect(dot()).toEqual(['connected', 'Connected'])
  })

  it('replaces a route that needs a session with /login once signed out', async () => {
    const router = await mountShell('/settings')
    const push = vi.spyOn(router, 'push')
    await useUserStore().logout()
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(push).not.toHaveBeenCalled()
  })

  // In the window the shell is mounted before the first navigation has ended; until then the
  // router's current route is its start location, which is no page of the user's.
  it.each(['/register', '/login'])('lets a signed-out user open %s as the first page', async (path) => {
    localStorage.setItem(TERMS_ACCEPTED_KEY, '1')
    const router = createAppRouter(createMemoryHistory())
    wrapper = mount(App, { global: { plugins: [pinia, router, i18n] }, attachTo: document.body })
    await router.push(path)
    await flushPromises()
    expect(router.currentRoute.value.path).toBe(path)
  })
})

describe('update dialog', () => {
  it('follows the policy: Later lasts for the run, a forced update cannot be dismissed', async () => {
    await mountShell('/')
    expect($('[data-testid=update-dialog]')).toBeNull()

    await policyBecomes('update_available', { changelog: 'Faster\nSafer' })
    expect($('#update-dialog-title')?.textContent?.trim()).toBe('Update Available')
    expect($('[data-testid=update-dialog]')?.textContent).toContain('1.0.13 → 1.2.0')
    expect(document.body.textContent).toContain('Faster\nSafer')
    await click(buttonNamed('Later'))
    expect($('[data-testid=update-dialog]')).toBeNull()

    await policyBecomes('update_available')
    expect($('[data-testid=update-dialog]')).toBeNull()

    await policyBecomes('force_update', { force_message: 'This version is no longer supported.' })
    expect($('#update-dialog-title')?.textContent?.trim()).toBe('Update Required')
    expect(document.body.textContent).toContain('This version is no longer supported.')
    expect(buttonNamed('Later')).toBeUndefined()
    expect(buttonNamed('Quit app')).toBeDefined()
    await click($('[role=dialog]')?.parentElement)
    expect($('[data-testid=update-dialog]')).not.toBeNull()

    await click(buttonNamed('Quit app'))
    expect(host.commands('quit_app')).toEqual(['quit_app'])

    await policyBecomes('ok')
    expect($('[data-testid=update-dialog]')).toBeNull()
  })

  it('a click beside an optional update dialog counts as Later', async () => {
    await mountShell('/')
    await policyBecomes('update_available')
    await click($('[role=dialog]')?.parentElement)
    expect($('[data-testid=update-dialog]')).toBeNull()
    await policyBecomes('update_available')
    expect($('[data-testid=update-dialog]')).toBeNull()
  })

  // One click per entry of `clears`: null clears the proxy, a text fails with it.
  it.each([
    ['succeeds', [null], 'disconnected', null, ['clear_proxy', 'disable_kill_switch']],
    ['fails', ['networksetup failed'], 'connected', 'networksetup failed', ['clear_proxy']],
    ['fails, then succeeds on the retry', ['networksetup failed', null], 'disconnected', null, ['clear_proxy', 'clear_proxy', 'disable_kill_switch']],
  ])('disconnects a forced update while connected when clearing the proxy %s', async (_label, clears, status, shown, commands) => {
    await mountShell('/')
    const connection = useConnectionStore()
    host.answer('is_vpn_running', true)
    connection.setXrayRunning(4)
    connection.recordFacts({ proxy: true, proxyPort: 10808 })
    connection.setConnected()
    await policyBecomes('force_update')

    for (const failure of clears) {
      if (failure) host.reject('clear_proxy', failure)
      else host.answer('clear_proxy', null)
      await click(buttonNamed('Disconnect'))
    }

    expect(connection.status).toBe(status)
    expect(connection.xrayStatus).toBe('running')
    expect(host.commands('clear_proxy', 'disable_kill_switch')).toEqual(commands)
    expect($('[role=alert]')?.textContent?.trim() ?? null).toBe(shown)
  })

  it('shows the kill-switch error but still disconnects', async () => {
    await mountShell('/')
    const connection = useConnectionStore()
    connection.setXrayRunning(4)
    connection.recordFacts({ proxy: true, proxyPort: 10808 })
    connection.setConnected()
    host.reject('disable_kill_switch', 'pfctl refused')
    await policyBecomes('force_update')
    await click(buttonNamed('Disconnect'))
    expect(connection.status).toBe('disconnected')
    expect($('[role=alert]')?.textContent?.trim()).toBe('pfctl refused')
  })

  it('installs with progress from the host and restarts', async () => {
    await mountShell('/')
    let finish!: () => void
    host.answer('check_app_update', { version: '1.2.0', notes: '' })
    host.on('install_app_update', () => new Promise<null>((resolve) => (finish = () => resolve(null))))
    await policyBecomes('update_available')

    await click(buttonNamed('Download Now'))
    const percent = () => $('[role=progressbar]')?.textContent?.trim()
    expect(percent()).toBe('0%')
    expect(buttonNamed('Later')).toBeUndefined()

    host.emit(UPDATER_PROGRESS_EVENT, { downloaded: 50, total: 200 })
    await flushPromises()
    expect(percent()).toBe('25%')
    host.emit(UPDATER_PROGRESS_EVENT, { downloaded: 70, total: null })
    await flushPromises()
    expect(percent()).toBe('0%')

    finish()
    await flushPromises()
    expect(percent()).toBe('100%')
    expect(host.commands('plugin:process|restart')).toEqual(['plugin:process|restart'])
    expect(host.listenerCount(UPDATER_PROGRESS_EVENT)).toBe(0)
  })

  it.each([
    ['with a download page', 'https://quorvane.com/download', ['https://quorvane.com/download']],
    ['without one', '', []],
  ])('with no installable update opens the download page %s', async (_label, url, opened) => {
    await mountShell('/')
    host.answer('check_app_update', null)
    await policyBecomes('update_available', { update_url: url })
    await click(buttonNamed('Download Now'))
    expect($('[role=progressbar]')).toBeNull()
    expect(buttonNamed('Download Now')).toBeDefined()
    expect(host.argsOf('plugin:opener|open_url').map((a) => a.url)).toEqual(opened)
  })

  it('falls back to the browser when the install fails', async () => {
    await mountShell('/')
    host.answer('check_app_update', { version: '1.2.0', notes: '' })
    host.reject('install_app_update', '下载更新失败')
    await policyBecomes('force_update')
    await click(buttonNamed('Download Now'))

    expect($('[role=alert]')?.textContent?.trim()).toBe('下载更新失败')
    expect(host.argsOf('plugin:opener|open_url').map((a) => a.url)).toEqual(['https://quorvane.com/download'])
    expect(useDebugStore().logs[0]).toMatchObject({ level: 'error', message: '应用内更新失败，改用浏览器下载兜底', data: '下载更新失败' })
    expect(host.listenerCount(UPDATER_PROGRESS_EVENT)).toBe(0)
    expect(buttonNamed('Download Now')).toBeDefined()
  })

  it('refreshes the policy every 15 minutes while mounted', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      await mountShell('/')
      const checks = () => host.commands('check_client_version').length
      const before = checks()
      vi.advanceTimersByTime(899_999)
      expect(checks()).toBe(before)
      vi.advanceTimersByTime(1)
      await flushPromises()
      expect(checks()).toBe(before + 1)
      wrapper!.unmount()
      wrapper = null
      vi.advanceTimersByTime(900_000)
      expect(checks()).toBe(before + 1)
    } finally {
      vi.useRealTimers()
    }
  })

  it('refreshes the policy when the window gains focus or becomes visible', async () => {
    await mountShell('/')
    const checks = () => host.commands('check_client_version').length
    const before = checks()
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(checks()).toBe(before + 1)

    const visibility = vi.spyOn(document, 'visibilityState', 'get')
    visibility.mockReturnValue('hidden')
    document.dispatchEvent(new Event('visibilitychange'))
    await flushPromises()
    expect(checks()).toBe(before + 1)
    visibility.mockReturnValue('visible')
    document.dispatchEvent(new Event('visibilitychange'))
    await flushPromises()
    expect(checks()).toBe(before + 2)
  })
})

describe('close to tray', () => {
  it.each([
    ['Minimize to tray', ['plugin:window|hide']],
    ['Quit app', ['quit_app']],
  ])('asks once; "%s" is remembered and later closes hide at once', async (choice, effect) => {
    await mountShell('/')
    const effects = () => host.commands('plugin:window|hide', 'quit_app', 'plugin:window|destroy')

    host.emit(CLOSE_REQUESTED_EVENT, null)
    await flushPromises()
    expect($('#close-dialog-title')?.textContent?.trim()).toBe('Minimize to tray?')
    expect(effects()).toEqual([])

    await click(buttonNamed(choice))
    expect($('[data-testid=close-dialog]')).toBeNull()
    expect(localStorage.getItem('close-hint-shown')).toBe('1')
    expect(effects()).toEqual(effect)

    host.emit(CLOSE_REQUESTED_EVENT, null)
    await flushPromises()
    expect($('[data-testid=close-dialog]')).toBeNull()
    expect(effects()).toEqual([...effect, 'plugin:window|hide'])
  })

  it('stops listening when the shell goes away', async () => {
    await mountShell('/')
    expect(host.listenerCount(CLOSE_REQUESTED_EVENT)).toBe(1)
    wrapper!.unmount()
    wrapper = null
    await flushPromises()
    expect(host.listenerCount(CLOSE_REQUESTED_EVENT)).toBe(0)
  })
})
