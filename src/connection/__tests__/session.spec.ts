/**
 * The session owner's answers to the overlaps and deaths that left the home page in a state
 * that never settled, and to a host that fails after it changed something, has no administrator
 * rights, or whose system work meets a user's action: each case as the user meets it, on the
 * home page over the fake host, whose commands fail the way the host's do.
 */
import { effectScope, watch } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { t, te } from '@/i18n'
import { useUpdateDialog } from '@/composables/useUpdateDialog'
import { useConnectionStore } from '@/stores/connection'
import { useReleaseStore } from '@/stores/release'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { configData, relayServer, serviceNode } from '@/test-support/client-config'
import { ok } from '@/test-support/fake-service'
import { coreExitedText } from '@/test-support/fake-tunnel'
import { createWorld, destroyWorld, useFakeTimers, type World, type WorldOptions } from '@/test-support/home-world'
import {
  applyLanShareChange,
  changeLocalPort,
  homeLineTexts,
  regionReload,
  reloadForRegionChange,
  resetRegionReload,
  setKillSwitch,
  switchToNode,
} from '../session'

let world: World
let page: VueWrapper | undefined

/** Opens the home page of a new world; `machine` sets the host up before the page opens. */
async function open(options: WorldOptions = {}, machine?: () => void): Promise<void> {
  world = await createWorld(options)
  machine?.()
  page = await world.mountHome()
}

const connection = () => useConnectionStore()
const shown = () => page!.get('[data-testid=connection-status]').attributes('data-state')
const errorLine = () => {
  const line = page!.find('[data-testid=error-line]')
  return line.exists() ? line.text() : ''
}
const button = () => page!.get('[data-testid=connect-button]')

async function press(): Promise<void> {
  await button().trigger('click')
  await world.advance(500)
}

async function leave(): Promise<void> {
  page!.unmount()
  page = undefined
  await world.advance(0)
}

/** Lets the page and the host run until `check` holds. */
async function until(check: () => boolean): Promise<void> {
  for (let round = 0; round < 50 && !check(); round++) await world.advance(10)
  expect(check()).toBe(true)
}

async function pick(id: number): Promise<void> {
  void switchToNode(useServersStore().nodes.find((node) => node.id === id)!)
  await world.advance(0)
}

/** Holds the release check the next system restart waits for; call the result to answer it. */
function holdReleaseCheck(): () => void {
  let release!: () => void
  world.host.hold('check_client_version', new Promise<void>((resolve) => (release = resolve)))
  return release
}

/** The running core has LAN sharing's inbounds. */
const lanInbound = () => ((world.tunnel.core!.config.inbounds ?? []) as { tag?: string }[]).some((i) => i.tag === 'socks-lan')

/**
 * The service answers the US region with nodes `ids` (one answer held until `held` settles) and
 * every other region with the default nodes.
 */
function usRegion(ids: number[], held?: Promise<unknown>): void {
  world.service.on('GET /client/config', (request) => {
    if (new URL(request.url).searchParams.get('country_code') !== 'US') return ok(configData())
    const answer = ok(configData({ nodes: ids.map((id) => serviceNode(id, { country_code: 'US' })) }))
    return held ? { ...answer, after: held } : answer
  })
}

beforeEach(() => {
  for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
  resetRegionReload()
})

afterEach(() => {
  destroyWorld(page)
  page = undefined
})

describe('a disconnect that a node pick overtakes', () => {
  // The pick waits for the step the disconnect is in; the disconnect still comes to its end.
  it.each(['clear_proxy', 'disable_kill_switch'])(
    'during %s ends with the proxy off, the kill switch down and the new node ready',
    async (step) => {
      await open({ settings: { autoConnect: true, killSwitch: true } })
      const release = world.tunnel.hold(step)
      await button().trigger('click')
      await world.advance(0)
      await pick(2)
      release()
      await world.advance(500)

      expect(connection().status).toBe('disconnected')
      expect(shown()).toBe('proxyReady')
      expect(button().attributes('disabled')).toBeUndefined()
      expect(world.tunnel.proxy.enable).toBe(false)
      expect(world.tunnel.killSwitch).toBeNull()
      expect(world.tunnel.proxyAddress()).toBe('203.0.113.2')
    },
  )
})

describe('a restart that a disconnect overtakes', () => {
  it('brings the core back proxy-ready with the mode just chosen, and the next connect only sets the proxy', async () => {
    await open({ settings: { autoConnect: true } })
    const release = world.tunnel.hold('check_port_available')
    await page!.get('[data-mode=videoOnly]').trigger('click')
    await world.advance(0)
    // The restart has stopped the core and waits for its port check.
    expect(world.tunnel.coreRunning).toBe(false)
    await button().trigger('click')
    release()
    await world.advance(500)
    // A disconnect keeps the core: the one the restart took down comes back, the proxy stays off.
    expect(shown()).toBe('proxyReady')
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.coreRunning).toBe(true)
    expect(JSON.stringify(world.tunnel.core!.config)).toContain('youtube')
    const starts = world.tunnel.coreStarts.length

    await press()
    expect(shown()).toBe('connected')
    expect(world.tunnel.coreStarts).toHaveLength(starts)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
    expect(useSettingsStore().settings.xray.youtubeOnlyProxy).toBe(true)
  })
})

describe('a core that dies while another page is shown', () => {
  beforeEach(() => useFakeTimers())

  it('is restarted as soon as the home page opens again, its traffic counted from the new start', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.counters = { upload: 5000, download: 9000 }
    await world.advance(60_000)
    await leave()
    world.tunnel.crash()
    await world.advance(120_000)

    page = await world.mountHome()
    expect(world.host.commands('restart_xray_process')).toHaveLength(1)
    expect(world.tunnel.coreRunning).toBe(true)
    expect(shown()).toBe('connected')
    world.tunnel.counters = { upload: 300, download: 400 }
    await world.advance(60_000)
    expect(world.heartbeats().at(-1)).toMatchObject({ upload: 300, download: 400 })
  })

  it('ends the connection, says why and frees the machine when the core cannot be restarted', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    await useSettingsStore().updateSettings({ autoConnect: false })
    await leave()
    world.tunnel.crash()
    world.tunnel.fail('restart_xray_process', '没有配置文件，无法重启')
    const said: string[] = []
    const stop = watch(() => homeLineTexts(), (texts) => said.push(...texts), { flush: 'sync' })
    page = await world.mountHome()
    await until(() => world.host.commands('restart_xray_process').length === 1)
    await world.advance(500)
    stop()

    // The page said why, then brought a core up again for the next connect: a start begins with a
    // clean line.
    expect(said).toContain('没有配置文件，无法重启')
    expect(shown()).toBe('proxyReady')
    expect(errorLine()).toBe('')
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    await world.advance(120_000)
    expect(connection().status).toBe('disconnected')
  })
})

it('a crash restart that ends after its heartbeat lapsed still counts the new core from zero', async () => {
  useFakeTimers()
  await open({ settings: { autoConnect: true } })
  world.tunnel.counters = { upload: 800, download: 800 }
  await world.advance(60_000)
  world.tunnel.crash()
  const release = world.tunnel.hold('restart_xray_process')
  await world.advance(60_000)
  // A pick of the running node moves the session on while the restart is under way.
  await pick(1)
  release()
  await world.advance(0)
  world.tunnel.counters = { upload: 300, download: 100 }
  await world.advance(60_000)
  expect(world.tunnel.coreRunning).toBe(true)
  expect(world.heartbeats().at(-1)).toMatchObject({ upload: 300, download: 100 })
})

describe('a region reload', () => {

  it('is not overtaken by the home page opening while it tests latencies', async () => {
    await open({ settings: { autoConnect: true } })
    usRegion([11, 12])
    await pick(2)
    // Auto-connect is off now: the page opening on its own only warms a core up.
    await useSettingsStore().updateSettings({ autoConnect: false })
    await leave()
    let release!: () => void
    world.host.hold('test_node_latency', new Promise<void>((resolve) => (release = resolve)))
    const tested = world.host.commands('test_node_latency').length
    useSettingsStore().setCountryCode('US')
    const reload = reloadForRegionChange(t, te)
    await until(() => world.host.commands('test_node_latency').length > tested)
    expect(world.tunnel.coreRunning).toBe(false)

    page = await world.mountHome()
    release()
    await reload
    await world.advance(500)
    expect(useServersStore().selectedNodeId).toBe('auto')
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.11')
    expect(world.tunnel.proxy.enable).toBe(true)
    expect(shown()).toBe('connected')
    expect(world.tunnel.coreStarts).toHaveLength(3)
  })
})

describe('the local port', () => {
  it('is never moved out of range by the automatic move to a free port', async () => {
    world = await createWorld({ settings: { localPort: 65533 } })
    world.tunnel.takenPorts.add(65533)
    world.tunnel.nextFreePort = 65534
    page = await world.mountHome()
    expect(errorLine()).toBe(t('errors.portOccupiedNoAvailable', { port: 65533 }))
    expect(world.tunnel.coreStarts).toEqual([])
    expect(useSettingsStore().settings.localPort).toBe(65533)
  })
})

describe('a host without administrator rights', () => {
  it('disconnects without a word about the kill switch it never loaded', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.unprivileged = true
    await press()
    expect(shown()).toBe('proxyReady')
    expect(errorLine()).toBe('')
  })

  it('keeps the connection through a region change while connected, even when lifting the kill switch fails', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.failOnce('disable_kill_switch', 'pfctl -a com.tervanox.killswitch -F all 失败（需要管理员权限）: Permission denied')
    usRegion([11])
    useSettingsStore().setCountryCode('US')
    await reloadForRegionChange(t, te)
    await world.advance(500)

    expect(regionReload.error).toBe('')
    expect(shown()).toBe('connected')
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.11')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
  })
})

describe('a core that the heartbeat finds crashed', () => {
  beforeEach(() => useFakeTimers())

  it('is forgotten when a disconnect overtakes its restart, and the next connect starts a new one', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.crash()
    const answer = holdReleaseCheck()
    await world.advance(60_000)
    await press()
    answer()
    await world.advance(500)

    expect(world.tunnel.coreRunning).toBe(false)
    expect(connection().facts.core).toBe(false)
    expect(shown()).toBe('disconnected')

    await press()
    expect(shown()).toBe('connected')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
    expect(world.tunnel.coreRunning).toBe(true)
  })

  it('is still restarted when a user action that leaves the connection as it was overtakes its restart', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.crash()
    const answer = holdReleaseCheck()
    await world.advance(60_000)
    // A region whose configuration the service will not give changes nothing of the connection.
    world.service.on('GET /client/config', { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } })
    useSettingsStore().setCountryCode('US')
    await reloadForRegionChange(t, te)
    answer()
    await world.advance(500)

    expect(world.tunnel.coreRunning).toBe(true)
    expect(shown()).toBe('connected')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
  })

  it('is restarted again when it dies right after its restart, before anything asked', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.crash()
    const restart = world.host.invoke.bind(world.host)
    let restarts = 0
    // The first restart's core dies before the restart's own operation asks about it.
    world.host.invoke = <T,>(cmd: string, args: Record<string, unknown> = {}) =>
      restart<T>(cmd, args).then((answer) => {
        if (cmd === 'restart_xray_process' && ++restarts === 1) world.tunnel.crash()
        return answer
      })
    await world.advance(60_000)
    await world.advance(500)

    expect(restarts).toBe(2)
    expect(world.tunnel.coreRunning).toBe(true)
    expect(shown()).toBe('connected')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
  })
})

describe('a kill switch that does not come back after a node pick', () => {
  it('is recorded down and said on the home page; the settling loads it again once', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    expect(world.tunnel.killSwitch).not.toBeNull()
    world.tunnel.failOnce('enable_kill_switch', 'pfctl -e 失败（需要管理员权限）: busy')
    await pick(2)
    await world.advance(500)
    // The one refusal flushed the rules; the settling's second try loads them for the new node.
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.2'])
    expect(connection().facts.killSwitch).toBe(true)
    expect(shown()).toBe('connected')

    world.tunnel.fail('enable_kill_switch', 'pfctl -e 失败（需要管理员权限）: busy')
    await pick(1)
    await world.advance(500)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(connection().facts.killSwitch).toBe(false)
    expect(shown()).toBe('connected')
    expect(errorLine()).toContain(t('errors.ksActivateFailed'))
  })
})

describe('system restarts yield to the user', () => {
  beforeEach(() => useFakeTimers())

  it('a tunnel fail-over waiting for the release check does not undo a disconnect made meanwhile', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    await world.advance(60_000)
    world.tunnel.probeOk = false
    const answer = holdReleaseCheck()
    await world.advance(75_000)
    await press()
    answer()
    await world.advance(500)

    expect(shown()).toBe('proxyReady')
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.1')
  })
})

describe('an update install that fails after the exit clean-up', () => {
  it('leaves the page saying what is left: no core, no proxy, no kill switch', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    world.tunnel.failUpdateInstall(world.host, '安装更新失败')
    const scope = effectScope()
    const dialog = scope.run(() => useUpdateDialog())!
    await dialog.install()
    await world.advance(500)

    expect(dialog.error.value).toBe('安装更新失败')
    expect(connection().facts).toEqual({ core: false, corePort: null, proxy: false, proxyPort: null, killSwitch: false })
    expect(connection().status).toBe('disconnected')
    expect(shown()).toBe('disconnected')
    scope.stop()
  })
})

describe('an operation that is no longer current', () => {
  it('does not cancel the logout queued behind it: the tunnel still comes down', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    const release = world.tunnel.hold('set_proxy')
    world.tunnel.fail('set_proxy', '设置系统代理失败')
    await pick(2)
    page!.unmount()
    page = undefined
    const loggedOut = useUserStore().logout()
    await world.advance(0)
    release()
    await loggedOut
    await world.advance(500)

    expect(world.tunnel.coreRunning).toBe(false)
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
  })

  // A proxy the host wrote before its read-back failed stands: the pick keeps it on its core.
  it.each([
    ['before it wrote the proxy', 'before', 'proxyReady'],
    ['after it wrote the proxy', 'after', 'connected'],
  ] as const)('leaves no bare "Connection Error" when a connect is overtaken at its proxy step, which fails %s', async (_, point, state) => {
    await open()
    const release = world.tunnel.hold('set_proxy')
    world.tunnel.failOnce('set_proxy', '设置系统代理失败', point)
    await button().trigger('click')
    await world.advance(0)
    await pick(2)
    release()
    await world.advance(500)

    expect(connection().status).not.toBe('error')
    expect(shown()).toBe(state)
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.2')
    expect(world.tunnel.proxy.enable).toBe(state === 'connected')
  })

  it('a port change overtaken before its restart is saved all the same, and the core that runs at the end is on it', async () => {
    await open()
    const release = world.tunnel.hold('start_xray')
    await pick(2)
    const change = changeLocalPort(20_000, t)
    await world.advance(0)
    await pick(1)
    release()
    const result = await change
    await world.advance(500)

    expect(result).toEqual({ error: '' })
    expect(useSettingsStore().settings.localPort).toBe(20_000)
    expect(world.tunnel.core!.localPort).toBe(20_000)
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.1')
    expect(shown()).toBe('proxyReady')
  })
})

describe('a node pick whose core does not start', () => {
  it('says why on the home page', async () => {
    await open()
    world.tunnel.fail('start_xray', '启动 xray 失败: exec format error')
    await pick(2)
    await world.advance(500)
    expect(errorLine()).toBe('启动 xray 失败: exec format error')
    expect(connection().facts.core).toBe(false)
    expect(shown()).toBe('disconnected')
  })
})

describe('what the user kept on stays on', () => {
  it('a connection whose proxy was turned away while a setting waits for the region\'s configuration gets its proxy back', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } }, () => (world.tunnel.unprivileged = true))
    world.service.on('GET /client/config', { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } })
    useSettingsStore().setCountryCode('US')
    await reloadForRegionChange(t, te)
    await applyLanShareChange({ enabled: true })
    await world.advance(500)
    expect(shown()).toBe('connected')
    // Another program turns the system proxy off; the next setting still waits for the configuration,
    // and the settling's kill-switch step, which the host refuses, finds the proxy gone.
    world.tunnel.setForeignProxy({ ...world.tunnel.proxy, enable: false })
    await applyLanShareChange({ bindAddress: '0.0.0.0' })
    await world.advance(500)

    expect(shown()).toBe('connected')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
    expect(errorLine()).toContain(t('apiErrors.HTTP_ERROR'))
  })

  it('a payment that learns from a refused kill switch that the proxy was turned away points it back', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } }, () => (world.tunnel.unprivileged = true))
    expect(shown()).toBe('connected')
    // LAN sharing saved while its restart was overtaken: the settling owes a core built with it.
    // Meanwhile another program turns the system proxy off, before the proxy watchdog looks.
    await useSettingsStore().updateSettings({ lanShare: { ...useSettingsStore().settings.lanShare, enabled: true, password: 'secret' } })
    world.tunnel.setForeignProxy({ ...world.tunnel.proxy, enable: false })
    await leave()
    page = await world.mountHome()
    await world.advance(500)

    expect(shown()).toBe('connected')
    expect(lanInbound()).toBe(true)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
  })

  /** Connected with the kill switch on; a region reload waits in `step`, then `change` overtakes it. */
  async function overtakeRegionReload(step: string, change: () => Promise<unknown>): Promise<void> {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    expect(world.tunnel.killSwitch).not.toBeNull()
    const release = world.tunnel.hold(step)
    const calls = world.host.commands(step).length
    useSettingsStore().setCountryCode('US')
    const reload = reloadForRegionChange(t, te)
    await until(() => world.host.commands(step).length > calls)
    const changed = change()
    await world.advance(0)
    release()
    await Promise.all([reload, changed])
    await world.advance(500)
  }

  function expectUp(): void {
    expect(shown()).toBe('connected')
    expect(world.tunnel.coreRunning).toBe(true)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
    expect(world.tunnel.killSwitch).toEqual([world.tunnel.proxyAddress()])
    expect(connection().facts).toEqual({
      core: true,
      corePort: world.tunnel.core!.localPort,
      proxy: true,
      proxyPort: world.tunnel.core!.localPort,
      killSwitch: true,
    })
    expect(errorLine()).toBe('')
  }


  it.each<[string, () => Promise<unknown>, () => void]>([
    ['LAN sharing turned on', () => applyLanShareChange({ enabled: true }), () => expect(lanInbound()).toBe(true)],
    ['a new local port', () => changeLocalPort(20_808, t), () => expect(world.tunnel.core!.localPort).toBe(20_808)],
    ['a node pick', () => switchToNode(useServersStore().nodes.find((node) => node.id === 2)!), () => expect(world.tunnel.proxyAddress()).toBe('203.0.113.2')],
  ])('a region reload held at its kill-switch lift and overtaken by %s ends connected', async (_label, change, applied) => {
    await overtakeRegionReload('disable_kill_switch', change)
    expectUp()
    applied()
  })

  it('a port change overtaken by a LAN change after its core restarted ends with the proxy on the new port', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    const release = world.tunnel.hold('start_xray')
    const port = changeLocalPort(20_808, t)
    await until(() => world.host.commands('start_xray').length > 1)
    const lan = applyLanShareChange({ enabled: true })
    await world.advance(0)
    release()
    await Promise.all([port, lan])
    await world.advance(500)
    expectUp()
    expect(world.tunnel.core!.localPort).toBe(20_808)
    expect(lanInbound()).toBe(true)
    expect(world.host.argsOf('set_proxy').at(-1)).toEqual({ host: '127.0.0.1', port: 20_808 })
  })

  it('a port restart on a plan without free choice runs the node recommended now, and the kill switch follows it', async () => {
    await open({
      settings: { autoConnect: true, killSwitch: true },
      config: configData({ membership: { node_selection_mode: 'auto_only', is_active: true } }),
    })
    expect(world.tunnel.killSwitch).toEqual([world.tunnel.proxyAddress()])
    const before = world.tunnel.proxyAddress()
    const servers = useServersStore()
    // A latency test since moved the recommendation to the other node.
    servers.recommendedNodeId = servers.recommendedNodeId === 1 ? 2 : 1
    const now = `203.0.113.${servers.recommendedNodeId}`
    expect(await changeLocalPort(20_808, t)).toEqual({ error: '' })
    await world.advance(500)
    expect(world.tunnel.proxyAddress()).toBe(now)
    expect(now).not.toBe(before)
    expect(world.tunnel.killSwitch).toEqual([now])
    expect((connection().session?.node as { serverIp?: string }).serverIp).toBe(now)
    expectUp()
  })
})

describe('a change that ends the connection', () => {
  it.each<[string, () => Promise<{ error?: string } | string>]>([
    ['a node pick', () => switchToNode(useServersStore().nodes.find((node) => node.id === 2)!)],
    ['a port change', () => changeLocalPort(20_808, t)],
  ])('%s whose system-proxy step fails says why on the home page', async (_label, change) => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.failOnce('set_proxy', '设置系统代理失败: networksetup exited 1', 'before')
    const outcome = await change()
    await world.advance(500)
    expect(shown()).toBe('proxyReady')
    expect(errorLine()).toBe('设置系统代理失败: networksetup exited 1')
    if (typeof outcome === 'object') expect(outcome.error).toBe('设置系统代理失败: networksetup exited 1')
    expect(world.tunnel.coreRunning).toBe(true)
    expect(world.tunnel.proxy.enable).toBe(false)
  })
})

describe('another program\'s local proxy', () => {
  it('is left alone after a failed step, while a proxy on our own port is taken back', async () => {
    await open()
    expect(shown()).toBe('proxyReady')
    world.tunnel.setForeignProxy({ enable: true, host: '127.0.0.1', port: 8888 })
    // A pick whose start fails makes the owner ask the host what stands.
    world.tunnel.failOnce('start_xray', 'xray 启动失败')
    await pick(2)
    await world.advance(500)
    expect(world.host.commands('get_system_proxy_info').length).toBeGreaterThan(0)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 8888 })
    expect(connection().facts.proxy).toBe(false)
    expect(world.host.commands('clear_proxy')).toEqual([])

    // A connect whose proxy step wrote our port and then failed: that proxy is ours to take back.
    world.tunnel.failOnce('set_proxy', '系统代理未生效')
    await press()
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.host.commands('clear_proxy')).toEqual(['clear_proxy'])
  })
})

describe("the service's forced disconnect", () => {
  beforeEach(() => useFakeTimers())

  const exhaustedNotice = () => document.body.textContent?.includes(t('home.trafficExhaustedTitle')) === true

  /** Connected with the kill switch on; the next beat's answer, and only that one, ends the session for used-up traffic. */
  async function connectedThenForced(): Promise<void> {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    expect(world.tunnel.killSwitch).not.toBeNull()
    usRegion([11])
    let said = false
    world.heartbeatAnswer = () => (said ? ok({}) : ((said = true), ok({ force_disconnect: true, disconnect_reason: 'traffic_exhausted' })))
  }

  function expectEnded(): void {
    expect(connection().status).toBe('disconnected')
    expect(shown()).not.toBe('connected')
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(exhaustedNotice()).toBe(true)
  }

  it.each<[string, () => Promise<unknown>]>([
    ['a node pick', () => switchToNode(useServersStore().nodes.find((node) => node.id === 2)!)],
    ['a new proxy mode', () => page!.get('[data-mode=videoOnly]').trigger('click')],
    ['a new local port', () => changeLocalPort(20_808, t)],
    ['LAN sharing turned on', () => applyLanShareChange({ enabled: true })],
    [
      'a region change',
      () => {
        useSettingsStore().setCountryCode('US')
        return reloadForRegionChange(t, te)
      },
    ],
  ])('held at its kill-switch lift and overtaken by %s leaves the session ended', async (_label, change) => {
    await connectedThenForced()
    const release = world.tunnel.hold('disable_kill_switch')
    await world.advance(60_000)
    expect(world.host.commands('disable_kill_switch')).toHaveLength(1)
    void change()
    await world.advance(0)
    release()
    await world.advance(500)
    expectEnded()
    // At most a core that is ready; only the user's connect brings the connection back.
    await world.advance(120_000)
    expect(connection().status).toBe('disconnected')
    await press()
    expect(shown()).toBe('connected')
  })

  it('heard by a beat that a node pick outran, still ends the session', async () => {
    await connectedThenForced()
    let answer!: () => void
    const heard = new Promise<void>((resolve) => (answer = resolve))
    world.heartbeatAnswer = () => ({ ...ok({ force_disconnect: true, disconnect_reason: 'traffic_exhausted' }), after: heard })
    await world.advance(60_000)
    await pick(2)
    await world.advance(500)
    expect(shown()).toBe('connected')
    answer()
    await world.advance(500)
    expectEnded()
  })
})

describe('every setting the user made stands', () => {
  const videoOnly = () => JSON.stringify(world.tunnel.core!.config.routing).includes('"network":"tcp,udp"')

  function expectConnectedOn(port: number): void {
    expect(shown()).toBe('connected')
    expect(world.tunnel.core!.localPort).toBe(port)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port })
    expect(errorLine()).toBe('')
  }

  it('LAN sharing turned on and then a new port, while a region reload waits for pfctl: both saved and running', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    const release = world.tunnel.hold('disable_kill_switch')
    useSettingsStore().setCountryCode('US')
    const reload = reloadForRegionChange(t, te)
    await until(() => world.host.commands('disable_kill_switch').length > 0)
    const lan = applyLanShareChange({ enabled: true })
    await world.advance(0)
    const port = changeLocalPort(20_808, t)
    await world.advance(0)
    release()
    expect(await Promise.all([lan, port])).toEqual([{ error: '' }, { error: '' }])
    await reload
    await world.advance(500)

    expect(useSettingsStore().settings.lanShare.enabled).toBe(true)
    expect(useSettingsStore().settings.localPort).toBe(20_808)
    expectConnectedOn(20_808)
    expect(lanInbound()).toBe(true)
    expect(world.tunnel.killSwitch).toEqual([world.tunnel.proxyAddress()])
  })

  it.each<[string, () => Promise<unknown>, () => void]>([
    ['LAN sharing turned on', () => applyLanShareChange({ enabled: true }), () => expect(lanInbound()).toBe(true)],
    ['a new local port', () => changeLocalPort(20_808, t), () => expect(world.tunnel.core!.localPort).toBe(20_808)],
  ])('%s, overtaken by a node pick before its restart, is saved and runs with the picked node', async (_label, change, applied) => {
    await open({ settings: { autoConnect: true } })
    const release = world.tunnel.hold('start_xray')
    await pick(2)
    void change()
    await world.advance(0)
    await pick(1)
    release()
    await world.advance(500)
    expect(shown()).toBe('connected')
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.1')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
    applied()
  })

  it('a new proxy mode chosen while a crash restart is under way is what the core runs', async () => {
    useFakeTimers()
    await open({ settings: { autoConnect: true } })
    world.tunnel.crash()
    const release = world.tunnel.hold('restart_xray_process')
    await world.advance(60_000)
    expect(world.host.commands('restart_xray_process')).toHaveLength(1)
    await page!.get('[data-mode=videoOnly]').trigger('click')
    await world.advance(0)
    release()
    await world.advance(500)
    expect(useSettingsStore().settings.xray.youtubeOnlyProxy).toBe(true)
    expect(videoOnly()).toBe(true)
    expect(shown()).toBe('connected')
  })

  it('a new port overtaking a region reload that fetched a region without the running node runs the node chosen now', async () => {
    await open({ settings: { autoConnect: true } })
    let answer!: () => void
    const held = new Promise<void>((resolve) => (answer = resolve))
    usRegion([11], held)
    // The port change comes while the reload waits for the new region's configuration, which
    // then arrives without node 1; the reload yields before it touches the core.
    useSettingsStore().setCountryCode('US')
    const reload = reloadForRegionChange(t, te)
    await world.advance(0)
    const port = changeLocalPort(20_808, t)
    await world.advance(0)
    answer()
    expect(await port).toEqual({ error: '' })
    await reload
    await world.advance(500)
    expectConnectedOn(20_808)
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.11')
  })

  it('a LAN change whose restart fails says so, on the home page and under the switch', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.fail('start_xray', '启动 xray 失败: 本地端口 10810 被占用')
    const outcome = await applyLanShareChange({ enabled: true })
    await world.advance(500)
    expect(outcome.error).toBe('启动 xray 失败: 本地端口 10810 被占用')
    expect(errorLine()).toBe(outcome.error)
    expect(useSettingsStore().settings.lanShare.enabled).toBe(true)
    expect(connection().status).toBe('disconnected')
    expect(world.tunnel.proxy.enable).toBe(false)
  })
})

describe('a core that cannot stay up', () => {
  beforeEach(() => useFakeTimers())

  /** Connected with LAN sharing; `ports` of its inbounds go to another program while the core is down. */
  async function connectedWithLanSharing(): Promise<number> {
    await open({ settings: { autoConnect: true, killSwitch: true, lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'u', password: 'p' } } })
    expect(shown()).toBe('connected')
    return world.tunnel.core!.localPort
  }

  function expectEndedWithWord(word: string): void {
    expect(errorLine()).toBe(word)
    expect(shown()).not.toBe('connected')
    expect(connection().status).not.toBe('connected')
    expect(world.tunnel.coreRunning).toBe(false)
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
  }

  // The local inbounds come first: LAN sharing's SOCKS port is also the local HTTP one.
  it.each([
    { held: 'the local port', offsets: [0] },
    { held: 'the LAN ports', offsets: [1, 2] },
  ])('whose crash restart meets $held held by another program ends the connection with the core\'s own word', async ({ offsets }) => {
    const port = await connectedWithLanSharing()
    world.tunnel.crash()
    for (const offset of offsets) world.tunnel.takenPorts.add(port + offset)
    await world.advance(60_000)
    await world.advance(500)
    expect(world.host.commands('restart_xray_process')).toHaveLength(1)
    expectEndedWithWord(coreExitedText('127.0.0.1', port + offsets[0]!))
  })

  /** Lets the page run to just before its next beat, then the core dies, then the beat comes. */
  async function diesBeforeBeat(): Promise<void> {
    await world.advance(59_000)
    world.tunnel.crash()
    await world.advance(1_000)
  }

  it('dying a moment after each crash restart is restarted twice, a beat apart, then the connection ends with a word', async () => {
    await connectedWithLanSharing()
    world.tunnel.exitAfterStart = 'every'
    await diesBeforeBeat()
    expect(world.host.commands('restart_xray_process')).toHaveLength(1)
    // The host said the restarted core runs: the page is connected until a check finds it dead.
    expect(shown()).toBe('connected')
    await world.advance(60_000)
    expect(world.host.commands('restart_xray_process')).toHaveLength(2)
    await world.advance(60_000)
    await world.advance(500)
    expect(world.host.commands('restart_xray_process')).toHaveLength(2)
    expectEndedWithWord(t('errors.startXrayFailed'))
  })

  it('that survived a beat after its crash restart is restarted again the next time it dies', async () => {
    await connectedWithLanSharing()
    for (const restarts of [1, 2, 3]) {
      await diesBeforeBeat()
      expect(world.host.commands('restart_xray_process')).toHaveLength(restarts)
      // The next beat finds it alive.
      await world.advance(60_000)
    }
    expect(shown()).toBe('connected')
    expect(world.tunnel.coreRunning).toBe(true)
  })

  it('because a LAN port is taken fails the connect with the core\'s own word', async () => {
    world = await createWorld({ settings: { lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'u', password: 'p' } } })
    world.tunnel.takenPorts.add(10810)
    page = await world.mountHome()
    await press()
    expect(errorLine()).toBe(coreExitedText('0.0.0.0', 10810))
    expect(shown()).not.toBe('connected')
    expect(world.tunnel.coreRunning).toBe(false)
    expect(world.tunnel.proxy.enable).toBe(false)
  })
})

describe('the service\'s forced disconnect', () => {
  beforeEach(() => useFakeTimers())

  const noticeShown = () => document.body.textContent?.includes(t('home.trafficExhaustedTitle')) === true

  it('heard while pfctl is slow and the user commits a port in the settings opens its notice back on the home page', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    // From here on the page opening warms a core up and connects nothing.
    await useSettingsStore().updateSettings({ autoConnect: false })
    let said = false
    world.heartbeatAnswer = () => ok(said ? {} : ((said = true), { force_disconnect: true, disconnect_reason: 'traffic_exhausted' }))
    const release = world.tunnel.hold('disable_kill_switch')
    await world.advance(60_000)
    await leave()
    const port = changeLocalPort(20_808, t)
    release()
    expect(await port).toEqual({ error: '' })
    await world.advance(500)

    page = await world.mountHome()
    expect(noticeShown()).toBe(true)
    expect(shown()).toBe('proxyReady')
    expect(world.tunnel.proxy.enable).toBe(false)
    // Dismissed, it stays closed.
    ;[...document.querySelectorAll('button')].find((button) => button.textContent?.trim() === t('home.gotIt'))!.click()
    await world.advance(0)
    expect(noticeShown()).toBe(false)
    await leave()
    page = await world.mountHome()
    expect(noticeShown()).toBe(false)
  })

  it('heard by a beat the session outran keeps the beat\'s figures, so auto-connect does not bring the connection back', async () => {
    await open({ settings: { autoConnect: true } })
    let answer!: () => void
    world.heartbeatAnswer = () => ({
      ...ok({ force_disconnect: true, disconnect_reason: 'traffic_exhausted', traffic_used: 5_000, traffic_limit: 5_000 }),
      after: new Promise<void>((resolve) => (answer = resolve)),
    })
    await world.advance(60_000)
    await pick(2)
    answer()
    await world.advance(500)
    expect(useUserStore().membership).toMatchObject({ traffic_used: 5_000, traffic_limit: 5_000 })
    expect(connection().status).toBe('disconnected')

    const starts = world.tunnel.coreStarts.length
    await leave()
    page = await world.mountHome()
    await world.advance(120_000)
    expect(world.tunnel.coreStarts).toHaveLength(starts)
    expect(connection().status).toBe('disconnected')
    expect(noticeShown()).toBe(true)
  })
})

describe('a hot switch of the relay outbounds', () => {
  const relayMode = { settings: { autoConnect: true }, config: configData({ cn_relay_servers: [relayServer(7)] }) }
  /** The address the running core's outbound through relay 7 connects to. */
  const relayedNode = () =>
    ((world.tunnel.core!.config.outbounds ?? []) as { tag?: string; settings?: { vnext?: { address?: string }[] } }[]).find(
      (outbound) => outbound.tag === 'proxy-7',
    )?.settings?.vnext?.[0]?.address

  /** Picks node 2 and disconnects while the core's API takes the new outbounds. */
  async function pickThenDisconnect(): Promise<void> {
    const release = world.tunnel.hold('apply_relay_delta')
    await pick(2)
    await button().trigger('click')
    await world.advance(0)
    release()
    await world.advance(500)
  }

  it('that a disconnect overtook records the node the core took, and the next connect names it', async () => {
    await open(relayMode)
    await pickThenDisconnect()
    expect(shown()).toBe('proxyReady')
    expect(relayedNode()).toBe('203.0.113.2')
    expect(connection().activeNodeId).toBe(2)

    const starts = world.tunnel.coreStarts.length
    await press()
    expect(shown()).toBe('connected')
    expect(connection().connectedNodeId).toBe(2)
    expect(world.tunnel.coreStarts).toHaveLength(starts)
  })

  it('whose core then dies comes back on the node picked, though the core restarts from its first configuration', async () => {
    useFakeTimers()
    await open(relayMode)
    await pick(2)
    expect(relayedNode()).toBe('203.0.113.2')
    world.tunnel.crash()
    await world.advance(60_000)
    await world.advance(500)
    expect(world.host.commands('restart_xray_process')).toHaveLength(1)
    expect(relayedNode()).toBe('203.0.113.2')
    expect(connection().activeNodeId).toBe(2)
    expect(shown()).toBe('connected')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
  })

  it('that failed after its removals and that a disconnect overtook leaves a core built again', async () => {
    await open(relayMode)
    world.tunnel.failOnce('apply_relay_delta', 'xray api: failed to add outbound')
    const starts = world.tunnel.coreStarts.length
    await pickThenDisconnect()
    expect(world.tunnel.coreStarts).toHaveLength(starts + 1)
    expect(relayedNode()).toBe('203.0.113.1')
    expect(shown()).toBe('proxyReady')
    expect(world.tunnel.proxy.enable).toBe(false)
  })
})

describe('a debt that cannot be paid', () => {
  beforeEach(() => useFakeTimers())

  it('under a forced update, with the core outdated and the proxy turned away, is not tried again until something changes', async () => {
    await open({ settings: { autoConnect: true } })
    world.host.answer('check_client_version', {
      status: 'force_update',
      current_version: '1.0.13',
      latest_version: '1.0.20',
      min_version: '1.0.20',
      update_url: '',
      changelog: '',
      force_message: '',
    })
    world.tunnel.updateRequired = true
    await useReleaseStore().refresh()
    // Saved without its restart, and another program takes the system proxy.
    await useSettingsStore().updateSettings({ xray: { ...useSettingsStore().settings.xray, youtubeOnlyProxy: true } })
    world.tunnel.setForeignProxy({ enable: true, host: '10.9.9.9', port: 3128 })
    await world.advance(15_000)
    const asked = world.host.calls.length
    await world.advance(1_000)
    expect(world.host.calls.slice(asked).map((call) => call.cmd)).toEqual([])
    expect(connection().operationsBusy()).toBe(false)
  })
})

describe('what the host cannot say', () => {
  it('rules an enable loaded before it failed are lifted, though the host says the kill switch is down', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.failOnce('enable_kill_switch', 'pfctl -e 失败（需要管理员权限）: busy', 'partway')
    // Turned on while connected: the refusal keeps the setting off, and no connection wants the rules.
    expect(await setKillSwitch(true)).toContain(t('errors.ksActivateFailed'))
    await world.advance(500)
    expect(useSettingsStore().settings.killSwitch).toBe(false)
    expect(world.tunnel.killSwitch).toBeNull()
    expect(connection().facts.killSwitch).toBe(false)
    expect(shown()).toBe('connected')
  })

  it('rules an enable left behind that will not come down are said on the home page, also while connected', async () => {
    await open({ settings: { autoConnect: true } })
    world.tunnel.failOnce('enable_kill_switch', 'pfctl -e 失败（需要管理员权限）: busy', 'partway')
    world.tunnel.fail('disable_kill_switch', 'pfctl -a com.tervanox.killswitch -F all 失败: busy', 'before')
    await setKillSwitch(true)
    await world.advance(500)
    expect(world.tunnel.killSwitch).not.toBeNull()
    expect(shown()).toBe('connected')
    expect(errorLine()).toBe(t('errors.ksDeactivateFailed'))
    // A connect's clean error line does not hide it.
    connection().clearFailure()
    await world.advance(0)
    expect(errorLine()).toBe(t('errors.ksDeactivateFailed'))
  })

  it('where the proxy points after a failed proxy step is asked again, and a proxy of ours on no connection taken back', async () => {
    await open()
    world.tunnel.failOnce('get_system_proxy_info', 'failed to get default network interface')
    world.tunnel.failOnce('set_proxy', '系统代理未生效')
    await press()
    expect(errorLine()).toBe('系统代理未生效')
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(connection().facts.proxy).toBe(false)
  })
})
