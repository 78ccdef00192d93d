import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { t } from '@/i18n'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { fetchClientConfig } from '@/stores/client-config'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { configData, relayServer, serviceNode } from '@/test-support/client-config'
import { ok } from '@/test-support/fake-service'
import { createWorld, destroyWorld, useFakeTimers, type World, type WorldOptions } from '@/test-support/home-world'

let world: World
let page: VueWrapper | undefined

async function open(options: WorldOptions = {}): Promise<VueWrapper> {
  world = await createWorld(options)
  page = await world.mountHome()
  return page
}

const status = () => page!.get('[data-testid=connection-status]').text()
const errorLine = () => page!.find('[data-testid=error-line]').text()
const connection = () => useConnectionStore()
/** Dialogs and the node selector live at the top of the document body. */
const bodyText = () => document.body.textContent ?? ''

async function clickInBody(selector: string): Promise<void> {
  const element = document.querySelector<HTMLElement>(selector)
  if (!element) throw new Error(`nothing matches ${selector}`)
  element.click()
  await world.advance(0)
}

async function press(): Promise<void> {
  await page!.get('[data-testid=connect-button]').trigger('click')
  await world.advance(500)
}

/** Host commands called since `mark`. */
function callsSince(mark: number, ...names: string[]): string[] {
  return world.host.calls.slice(mark).map((c) => c.cmd).filter((cmd) => names.length === 0 || names.includes(cmd))
}

beforeEach(() => {
  for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
})

afterEach(() => {
  destroyWorld(page)
  page = undefined
})

describe('opening the home page', () => {
  it('brings the core for the recommended node to "proxy ready" without touching the system proxy', async () => {
    await open()
    expect(world.tunnel.coreRunning).toBe(true)
    expect(world.tunnel.core!.localPort).toBe(10808)
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(status()).toBe(t('home.proxyReady'))
    expect(page!.find('[data-testid=proxy-ready-hint]').exists()).toBe(true)
    expect(useServersStore().selectedNodeId).toBe('auto')
  })

  it('connects at once with auto-connect, the kill switch loaded with the node address', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 10808 })
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.1'])
    expect(status()).toBe(t('home.statusConnected'))
    expect(world.heartbeats()).toHaveLength(1)
    expect(useDebugStore().logs.find((entry) => entry.message === '出口 IP 自检')?.data).toContain('198.51.100.77')
  })

  it('shows a transition only once it lasts 400 ms', async () => {
    useFakeTimers()
    world = await createWorld()
    const release = world.tunnel.hold('start_xray')
    page = await world.mountHome()
    expect(connection().xrayStatus).toBe('starting')
    await world.advance(399)
    expect(status()).toBe(t('home.disconnected'))
    await world.advance(1)
    expect(status()).toBe(t('home.starting'))
    release()
    await world.advance(0)
    expect(status()).toBe(t('home.proxyReady'))
  })

  it('opens the trial-denied notice once', async () => {
    world = await createWorld()
    sessionStorage.setItem('trial_denied', '1')
    page = await world.mountHome()
    expect(bodyText()).toContain(t('home.trialDeniedNotice'))
    expect(sessionStorage.getItem('trial_denied')).toBeNull()
  })
})

describe('connecting', () => {
  it('on a proxy-ready core sets only the system proxy, applies the kill switch and beats at once', async () => {
    await open({ settings: { killSwitch: true } })
    const mark = world.host.calls.length
    await press()
    expect(callsSince(mark, 'stop_xray', 'start_xray', 'set_proxy', 'enable_kill_switch')).toEqual([
      'set_proxy',
      'enable_kill_switch',
    ])
    expect(status()).toBe(t('home.statusConnected'))
    expect(page!.get('[data-testid=elapsed]').text()).toMatch(/^00:00:0\d$/)
    const [beat] = world.heartbeats()
    expect(Object.keys(beat!)).toEqual(['device_id', 'connected_node_id', 'client_version', 'upload', 'download', 'lang'])
    expect(beat).toMatchObject({ device_id: 'device-1', connected_node_id: 1, client_version: '1.0.13', lang: 'en' })
  })

  it('restarts the core first when it runs for another configuration context', async () => {
    await open()
    useSettingsStore().setCountryCode('US')
    const mark = world.host.calls.length
    await press()
    expect(callsSince(mark, 'stop_xray', 'start_xray', 'set_proxy')).toEqual(['stop_xray', 'start_xray', 'set_proxy'])
    expect(status()).toBe(t('home.statusConnected'))
  })

  // The stores pass through the core's own states on the way (stopped, starting, proxy ready).
  it.each([
    ['answered', () => undefined, 'home.statusConnected'],
    ['refused', () => world.tunnel.fail('set_proxy', 'denied'), 'home.error'],
  ])('a connect that restarts the core shows "connecting" from the press until the system proxy is %s', async (_, fault, shown) => {
    await open()
    useSettingsStore().setCountryCode('US')
    const coreHeld = world.tunnel.hold('start_xray')
    const proxyHeld = world.tunnel.hold('set_proxy')
    await page!.get('[data-testid=connect-button]').trigger('click')
    await world.advance(0)
    expect(world.tunnel.coreRunning).toBe(false)
    expect(status()).toBe(t('home.connecting'))
    coreHeld()
    await world.advance(0)
    expect(connection().xrayStatus).toBe('running')
    expect(status()).toBe(t('home.connecting'))
    fault()
    proxyHeld()
    await world.advance(0)
    expect(status()).toBe(t(shown))
  })

  it('moves a taken local port to the next free one and keeps it as the setting', async () => {
    world = await createWorld({ settings: { autoConnect: true } })
    world.tunnel.takenPorts.add(10808)
    page = await world.mountHome()
    expect(world.tunnel.core!.localPort).toBe(10809)
    expect(world.tunnel.proxy.port).toBe(10809)
    expect(useSettingsStore().settings.localPort).toBe(10809)
    expect(JSON.parse(localStorage.getItem('app_settings')!).localPort).toBe(10809)
    expect(page.find('[data-testid=error-line]').exists()).toBe(false)
  })

  it.each<[string, (w: World) => void, () => string]>([
    ['the port is taken and no other is free', (w) => {
      w.tunnel.takenPorts.add(10808)
      w.tunnel.nextFreePort = 0
    }, () => t('errors.portOccupiedNoAvailable', { port: 10808 })],
    ['the core refuses to start, with its text', (w) => void w.tunnel.fail('start_xray', 'UPDATE_REQUIRED'), () => 'UPDATE_REQUIRED'],
    ['the core refuses to start, without a text', (w) => void w.tunnel.fail('start_xray', ''), () => t('errors.startXrayFailed')],
    ['the system proxy cannot be set', (w) => void w.tunnel.fail('set_proxy', 'failed to get default network interface'),
      () => 'failed to get default network interface'],
    ['the system proxy cannot be set, without a text', (w) => void w.tunnel.fail('set_proxy', ''), () => t('errors.setProxyFailed')],
  ])('fails with the right error line when %s, and leaves no proxy or kill switch on', async (_, fault, expected) => {
    world = await createWorld({ settings: { autoConnect: true, killSwitch: true } })
    fault(world)
    page = await world.mountHome()
    expect(errorLine()).toBe(expected())
    expect(connection().xrayStatus).toBe('error')
    expect(connection().isSwitching).toBe(false)
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(world.heartbeats()).toEqual([])
  })

  it('shows "Connection Error" after a failed system-proxy step and can connect again', async () => {
    world = await createWorld({ settings: { autoConnect: true } })
    world.tunnel.fail('set_proxy', 'denied')
    page = await world.mountHome()
    expect(status()).toBe(t('home.error'))
    world.tunnel.heal('set_proxy')
    await press()
    expect(status()).toBe(t('home.statusConnected'))
    expect(page.find('[data-testid=error-line]').exists()).toBe(false)
  })

  it('asks whether to buy a plan instead of connecting when the membership has expired', async () => {
    await open({ config: configData({ membership: { node_selection_mode: 'free_select', is_active: false } }) })
    expect(page!.get('[data-testid=membership-notice]').text()).toContain(t('home.membershipExpired'))
    // No pre-start without a plan.
    expect(world.tunnel.coreStarts).toEqual([])
    world.host.answer('plugin:dialog|ask', true)
    await press()
    expect(world.host.argsOf('plugin:dialog|ask')).toEqual([{ message: t('home.membershipExpired'), title: 'Quorvane' }])
    expect(world.host.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://shop.example/membership?token=t' }])
    expect(world.tunnel.proxy.enable).toBe(false)
  })

  it('does nothing while the release policy forces an update', async () => {
    await open()
    world.host.answer('check_client_version', { ...useReleaseStore().policy!, status: 'force_update' })
    const mark = world.host.calls.length
    await press()
    expect(callsSince(mark, 'set_proxy', 'start_xray')).toEqual([])
    expect(status()).toBe(t('home.proxyReady'))
  })
})

// The press asks for the release policy without waiting; the connect waits for the answer before it
// changes the tunnel, also when the answer comes after the connect began.
describe('a policy that forces an update, answered late', () => {
  it.each([
    ['on a proxy-ready core', () => undefined],
    ['on a core started for another region', () => useSettingsStore().setCountryCode('US')],
  ])('keeps a connect %s from changing the tunnel', async (_, before) => {
    await open()
    before()
    let answer!: () => void
    world.host.answer('check_client_version', { ...useReleaseStore().policy!, status: 'force_update' })
    world.host.hold('check_client_version', new Promise<void>((resolve) => (answer = resolve)))
    const mark = world.host.calls.length
    await page!.get('[data-testid=connect-button]').trigger('click')
    await world.advance(0)
    answer()
    await world.advance(500)
    expect(callsSince(mark, 'stop_xray', 'start_xray', 'set_proxy')).toEqual([])
    expect(world.tunnel.coreRunning).toBe(true)
    expect(connection().status).toBe('disconnected')
  })
})

describe('changing the routing', () => {
  it('restarts the core while connected and sets the system proxy again, showing "connected" throughout', async () => {
    await open({ settings: { autoConnect: true } })
    const release = world.tunnel.hold('start_xray')
    await page!.get('[data-mode=videoOnly]').trigger('click')
    await world.advance(500)
    expect(connection().isSwitching).toBe(true)
    expect(status()).toBe(t('home.statusConnected'))
    release()
    await world.advance(500)
    expect(world.tunnel.coreStarts).toHaveLength(2)
    expect(useSettingsStore().settings.xray).toMatchObject({ youtubeOnlyProxy: true, bypassChinaMainland: false })
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 10808 })
    expect(status()).toBe(t('home.statusConnected'))
    expect(page!.find('[data-testid=ks-conflict]').exists()).toBe(false)
  })

  it('restarts a proxy-ready core without the system proxy, and warns of a kill-switch conflict', async () => {
    await open({ settings: { killSwitch: true } })
    await page!.get('[data-testid=stream-boost]').trigger('click')
    await world.advance(500)
    await page!.get('[data-mode=videoOnly]').trigger('click')
    await world.advance(500)
    expect(world.tunnel.coreStarts).toHaveLength(3)
    expect(useSettingsStore().settings.xray.youtubeAdBlock).toBe(true)
    expect(world.host.commands('set_proxy')).toEqual([])
    expect(page!.find('[data-testid=ks-conflict]').exists()).toBe(true)
  })
})

describe('a newer action supersedes an older one', () => {
  it('a disconnect during a node switch wins: the proxy stays off, nothing is selected, the core is back proxy-ready', async () => {
    await open({ settings: { autoConnect: true } })
    const release = world.tunnel.hold('start_xray')
    const selector = page!.findComponent({ name: 'NodeSelector' })
    await page!.get('[data-testid=node-button]').trigger('click')
    await world.advance(0)
    await clickInBody('[data-node-id="2"]')
    expect(connection().isSwitching).toBe(true)
    // Still shown connected, so a disconnect is possible mid-switch.
    expect(status()).toBe(t('home.statusConnected'))
    await page!.get('[data-testid=connect-button]').trigger('click')
    release()
    await world.advance(500)

    expect(selector.emitted('select')).toBeUndefined()
    // A disconnect keeps the core: the one the switch took down comes back, for the node now chosen.
    expect(world.tunnel.coreRunning).toBe(true)
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.2')
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(connection().status).toBe('disconnected')
    expect(connection().xrayStatus).toBe('running')
    expect(status()).toBe(t('home.proxyReady'))
  })

  // The connect's system-proxy step answers after the pick took over; the pick waits for it, and
  // keeps a proxy the host wrote before its read-back failed. The overtaken connect shows no error.
  it.each([
    ['answered', () => undefined, 'home.statusConnected', true],
    ['refused before it wrote the proxy', () => world.tunnel.failOnce('set_proxy', 'networksetup failed', 'before'), 'home.proxyReady', false],
    ['refused after it wrote the proxy', () => world.tunnel.failOnce('set_proxy', '系统代理未生效'), 'home.statusConnected', true],
  ])('a pick while the connect waits for the system proxy, which is then %s, leaves no "connecting" behind', async (_, fault, shown, proxyOn) => {
    await open()
    const release = world.tunnel.hold('set_proxy')
    await page!.get('[data-testid=connect-button]').trigger('click')
    await world.advance(0)
    fault()
    await page!.get('[data-testid=node-button]').trigger('click')
    await world.advance(0)
    await clickInBody('[data-node-id="2"]')
    release()
    await world.advance(500)
    expect(status()).toBe(t(shown))
    expect(world.tunnel.proxy.enable).toBe(proxyOn)
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.2')
    expect(page!.get('[data-testid=connect-button]').attributes('disabled')).toBeUndefined()
  })
})

describe('bad input', () => {
  // Loading the settings moves a saved port the core cannot use into the range and notes the move.
  it.each([
    { port: 0, moved: 10808, autoConnect: true },
    { port: 80, moved: 10808, autoConnect: true },
    { port: 65534, moved: 65533, autoConnect: true },
    { port: 70000, moved: 65533, autoConnect: true },
    { port: 0, moved: 10808, autoConnect: false },
    { port: 70000, moved: 65533, autoConnect: false },
  ])('a stored local port of $port connects on $moved (auto-connect: $autoConnect)', async ({ port, moved, autoConnect }) => {
    await open({ settings: { localPort: port, autoConnect } })
    if (!autoConnect) await press()
    expect(page!.find('[data-testid=error-line]').exists()).toBe(false)
    expect(world.tunnel.core!.localPort).toBe(moved)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: moved })
    expect(connection().status).toBe('connected')
    expect(useSettingsStore().localPortMoved).toEqual({ from: port, to: moved })
  })

  it('a configuration without an online node gives "Unable to generate node configuration" and starts nothing', async () => {
    await open({ config: configData({ nodes: [serviceNode(1, { health_status: 'unhealthy' }), serviceNode(2, { status: 'disabled' })] }) })
    expect(errorLine()).toBe(t('errors.generateNodeConfigFailed'))
    expect(world.tunnel.coreStarts).toEqual([])
  })

  // The same input met by the connect button after the page has opened: the error line says
  // why, and neither a core, the system proxy nor the kill switch is left behind.
  it.each([
    [
      'no online node',
      { config: configData({ nodes: [serviceNode(1, { health_status: 'unhealthy' }), serviceNode(2, { status: 'disabled' })] }) },
      'errors.generateNodeConfigFailed',
    ],
  ] as [string, WorldOptions, string][])('pressing connect with %s fails cleanly', async (_, options, message) => {
    await open({ ...options, settings: { killSwitch: true, ...options.settings } })
    const mark = world.host.calls.length
    await press()
    expect(errorLine()).toBe(t(message))
    expect(callsSince(mark, 'start_xray', 'set_proxy', 'enable_kill_switch')).toEqual([])
    expect(world.tunnel.coreStarts).toEqual([])
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(connection().status).not.toBe('connected')
    expect(status()).not.toBe(t('home.statusConnected'))
  })

  it('an unknown node id from storage falls back to the automatic choice', async () => {
    await open({ storage: { selectedNodeId: '999', lastConnectedNodeId: '999' } })
    expect(useServersStore().selectedNodeId).toBe('auto')
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.1')
    expect(page!.find('[data-testid=error-line]').exists()).toBe(false)
  })
})

describe('disconnecting', () => {
  it('clears the system proxy and lifts the kill switch; the core keeps running', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    await press()
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(world.tunnel.coreRunning).toBe(true)
    expect(status()).toBe(t('home.proxyReady'))
  })

  it('a failed clear_proxy shows its error, keeps the kill switch and stops the heartbeat', async () => {
    useFakeTimers()
    await open({ settings: { autoConnect: true, killSwitch: true } })
    world.tunnel.fail('clear_proxy', 'networksetup failed')
    await press()
    expect(errorLine()).toBe('networksetup failed')
    expect(status()).toBe(t('home.error'))
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.1'])
    await world.advance(120_000)
    expect(world.heartbeats()).toHaveLength(1)
  })
})

describe('supervision while connected', () => {
  beforeEach(() => useFakeTimers())

  it('reports the traffic since the last beat every minute', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.counters = { upload: 1000, download: 5000 }
    await world.advance(60_000)
    world.tunnel.counters = { upload: 1500, download: 9000 }
    await world.advance(60_000)
    expect(world.heartbeats().map((b) => [b.upload, b.download])).toEqual([
      [0, 0],
      [1000, 5000],
      [500, 4000],
    ])
  })

  it('keeps beating after a disconnect and reconnect while the first beat was still on its way', async () => {
    world = await createWorld({ settings: { autoConnect: true } })
    let answerFirst!: () => void
    const held = new Promise<void>((resolve) => (answerFirst = resolve))
    world.heartbeatAnswer = () => (world.heartbeats().length === 1 ? { ...ok({}), after: held } : ok({}))
    page = await world.mountHome()
    await press()
    await press()
    expect(status()).toBe(t('home.statusConnected'))
    answerFirst()
    await world.advance(120_000)
    expect(world.heartbeats().length).toBeGreaterThanOrEqual(3)
  })

  it('restarts a crashed core and starts counting traffic from zero again', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.counters = { upload: 800, download: 800 }
    await world.advance(60_000)
    world.tunnel.crash()
    await world.advance(60_000)
    expect(world.host.commands('restart_xray_process')).toHaveLength(1)
    expect(world.tunnel.coreRunning).toBe(true)
    expect(status()).toBe(t('home.statusConnected'))
    world.tunnel.counters = { upload: 300, download: 100 }
    await world.advance(60_000)
    expect(world.heartbeats().map((b) => b.upload)).toEqual([0, 800, 0, 300])
  })

  // The kill switch would otherwise hold the machine offline with nothing to say why.
  it('disconnects when a crashed core cannot be restarted, lifting the kill switch and saying why', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    world.tunnel.crash()
    world.tunnel.fail('restart_xray_process', 'xray 启动失败')
    await world.advance(60_000)
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(errorLine()).toBe('xray 启动失败')
    expect(status()).toBe(t('home.disconnected'))
    expect(connection().status).toBe('disconnected')
    expect(connection().xrayStatus).toBe('stopped')
    await world.advance(120_000)
    expect(world.heartbeats()).toHaveLength(1)
  })

  it('restores a system proxy changed from outside within 15 seconds', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.proxy = { enable: true, host: '10.0.0.9', port: 3128 }
    await world.advance(15_000)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 10808 })
    expect(connection().status).toBe('connected')
  })

  it('while the window is hidden lets the clock rest but goes on beating, probing and watching the proxy', async () => {
    await open({ settings: { autoConnect: true } })
    const elapsed = () => page!.get('[data-testid=elapsed]').text()
    const visibility = vi.spyOn(document, 'visibilityState', 'get')
    const show = async (state: DocumentVisibilityState) => {
      visibility.mockReturnValue(state)
      document.dispatchEvent(new Event('visibilitychange'))
      await world.advance(0)
    }
    await world.advance(3_000)
    expect(elapsed()).toBe('00:00:03')

    await show('hidden')
    const mark = world.host.calls.length
    world.tunnel.proxy = { enable: true, host: '10.0.0.9', port: 3128 }
    await world.advance(60_000)
    expect(elapsed()).toBe('00:00:03')
    expect(world.heartbeats()).toHaveLength(2)
    expect(callsSince(mark, 'probe_tunnel')).toEqual(['probe_tunnel', 'probe_tunnel'])
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 10808 })

    await show('visible')
    expect(elapsed()).toBe('00:01:03')
    await world.advance(1_000)
    expect(elapsed()).toBe('00:01:04')
  })

  it('fails over to the next node after three failed probes, and reports when every node failed', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.probeOk = false
    await world.advance(50_000)
    expect(world.tunnel.coreStarts).toHaveLength(1)
    await world.advance(25_000)
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.2')
    expect(connection().connectedNodeId).toBe(2)
    expect(world.tunnel.proxy.enable).toBe(true)

    // Node 1 failed before; node 2 fails now: nothing is left to try.
    await world.advance(75_000)
    expect(world.tunnel.coreStarts).toHaveLength(2)
    expect(errorLine()).toBe(t('errors.allEntriesFailed'))
    expect(connection().status).toBe('connected')

    world.tunnel.probeOk = true
    await world.advance(25_000)
    expect(page!.find('[data-testid=error-line]').exists()).toBe(false)
  })

  it('asks the service for a new relay set at once after three failed probes in relay mode', async () => {
    await open({ settings: { autoConnect: true }, config: configData({ cn_relay_servers: [relayServer(7)] }) })
    world.tunnel.probeOk = false
    await world.advance(74_000)
    // The first beat and the one of the 60-second tick.
    expect(world.heartbeats()).toHaveLength(2)
    await world.advance(1_000)
    expect(world.heartbeats()).toHaveLength(3)
    expect(world.tunnel.coreStarts).toHaveLength(1)
  })
})

describe('supervision over the page\'s life', () => {
  beforeEach(() => useFakeTimers())

  const beats = () => world.heartbeats().map((b) => [b.upload, b.download])
  const probes = () => world.host.commands('probe_tunnel').length
  const watchdogReads = () => world.host.commands('get_system_proxy_info').length

  async function leave(): Promise<void> {
    page!.unmount()
    page = undefined
    await world.advance(0)
  }

  // The core counts from its start: whatever the page does, the beats add up to its counters.
  it.each([
    ['left and shown again', () => Promise.resolve()],
    ['left, the front end reloaded, and shown again', () => world.reload()],
  ])('reports every byte once when the page is %s', async (_, meanwhile) => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.counters = { upload: 1000, download: 5000 }
    await world.advance(60_000)
    for (const counters of [
      { upload: 1200, download: 6000 },
      { upload: 1500, download: 9000 },
    ]) {
      await leave()
      world.tunnel.counters = counters
      await meanwhile()
      page = await world.mountHome()
    }
    await world.advance(60_000)
    expect(beats()).toEqual([
      [0, 0],
      [1000, 5000],
      [200, 1000],
      [300, 3000],
      [0, 0],
    ])
  })

  it('counts a new core from zero when another part of the app restarted it', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.counters = { upload: 700, download: 900 }
    await world.advance(60_000)
    await leave()
    // As the settings page moves the core to a new port: a core that counts from zero again.
    useConnectionStore().setXrayRunning(1)
    world.tunnel.counters = { upload: 50, download: 80 }
    page = await world.mountHome()
    expect(beats().at(-1)).toEqual([50, 80])
  })

  it('a connect that ends after the page was left starts nothing; the page shown next supervises alone', async () => {
    world = await createWorld({ settings: { autoConnect: true } })
    const release = world.tunnel.hold('set_proxy')
    page = await world.mountHome()
    await leave()
    release()
    await world.advance(200_000)
    expect(connection().status).toBe('connected')
    expect(world.heartbeats()).toHaveLength(0)
    expect(probes()).toBe(0)

    page = await world.mountHome()
    world.tunnel.counters = { upload: 10, download: 20 }
    await world.advance(60_000)
    world.tunnel.counters = { upload: 30, download: 60 }
    await world.advance(60_000)
    expect(beats()).toEqual([
      [0, 0],
      [10, 20],
      [20, 40],
    ])
    expect(probes()).toBe(4)
  })

  it('a connect begun on a page left meanwhile hands supervision to the page shown when it ends', async () => {
    world = await createWorld({ settings: { autoConnect: true } })
    const release = world.tunnel.hold('set_proxy')
    page = await world.mountHome()
    await leave()
    page = await world.mountHome()
    release()
    await world.advance(60_000)
    expect(connection().status).toBe('connected')
    expect(world.heartbeats()).toHaveLength(2)
    expect(probes()).toBe(2)
    expect(watchdogReads()).toBe(4)

    await leave()
    await world.advance(200_000)
    expect(world.heartbeats()).toHaveLength(2)
    expect(probes()).toBe(2)
    expect(watchdogReads()).toBe(4)
  })

  it('probes again after a restart while connected, also when a probe fell into the restart', async () => {
    await open({ settings: { autoConnect: true } })
    const release = world.tunnel.hold('start_xray')
    await page!.get('[data-mode=videoOnly]').trigger('click')
    // The probe's tick comes while the restart waits for its new core: the tunnel does not answer.
    await world.advance(25_000)
    expect(probes()).toBe(1)
    release()
    await world.advance(500)
    expect(connection().status).toBe('connected')
    expect(connection().error).toBe('')
    await world.advance(25_000)
    expect(probes()).toBe(2)
    await world.advance(35_000)
    expect(world.heartbeats()).toHaveLength(2)
  })
})

describe('a pre-start waiting for the node list', () => {
  // The connect refetches the list, which must not let the waiting pre-start replace it.
  it.each([
    ['the user connects meanwhile', 'home.statusConnected', true],
    ['the list arrives on its own', 'home.proxyReady', false],
  ])('when %s ends as %s, with one core', async (_, shown, userConnects) => {
    world = await createWorld()
    world.service.on('GET /client/config', { networkError: true })
    page = await world.mountHome()
    expect(world.tunnel.coreStarts).toHaveLength(0)
    world.service.on('GET /client/config', ok(configData()))
    if (userConnects) await press()
    else await fetchClientConfig()
    await world.advance(12_000)
    expect(status()).toBe(t(shown))
    expect(world.tunnel.proxy.enable).toBe(userConnects)
    expect(world.tunnel.coreStarts).toHaveLength(1)
    expect(world.tunnel.coreRunning).toBe(true)
  })
})

describe('heartbeat answers', () => {
  beforeEach(() => useFakeTimers())

  it.each([
    ['traffic_exhausted', true],
    ['membership_expired', false],
    ['device_limit', false],
  ])('a forced disconnect (%s) stops the core, the proxy and the kill switch', async (reason, notice) => {
    world = await createWorld({ settings: { autoConnect: true, killSwitch: true } })
    world.heartbeatAnswer = () => ok({ force_disconnect: true, disconnect_reason: reason })
    page = await world.mountHome()
    expect(world.tunnel.coreRunning).toBe(false)
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(status()).toBe(t('home.disconnected'))
    expect(bodyText().includes(t('home.trafficExhaustedTitle'))).toBe(notice)
  })

  it('a crash while an update is forced disconnects with "update_required" instead of restarting', async () => {
    await open({ settings: { autoConnect: true } })
    world.host.answer('check_client_version', { ...useReleaseStore().policy!, status: 'force_update' })
    world.tunnel.crash()
    await world.advance(60_000)
    expect(world.host.commands('restart_xray_process')).toEqual([])
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(connection().xrayStatus).toBe('stopped')
  })

  it('disconnects by force when the refetched configuration says the membership is gone', async () => {
    world = await createWorld({ settings: { autoConnect: true } })
    world.heartbeatAnswer = () => ok({ config_updated: true })
    world.service.on('GET /client/config', (request) =>
      world.service.requests.filter((r) => r.path === request.path).length === 1
        ? ok(configData())
        : { status: 403, body: { success: false, error: { code: 'NO_MEMBERSHIP', message: 'no plan' } } },
    )
    page = await world.mountHome()
    expect(world.tunnel.coreRunning).toBe(false)
    expect(connection().status).toBe('disconnected')
    expect(page.get('[data-testid=membership-notice]').text()).toContain(t('home.needMembership'))
  })

  it('takes the new traffic figures and refetches the configuration when it changed', async () => {
    world = await createWorld({ settings: { autoConnect: true } })
    world.heartbeatAnswer = () => ok({ traffic_used: 700, traffic_limit: 1000, config_updated: true })
    page = await world.mountHome()
    expect(useUserStore().membership).toMatchObject({ traffic_used: 700, traffic_limit: 1000 })
    expect(world.service.requests.filter((r) => r.path === '/client/config')).toHaveLength(2)
  })

  it('applies a relay change to the running core and lets the kill switch follow it', async () => {
    const relays = [relayServer(7), relayServer(9)]
    world = await createWorld({ settings: { autoConnect: true, killSwitch: true }, config: configData({ cn_relay_servers: relays }) })
    let beats = 0
    world.heartbeatAnswer = () => ok(beats++ === 0 ? {} : { relay_delta: { add: [relayServer(11)], remove: [7] } })
    page = await world.mountHome()
    expect(world.heartbeats()[0]!.active_relay_ids).toEqual([7, 9])
    await world.advance(60_000)
    expect(world.tunnel.relayDeltas).toHaveLength(1)
    expect(world.tunnel.relayDeltas[0]!.remove).toEqual(['proxy-7', 'relay-7'])
    expect(world.tunnel.relayDeltas[0]!.add.map((o) => o.tag)).toEqual(['relay-11', 'proxy-11'])
    expect(world.tunnel.coreStarts).toHaveLength(1)
    expect(world.tunnel.killSwitch).toEqual(['198.51.100.9', '198.51.100.11'])
    await world.advance(60_000)
    expect(world.heartbeats()[2]!.active_relay_ids).toEqual([9, 11])
  })

  // The beat that finds the core dead restarts it, also when a relay change of the beat before
  // fails on that dead core meanwhile: the connection is the same, only its outbounds in doubt.
  it('restarts a crashed core whose relay change failed meanwhile, and builds it again', async () => {
    const relays = [relayServer(7), relayServer(9)]
    world = await createWorld({ settings: { autoConnect: true }, config: configData({ cn_relay_servers: relays }) })
    let beats = 0
    world.heartbeatAnswer = () => ok(beats++ === 1 ? { relay_delta: { add: [relayServer(11)], remove: [7] } } : {})
    page = await world.mountHome()
    const swap = world.tunnel.hold('apply_relay_delta')
    await world.advance(60_000)
    world.tunnel.crash()
    const check = world.tunnel.hold('check_client_version')
    await world.advance(60_000)
    swap()
    await world.advance(0)
    check()
    await world.advance(500)
    expect(world.tunnel.coreRunning).toBe(true)
    expect(status()).toBe(t('home.statusConnected'))
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
    expect(world.host.commands('restart_xray_process')).toHaveLength(1)
    // Restarted from its configuration, whose outbounds the failed change left in doubt: built again.
    expect(world.tunnel.coreStarts).toHaveLength(2)
  })

  it.each([
    ['a text as data', { success: true, data: 'disconnect' }],
    ['a list as data', { success: true, data: [{ force_disconnect: true }] }],
    ['flags that are not booleans', { success: true, data: { force_disconnect: 'yes', config_updated: 1 } }],
    ['figures that are not numbers', { success: true, data: { traffic_used: 'lots', traffic_limit: null } }],
    ['a relay change that is not a record', { success: true, data: { relay_delta: 'all' } }],
    ['not JSON at all', '<html>busy</html>'],
  ])('ignores a heartbeat answer with %s', async (_, body) => {
    world = await createWorld({ settings: { autoConnect: true } })
    world.heartbeatAnswer = () => ({ status: 200, body })
    page = await world.mountHome()
    await world.advance(60_000)
    expect(world.heartbeats()).toHaveLength(2)
    expect(status()).toBe(t('home.statusConnected'))
    expect(world.tunnel.coreStarts).toHaveLength(1)
    expect(world.tunnel.relayDeltas).toEqual([])
    expect(useUserStore().membership).toBeNull()
    expect(world.service.requests.filter((r) => r.path === '/client/config')).toHaveLength(1)
  })
})

// In relay mode, where a relay change reaches the running core: entries it cannot build a
// chain from are dropped instead of becoming outbounds without an id or an address.
it.each([
  ['lists that are not lists', { add: 'relay-11', remove: 7 }],
  ['entries that are not records', { add: [null, 11, 'relay'], remove: [] }],
  ['a relay without an id', { add: [{ server_ip: '198.51.100.20', server_port: 8443 }], remove: [] }],
  ['a relay without an address', { add: [{ id: 12, server_port: 8443 }], remove: [] }],
])('a relay change with %s leaves the running core alone', async (_, delta) => {
  useFakeTimers()
  world = await createWorld({
    settings: { autoConnect: true, killSwitch: true },
    config: configData({ cn_relay_servers: [relayServer(7), relayServer(9)] }),
  })
  let beats = 0
  world.heartbeatAnswer = () => ok(beats++ === 0 ? {} : { relay_delta: delta })
  page = await world.mountHome()
  await world.advance(120_000)
  expect(world.tunnel.relayDeltas).toEqual([])
  expect(world.tunnel.coreStarts).toHaveLength(1)
  expect(world.tunnel.killSwitch).toEqual(['198.51.100.7', '198.51.100.9'])
  expect(world.heartbeats().map((b) => b.active_relay_ids)).toEqual([[7, 9], [7, 9], [7, 9]])
  expect(status()).toBe(t('home.statusConnected'))
})

describe('the tray', () => {
  it('shows the connection in the tray and connects from its toggle item', async () => {
    await open()
    const last = () => world.host.argsOf('update_tray').at(-1)
    expect(last()).toEqual({
      status: `○ ${t('tray.disconnected')}`,
      toggle: t('tray.connect'),
      nodes: t('tray.selectNode'),
      show: t('tray.showWindow'),
      quit: t('tray.quit'),
    })
    world.host.emit('tray://toggle-connection', null)
    await world.advance(500)
    expect(world.tunnel.proxy.enable).toBe(true)
    expect(last()).toMatchObject({ status: `● ${t('tray.connected')} · ${t('nodes.bestNode')}`, toggle: t('tray.disconnect') })

    world.host.emit('tray://open-node-selector', null)
    await world.advance(0)
    expect(document.querySelector('[data-testid=node-selector]')).not.toBeNull()
  })

  it('ignores the toggle item while a change is under way, and stops listening when the page goes', async () => {
    world = await createWorld()
    const release = world.tunnel.hold('start_xray')
    page = await world.mountHome()
    expect(connection().isXrayStarting).toBe(true)
    world.host.emit('tray://toggle-connection', null)
    release()
    await world.advance(500)
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(status()).toBe(t('home.proxyReady'))

    page.unmount()
    page = undefined
    await world.advance(0)
    expect(world.host.listenerCount('tray://toggle-connection')).toBe(0)
    expect(world.host.listenerCount('tray://open-node-selector')).toBe(0)
  })
})
