import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { REQUEST_TIMEOUT_MS } from '@/api/api-client'
import { resetRegionReload } from '@/connection/session'
import { generateLanPassword, LAN_PASSWORD_ALPHABET } from '@/connection/lan-password'
import { i18n, t } from '@/i18n'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { resetGeoIpCache, useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { ok } from '@/test-support/fake-service'
import { configData } from '@/test-support/client-config'
import { API_BASE, createWorld, destroyWorld, useFakeTimers, type World, type WorldOptions } from '@/test-support/home-world'
import SettingsPage from '../SettingsPage.vue'

let world: World
let page: VueWrapper | undefined
let router: Router

interface OpenOptions extends WorldOptions {
  /** The core as the home page leaves it: "ready" (running, proxy untouched) or "connected". */
  core?: 'stopped' | 'ready' | 'connected'
  /** What `/settings/languages` answers; the default is a failure. */
  languages?: unknown
}

async function open(options: OpenOptions = {}): Promise<VueWrapper> {
  const { core = 'stopped', languages, ...worldOptions } = options
  world = await createWorld({ ...worldOptions, settings: { autoConnect: core === 'connected', ...worldOptions.settings } })
  world.host.answer('get_platform', 'macos')
  world.host.answer('plugin:dialog|message', null)
  if (languages !== undefined) world.service.on('GET /settings/languages', ok(languages))
  if (core !== 'stopped') (await world.mountHome()).unmount()
  return mountPage()
}

async function mountPage(): Promise<VueWrapper> {
  world.host.answer('get_platform', 'macos')
  world.host.answer('plugin:dialog|message', null)
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/settings', component: SettingsPage },
      { path: '/login', component: { render: () => null } },
    ],
  })
  await router.push('/settings')
  page = mount(SettingsPage, { global: { plugins: [world.pinia, i18n, router] }, attachTo: document.body })
  await world.advance(0)
  return page
}

const settings = () => useSettingsStore().settings
const connection = () => useConnectionStore()
const field = (testid: string) => page!.get(`[data-testid=${testid}]`)
/** Host commands called since `mark`, optionally only those named. */
const callsSince = (mark: number, ...names: string[]) =>
  world.host.calls.slice(mark).map((c) => c.cmd).filter((cmd) => names.length === 0 || names.includes(cmd))
const dialogs = () => world.host.argsOf('plugin:dialog|message')

async function commit(testid: string, value: string): Promise<void> {
  await field(testid).setValue(value)
  await field(testid).trigger('change')
  await world.advance(0)
}

beforeEach(() => {
  for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
  resetRegionReload()
})

afterEach(() => {
  destroyWorld(page)
  page = undefined
})

describe('the local port', () => {
  const ERRORS = {
    none: () => '',
    invalid: () => t('settings.invalidPort'),
    taken: () => t('settings.portOccupied', { port: 20000 }),
  }
  it.each([
    { input: '10808', outcome: 'none', port: 10808 },
    { input: '80', outcome: 'invalid', port: 10808 },
    { input: '1023', outcome: 'invalid', port: 10808 },
    { input: '1024', outcome: 'none', port: 1024 },
    { input: '65533', outcome: 'none', port: 65533 },
    { input: '65535', outcome: 'invalid', port: 10808 },
    { input: '70000', outcome: 'invalid', port: 10808 },
    { input: 'abc', outcome: 'invalid', port: 10808 },
    { input: '20000', outcome: 'taken', port: 10808 },
  ] as const)('$input: error $outcome, the core runs on $port', async ({ input, outcome, port }) => {
    await open({ core: 'ready' })
    world.tunnel.takenPorts.add(20000)
    const mark = world.host.calls.length
    await commit('local-port-input', input)

    expect(page!.find('[data-testid=local-port-error]').exists() ? field('local-port-error').text() : '').toBe(ERRORS[outcome]())
    expect(settings().localPort).toBe(port)
    expect(world.tunnel.core!.localPort).toBe(port)
    expect(callsSince(mark, 'stop_xray', 'start_xray')).toEqual(port === 10808 ? [] : ['stop_xray', 'start_xray'])
    expect(world.tunnel.proxy.enable).toBe(false)
    if (input === '20000') expect((field('local-port-input').element as HTMLInputElement).value).toBe('10808')
  })

  it.each([
    { stored: 65535, shown: '65533', note: { from: 65535, to: 65533 } },
    { stored: 80, shown: '10808', note: { from: 80, to: 10808 } },
    { stored: 20808, shown: '20808', note: null },
  ])('a saved port $stored shows $shown with the note $note until the port changes', async ({ stored, shown, note }) => {
    await open({ settings: { localPort: stored } })
    expect((field('local-port-input').element as HTMLInputElement).value).toBe(shown)
    const noteShown = () => (page!.find('[data-testid=local-port-moved]').exists() ? field('local-port-moved').text() : null)
    expect(noteShown()).toBe(note && t('settings.portMovedIntoRange', note))
    await commit('local-port-input', '30808')
    expect(settings().localPort).toBe(30808)
    expect(noteShown()).toBeNull()
  })

  it('while connected moves the core and the system proxy to the new port and stays connected', async () => {
    await open({ core: 'connected', settings: { killSwitch: true } })
    await commit('local-port-input', '20808')
    expect(world.tunnel.core!.localPort).toBe(20808)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 20808 })
    expect(connection().status).toBe('connected')
    expect(connection().xrayStatus).toBe('running')
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.1'])
    expect(JSON.parse(localStorage.getItem('app_settings')!).localPort).toBe(20808)
  })

  it('shows the connection down, with the core still running, when the system proxy cannot follow', async () => {
    await open({ core: 'connected' })
    // Refused before it wrote anything: the proxy still points at the old core's port.
    world.tunnel.fail('set_proxy', 'failed to get default network interface', 'before')
    await commit('local-port-input', '20808')
    expect(world.tunnel.core!.localPort).toBe(20808)
    expect(connection().xrayStatus).toBe('running')
    expect(connection().status).toBe('disconnected')
  })

  it('leaves the core stopped, the connection down and no proxy behind when the core does not start again', async () => {
    await open({ core: 'connected' })
    world.tunnel.fail('start_xray', 'listen tcp 127.0.0.1:20808: bind: address already in use')
    await commit('local-port-input', '20808')
    expect(world.tunnel.coreRunning).toBe(false)
    expect(connection().xrayStatus).toBe('stopped')
    expect(connection().status).toBe('disconnected')
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(settings().localPort).toBe(20808)
  })

  it('disables the field and shows "applying" while the core restarts', async () => {
    await open({ core: 'ready' })
    const release = world.tunnel.hold('start_xray')
    await commit('local-port-input', '20808')
    expect(field('local-port-input').attributes('disabled')).toBeDefined()
    expect(field('local-port-applying').text()).toContain(t('settings.applying'))
    release()
    await world.advance(0)
    expect(field('local-port-input').attributes('disabled')).toBeUndefined()
    expect(page!.find('[data-testid=local-port-applying]').exists()).toBe(false)
  })
})

describe('LAN sharing', () => {
  it('draws each password symbol from the 54-symbol alphabet by the random value modulo 54', () => {
    const values = [0, 1, 53, 54, 55, 107, 4_294_967_295, 22, 23, 46, 47, 2, 3, 10, 30, 31]
    vi.spyOn(crypto, 'getRandomValues').mockImplementation(((array: Uint32Array) => {
      array.set(values)
      return array
    }) as typeof crypto.getRandomValues)
    expect(LAN_PASSWORD_ALPHABET).toHaveLength(54)
    expect(LAN_PASSWORD_ALPHABET).not.toMatch(/[ilo01ILO]/)
    expect(generateLanPassword()).toBe(values.map((v) => LAN_PASSWORD_ALPHABET[v % 54]).join(''))
    expect(generateLanPassword().slice(0, 7)).toBe('ab9ab9y')
  })

  it.each([
    { password: '', kept: false },
    { password: '   ', kept: false },
    { password: 'my-own-secret', kept: true },
  ])('turned on with the password "$password" keeps it: $kept', async ({ password, kept }) => {
    await open({ settings: { lanShare: { enabled: false, bindAddress: '0.0.0.0', username: 'quorvane', password } } })
    await field('lan-switch').trigger('click')
    await world.advance(0)
    const stored = settings().lanShare
    expect(stored.enabled).toBe(true)
    if (kept) expect(stored.password).toBe(password)
    else expect(stored.password).toMatch(new RegExp(`^[${LAN_PASSWORD_ALPHABET}]{16}$`))
    expect((field('lan-password').element as HTMLInputElement).value).toBe(stored.password)
    expect(JSON.parse(localStorage.getItem('app_settings')!).lanShare).toEqual(stored)
    expect(field('lan-ports').text()).toContain(t('settings.lanSharePorts', { socks: 10809, http: 10810 }))
  })

  it('while connected restarts the core with the LAN inbounds and stays connected', async () => {
    await open({ core: 'connected' })
    const mark = world.host.calls.length
    await field('lan-switch').trigger('click')
    await world.advance(0)
    expect(callsSince(mark, 'stop_xray', 'start_xray', 'set_proxy')).toEqual(['stop_xray', 'start_xray'])
    const inbounds = world.tunnel.core!.config.inbounds as { tag: string; listen: string; port: number; settings: { accounts?: unknown } }[]
    const password = settings().lanShare.password
    expect(inbounds.filter((inbound) => inbound.tag.endsWith('-lan'))).toMatchObject([
      { tag: 'socks-lan', listen: '0.0.0.0', port: 10809, settings: { accounts: [{ user: 'quorvane', pass: password }] } },
      { tag: 'http-lan', listen: '0.0.0.0', port: 10810, settings: { accounts: [{ user: 'quorvane', pass: password }] } },
    ])
    expect(connection().status).toBe('connected')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 10808 })
  })

  it('says why under the switch when the core does not start again, and keeps what the user turned on', async () => {
    await open({ core: 'connected' })
    world.tunnel.fail('start_xray', '启动 xray 失败: 本地端口 10810 被占用')
    await field('lan-switch').trigger('click')
    await world.advance(0)
    expect(field('lan-apply-error').text()).toBe('启动 xray 失败: 本地端口 10810 被占用')
    expect(settings().lanShare.enabled).toBe(true)
    expect(connection().status).toBe('disconnected')
    expect(world.tunnel.proxy.enable).toBe(false)

    world.tunnel.heal('start_xray')
    await field('lan-switch').trigger('click')
    await world.advance(0)
    expect(page!.find('[data-testid=lan-apply-error]').exists()).toBe(false)
  })

  it.each([
    ['lan-bindAddress', 'bindAddress', '1'.repeat(10_000)],
    ['lan-bindAddress', 'bindAddress', 'my-laptop.local'],
    ['lan-password', 'password', 'p'.repeat(10_000)],
    ['lan-username', 'username', 'u'.repeat(10_000)],
    ['lan-username', 'username', ''],
    ['lan-username', 'username', '   '],
  ] as const)('refuses %s = %s…, saves nothing and leaves the connection alone', async (testid, key, value) => {
    await open({ core: 'connected', settings: { lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password: 'secret-1' } } })
    const before = { ...settings().lanShare }
    const mark = world.host.calls.length
    await commit(testid, value)
    expect(field('lan-error').text()).toBe(t('apiErrors.VALIDATION_ERROR'))
    expect(field(testid).attributes('aria-invalid')).toBe('true')
    expect(settings().lanShare).toEqual(before)
    expect(settings().lanShare[key]).not.toBe(value)
    expect(callsSince(mark, 'stop_xray', 'start_xray', 'set_proxy', 'clear_proxy')).toEqual([])
    expect(connection().status).toBe('connected')
  })

  it.each(['', '   '])(
    'replaces a blank password (%j) committed while sharing is on with a fresh one, and restarts the core with it',
    async (blank) => {
      await open({ core: 'connected', settings: { lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password: 'secret-1' } } })
      const mark = world.host.calls.length
      await commit('lan-password', blank)
      const password = settings().lanShare.password
      expect(password).toMatch(new RegExp(`^[${LAN_PASSWORD_ALPHABET}]{16}$`))
      expect(page!.find('[data-testid=lan-error]').exists()).toBe(false)
      expect(field('lan-password').attributes('aria-invalid')).toBe('false')
      expect((field('lan-password').element as HTMLInputElement).value).toBe(password)
      expect(JSON.parse(localStorage.getItem('app_settings')!).lanShare).toEqual({ enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password })
      expect(callsSince(mark, 'stop_xray', 'start_xray')).toEqual(['stop_xray', 'start_xray'])
      const lan = (world.tunnel.core!.config.inbounds as { tag: string; settings: { accounts: { pass: string }[] } }[]).filter((i) => i.tag.endsWith('-lan'))
      expect(lan.map((inbound) => inbound.settings.accounts[0]!.pass)).toEqual([password, password])
      expect(connection().status).toBe('connected')
    },
  )

  it('applies a valid bind address after a refused one', async () => {
    await open({ core: 'ready', settings: { lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password: 'secret-1' } } })
    await commit('lan-bindAddress', 'not an address')
    await commit('lan-bindAddress', '192.168.1.20')
    expect(page!.find('[data-testid=lan-error]').exists()).toBe(false)
    expect(settings().lanShare.bindAddress).toBe('192.168.1.20')
    const lan = (world.tunnel.core!.config.inbounds as { tag: string; listen: string }[]).filter((i) => i.tag.endsWith('-lan'))
    expect(lan.map((inbound) => inbound.listen)).toEqual(['192.168.1.20', '192.168.1.20'])
  })

  it.each([
    { password: 'secret-1', copied: 'secret-1' },
    { password: '  secret-1 ', copied: 'secret-1' },
    { password: '', copied: null },
    { password: '   ', copied: null },
  ])('copies the password "$password" as the core has it: $copied, with a tick when copied', async ({ password, copied }) => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } })
    await open({ core: 'ready', settings: { lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password } } })
    await field('lan-password-copy').trigger('click')
    await world.advance(0)
    expect(writeText.mock.calls).toEqual(copied === null ? [] : [[copied]])
    expect(field('lan-password-copy').text()).toBe(copied === null ? 'content_copy' : 'check')
    const lan = (world.tunnel.core!.config.inbounds as { tag: string; settings: { accounts: { pass: string }[] } }[]).filter((i) => i.tag.endsWith('-lan'))
    expect(lan.map((inbound) => inbound.settings.accounts[0]!.pass)).toEqual(copied === null ? [] : [copied, copied])
  })
})

describe('the avatar', () => {
  const MiB = 1024 * 1024
  let drawImage: ReturnType<typeof vi.fn>
  let encoded: { type: string; quality: number | undefined }[]
  let canvasSize: { width: number; height: number }[]

  beforeEach(() => {
    drawImage = vi.fn()
    encoded = []
    canvasSize = []
    vi.stubGlobal('createImageBitmap', vi.fn(async () => ({ width: 1200, height: 800, close: vi.fn() })))
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
      canvasSize.push({ width: this.width, height: this.height })
      return { drawImage } as unknown as CanvasRenderingContext2D
    } as never)
    vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((callback, type, quality) => {
      encoded.push({ type: String(type), quality: quality as number | undefined })
      callback(new Blob(['cropped'], { type }))
    })
  })

  async function choose(file: File): Promise<void> {
    const input = field('avatar-input')
    Object.defineProperty(input.element, 'files', { value: [file], configurable: true })
    await input.trigger('change')
    await world.advance(0)
  }

  const readText = (blob: Blob) =>
    new Promise<string>((resolve) => {
      const reader = new FileReader()
      reader.onload = () => resolve(String(reader.result))
      reader.readAsText(blob)
    })
  const uploads = () => world.service.requests.filter((r) => r.path === '/user/avatar')
  const picture = (size: number, type = 'image/png', name = 'me.png') => new File([new Uint8Array(size)], name, { type })

  it.each([
    { label: 'exactly 2 MiB png', file: () => picture(2 * MiB), dialog: null },
    { label: 'a jpeg', file: () => picture(5000, 'image/jpeg', 'me.jpg'), dialog: null },
    { label: 'a webp', file: () => picture(5000, 'image/webp', 'me.webp'), dialog: null },
    { label: 'one byte over 2 MiB', file: () => picture(2 * MiB + 1), dialog: 'settings.avatarSizeError' },
    { label: 'a gif', file: () => picture(5000, 'image/gif', 'me.gif'), dialog: 'settings.avatarFormatError' },
    { label: 'a file without a type', file: () => picture(5000, '', 'me'), dialog: 'settings.avatarFormatError' },
  ])('$label: refused with $dialog', async ({ file, dialog }) => {
    await open()
    world.service.on('POST /user/avatar', ok({ avatar_url: 'https://cdn.example/a.png' }))
    await choose(file())
    if (dialog) {
      expect(dialogs()).toEqual([{ message: t(dialog), title: 'Quorvane', kind: 'error' }])
      expect(uploads()).toEqual([])
    } else {
      expect(dialogs()).toEqual([])
      expect(uploads()).toHaveLength(1)
    }
    expect((field('avatar-input').element as HTMLInputElement).value).toBe('')
  })

  it('sends the centred square of a 1200 x 800 picture at 300 x 300, then shows the stored picture', async () => {
    await open()
    useUserStore().setUser({ id: 7, nickname: 'Ada', email: 'ada@example.com' })
    world.service.on('POST /user/avatar', ok({ avatar_url: 'https://cdn.example/ada.png' }))
    await choose(picture(300_000, 'image/png', 'holiday.png'))

    expect(drawImage).toHaveBeenCalledTimes(1)
    expect(drawImage.mock.calls[0]!.slice(1)).toEqual([200, 0, 800, 800, 0, 0, 300, 300])
    expect(canvasSize).toEqual([{ width: 300, height: 300 }])
    expect(encoded).toEqual([{ type: 'image/png', quality: 0.8 }])

    const [request] = uploads()
    expect(request!.url).toBe(`${API_BASE}/user/avatar`)
    expect(request!.method).toBe('POST')
    expect(request!.headers.Authorization).toBe(`Bearer ${useUserStore().accessToken}`)
    const sent = request!.form!.get('avatar') as File
    expect(sent.name).toBe('holiday.png')
    expect(await readText(sent)).toBe('cropped')

    expect(useUserStore().profile).toMatchObject({ nickname: 'Ada', avatar_url: 'https://cdn.example/ada.png' })
    expect(field('avatar-image').attributes('src')).toBe('https://cdn.example/ada.png')
    expect(page!.find('[data-testid=avatar-spinner]').exists()).toBe(false)
  })

  it('covers the avatar with a spinner while the upload runs', async () => {
    await open()
    let answer!: () => void
    world.service.on('POST /user/avatar', { ...ok({ avatar_url: 'https://cdn.example/a.png' }), after: new Promise<void>((r) => (answer = r)) })
    await choose(picture(1000))
    expect(page!.find('[data-testid=avatar-spinner]').exists()).toBe(true)
    expect(field('avatar-button').attributes('disabled')).toBeDefined()
    answer()
    await world.advance(0)
    expect(page!.find('[data-testid=avatar-spinner]').exists()).toBe(false)
  })

  it.each<{ label: string; setup: () => unknown; text: () => string; sent: number }>([
    {
      label: 'a file that claims to be a png but is no picture',
      setup: () => vi.mocked(createImageBitmap).mockRejectedValue(new DOMException('The source image could not be decoded.', 'InvalidStateError')),
      text: () => 'image decode failed',
      sent: 0,
    },
    {
      label: 'a refusal with the service text',
      setup: () => world.service.on('POST /user/avatar', { status: 413, body: { success: false, error: { code: 'FILE_TOO_LARGE', message: 'Avatar too large' } } }),
      text: () => 'Avatar too large',
      sent: 1,
    },
    {
      label: 'a success without a picture address',
      setup: () => world.service.on('POST /user/avatar', ok({})),
      text: () => t('settings.uploadFailed'),
      sent: 1,
    },
    {
      label: 'an answer that is not JSON',
      setup: () => world.service.on('POST /user/avatar', { status: 502, body: '<html>bad gateway</html>' }),
      text: () => t('settings.uploadFailed'),
      sent: 1,
    },
    {
      label: 'a network failure',
      setup: () => world.service.on('POST /user/avatar', { networkError: true }),
      text: () => 'Failed to fetch',
      sent: 1,
    },
  ])('$label is shown and the profile kept', async ({ setup, text, sent }) => {
    await open()
    useUserStore().setUser({ id: 7, nickname: 'Ada', avatar_url: 'https://cdn.example/old.png' })
    setup()
    await choose(picture(1000))
    expect(dialogs()).toEqual([{ message: text(), title: 'Quorvane', kind: 'error' }])
    expect(uploads()).toHaveLength(sent)
    expect(useUserStore().profile!.avatar_url).toBe('https://cdn.example/old.png')
    expect(page!.find('[data-testid=avatar-spinner]').exists()).toBe(false)
  })

  it('gives up an upload the service leaves unanswered at the client\'s 15 s limit: "Upload failed", spinner gone', async () => {
    await open()
    useUserStore().setUser({ id: 7, nickname: 'Ada', avatar_url: 'https://cdn.example/old.png' })
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    world.service.on('POST /user/avatar', { ...ok({ avatar_url: 'https://cdn.example/late.png' }), after: new Promise(() => {}) })
    await choose(picture(1000))

    await world.advance(REQUEST_TIMEOUT_MS - 1)
    expect(page!.find('[data-testid=avatar-spinner]').exists()).toBe(true)
    expect(dialogs()).toEqual([])
    await world.advance(1)
    expect(dialogs()).toEqual([{ message: t('settings.uploadFailed'), title: 'Quorvane', kind: 'error' }])
    expect(page!.find('[data-testid=avatar-spinner]').exists()).toBe(false)
    expect(field('avatar-button').attributes('disabled')).toBeUndefined()
    expect(useUserStore().profile!.avatar_url).toBe('https://cdn.example/old.png')
  })
})

describe('the language picker', () => {
  // The list hangs at the top of the document body.
  const listed = () => [...document.querySelectorAll<HTMLElement>('[data-testid=language-option]')].map((option) => option.dataset.code)
  const listOpen = () => document.querySelector('[data-testid=language-list]') !== null

  it.each([
    { languages: ['de', 'en', 'ja', 'he'], language: 'ja', expected: ['ja', 'en', 'de', 'he'] },
    { languages: ['de', 'en', 'ja', 'he'], language: 'he', expected: ['he', 'en', 'ja', 'de'] },
    { languages: undefined, language: 'de', expected: null },
  ])('offered $languages with $language lists $expected after the system row', async ({ languages, language, expected }) => {
    await open({ languages, settings: { languageMode: 'manual', language } })
    await field('language-button').trigger('click')
    const [system, ...rest] = listed()
    expect(system).toBe('system')
    if (expected) expect(rest).toEqual(expected)
    else expect(rest).toHaveLength(29)
    expect(rest[0]).toBe(language)
  })

  it('shows the follow-system prefix and switches to a chosen language, refetching the configuration in it', async () => {
    await open({ languages: ['de', 'en'], settings: { languageMode: 'system' } })
    expect(field('language-button').text()).toContain(`${t('language.followSystem')} · ${t('language.en')}`)
    await field('language-button').trigger('click')
    document.querySelector<HTMLElement>('[data-testid=language-option][data-code=de]')!.click()
    await world.advance(0)
    expect(settings()).toMatchObject({ language: 'de', languageMode: 'manual' })
    expect(document.documentElement.lang).toBe('de')
    expect(listOpen()).toBe(false)
    const configs = world.service.requests.filter((r) => r.path === '/client/config')
    expect(new URL(configs.at(-1)!.url).searchParams.get('lang')).toBe('de')
  })

  it.each([
    ['a click outside it', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    ['scrolling the page', () => document.querySelector('[data-testid=settings-page]')!.dispatchEvent(new Event('scroll'))],
  ])('closes the list on %s, not on a click inside it', async (_label, act) => {
    await open()
    await field('language-button').trigger('click')
    document.querySelector('[data-testid=language-list]')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await world.advance(0)
    expect(listOpen()).toBe(true)
    act()
    await world.advance(0)
    expect(listOpen()).toBe(false)
  })
})

describe('the region row', () => {
  const logged = () => useDebugStore().logs.map((entry) => entry.message)

  it('shows the chosen region, and a choice in the selector reloads the core for it', async () => {
    await open({ core: 'ready' })
    expect(field('region-button').text()).toContain('Japan')
    expect(field('region-button').text()).not.toContain(t('region.autoDetected'))
    await field('region-button').trigger('click')
    document.querySelector<HTMLElement>('[data-testid=country-selector] [data-code=US]')!.click()
    await world.advance(0)
    expect(logged()).toContain('所在地区已更改: United States')
    const regions = world.service.requests.filter((r) => r.path === '/client/config').map((r) => new URL(r.url).searchParams.get('country_code'))
    expect(regions.at(-1)).toBe('US')
    expect(world.tunnel.coreStarts).toHaveLength(2)
    expect(field('region-button').text()).toContain('United States')
  })

  it.each([
    { label: 'the detected region', geoip: ok({ country_code: 'de' }), shown: () => `${t('region.autoDetected')} · Germany` },
    { label: '"click to select" when detection fails', geoip: { status: 500, body: '' }, shown: () => t('settings.regionSelect') },
  ])('without a region detects it when the page opens and shows $label', async ({ geoip, shown }) => {
    resetGeoIpCache()
    world = await createWorld({ settings: { countryCode: null } })
    world.service.on('GET /client/geoip', geoip)
    await mountPage()
    expect(world.service.requests.filter((r) => r.path === '/client/geoip')).toHaveLength(1)
    expect(field('region-button').text()).toContain(shown())
  })

  it('shows the reload error under the row and logs it', async () => {
    await open({ core: 'ready' })
    world.tunnel.fail('start_xray', 'listen tcp 127.0.0.1:10808: bind: address already in use')
    await field('region-button').trigger('click')
    document.querySelector<HTMLElement>('[data-testid=country-selector] [data-code=JP]')!.click()
    await world.advance(0)
    expect(field('region-error').text()).toBe('listen tcp 127.0.0.1:10808: bind: address already in use')
    expect(logged()).toContain('重新加载配置失败')
  })
})

describe('launch at login', () => {
  it('two quick clicks while the login item is being written change it once', async () => {
    await open()
    let answer!: () => void
    world.host.answer('plugin:autostart|enable', null).answer('plugin:autostart|disable', null)
    world.host.hold('plugin:autostart|enable', new Promise<void>((resolve) => (answer = resolve)))
    await field('auto-start-switch').trigger('click')
    await field('auto-start-switch').trigger('click')
    answer()
    await world.advance(0)
    expect(world.host.commands('plugin:autostart|enable')).toHaveLength(1)
    expect(world.host.commands('plugin:autostart|disable')).toHaveLength(0)
    expect(settings().autoStart).toBe(true)

    await field('auto-start-switch').trigger('click')
    await world.advance(0)
    expect(world.host.commands('plugin:autostart|disable')).toHaveLength(1)
    expect(settings().autoStart).toBe(false)
  })
})

describe('the kill switch', () => {
  it('while connected loads the rules when turned on and lifts them when turned off', async () => {
    await open({ core: 'connected' })
    await field('kill-switch').trigger('click')
    await world.advance(0)
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.1'])
    expect(settings().killSwitch).toBe(true)
    await field('kill-switch').trigger('click')
    await world.advance(0)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(settings().killSwitch).toBe(false)
  })

  it('stays off and says why when the rules cannot be loaded', async () => {
    await open({ core: 'connected' })
    world.tunnel.fail('enable_kill_switch', 'pfctl -e 失败（需要管理员权限）: denied')
    await field('kill-switch').trigger('click')
    await world.advance(0)
    expect(dialogs()).toEqual([
      { message: `${t('errors.ksActivateFailed')}：pfctl -e 失败（需要管理员权限）: denied`, title: 'Quorvane', kind: 'error' },
    ])
    expect(settings().killSwitch).toBe(false)
  })

  // The connection the rules guarded is gone: they would hold the machine offline.
  it('comes down with a connection that a failed restart ended', async () => {
    await open({ core: 'connected', settings: { killSwitch: true } })
    world.tunnel.fail('start_xray', 'bind: address already in use')
    await commit('local-port-input', '20808')
    expect(connection().status).toBe('disconnected')
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(page!.find('[data-testid=ks-stuck]').exists()).toBe(false)
  })

  it('says so when it would not come down, and the switch lifts it on the next try', async () => {
    await open({ core: 'connected', settings: { killSwitch: true } })
    world.tunnel.fail('start_xray', 'bind: address already in use')
    world.tunnel.fail('disable_kill_switch', 'pfctl: Resource busy')
    await commit('local-port-input', '20808')
    expect(world.tunnel.killSwitch).not.toBeNull()
    expect(field('ks-stuck').text()).toContain(t('errors.ksDeactivateFailed'))

    // Still refused: the switch stays on, so that it can try again, and says why.
    await field('kill-switch').trigger('click')
    await world.advance(0)
    expect(settings().killSwitch).toBe(true)
    expect(dialogs().at(-1)).toEqual({
      message: `${t('errors.ksDeactivateFailed')}：pfctl: Resource busy`,
      title: 'Quorvane',
      kind: 'error',
    })

    world.tunnel.heal('disable_kill_switch')
    await field('kill-switch').trigger('click')
    await world.advance(0)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(settings().killSwitch).toBe(false)
    expect(page!.find('[data-testid=ks-stuck]').exists()).toBe(false)
  })

  it('only changes the setting while not connected', async () => {
    await open({ core: 'ready' })
    const mark = world.host.calls.length
    await field('kill-switch').trigger('click')
    await world.advance(0)
    expect(settings().killSwitch).toBe(true)
    expect(callsSince(mark, 'enable_kill_switch', 'disable_kill_switch')).toEqual([])
  })

  it.each([
    [{ bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: false }, 'CN', true],
    [{ bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: false }, 'JP', false],
    [{ bypassChinaMainland: false, youtubeOnlyProxy: true, youtubeAdBlock: false }, 'JP', true],
    [{ bypassChinaMainland: false, youtubeOnlyProxy: false, youtubeAdBlock: true }, 'CN', false],
  ])('with routing %j in %s warns about split routing: %s', async (xray, countryCode, warned) => {
    await open({ settings: { xray, countryCode } })
    expect(page!.find('[data-testid=ks-mode-warning]').exists()).toBe(warned)
  })
})

describe('the account card', () => {
  it('shows name, e-mail, membership level and expiry, and opens the membership page', async () => {
    await open({ core: 'ready' })
    useUserStore().setUser({ id: 7, nickname: ' Ada ', email: 'ada@example.com' })
    await world.advance(0)
    expect(field('account-name').text()).toBe('Ada')
    expect(field('account-email').text()).toBe('ada@example.com')
    expect(field('avatar-initial').text()).toBe('A')
    expect(field('membership-badge').text()).toContain(t('settings.normalMember'))
    await field('membership-badge').trigger('click')
    await world.advance(0)
    expect(world.service.requests.find((r) => r.path === '/auth/web-login-token')!.body).toEqual({ redirect_path: '/dashboard/membership' })
    expect(world.host.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://shop.example/membership?token=t' }])
  })

  // The window may stay hidden in the tray with this page shown for days.
  it('moves the expiry on as time passes, by its clock and when the window comes back', async () => {
    const DAY = 86_400_000
    useFakeTimers()
    const start = Date.now()
    const membership = { node_selection_mode: 'free_select', is_active: true, expires_at: new Date(start + 3 * DAY).toISOString() }
    await open({ core: 'ready', config: configData({ membership }) })
    const expiry = () => field('membership-expiry').text()
    expect(expiry()).toBe(t('settings.expiresInDays', { n: 3 }))

    await world.advance(DAY)
    expect(expiry()).toBe(t('settings.expiresInDays', { n: 2 }))

    await world.advance(2 * DAY - 3_600_000)
    expect(expiry()).toBe(t('settings.expiresToday'))

    // Timers of a hidden window may not run; coming back reads the clock again.
    vi.setSystemTime(start + 4 * DAY)
    window.dispatchEvent(new Event('focus'))
    await world.advance(0)
    expect(expiry()).toBe(t('settings.expired'))
  })

  it('logs out after the question and goes to the sign-in page', async () => {
    await open({ core: 'ready' })
    world.host.answer('plugin:dialog|ask', true)
    await field('logout').trigger('click')
    await world.advance(0)
    expect(world.host.argsOf('plugin:dialog|ask')).toEqual([{ message: t('settings.logoutConfirm'), title: 'Quorvane', kind: 'warning' }])
    expect(useUserStore().isLoggedIn).toBe(false)
    expect(world.tunnel.coreRunning).toBe(false)
    expect(router.currentRoute.value.path).toBe('/login')
  })
})

describe('the about rows', () => {
  it('shows the version and the platform with its icon', async () => {
    await open()
    expect(field('app-version').text()).toBe('v1.0.13')
    expect(field('app-platform').text()).toBe('macos')
    expect(page!.text()).toContain('laptop_mac')
  })

  it('falls back to the website when the support link cannot be made', async () => {
    await open()
    world.service.on('POST /auth/web-login-token', { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } })
    await field('contact-support').trigger('click')
    await world.advance(0)
    expect(world.host.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://quorvane.com' }])
  })
})
