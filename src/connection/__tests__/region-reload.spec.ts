import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { t, te } from '@/i18n'
import { useConnectionStore } from '@/stores/connection'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { configData, serviceNode } from '@/test-support/client-config'
import { ok, type ServiceAnswer } from '@/test-support/fake-service'
import { createWorld, destroyWorld, type World, type WorldOptions } from '@/test-support/home-world'
import { AUTO_SELECT_NODE } from '@/nodes/catalogue'
import { fetchClientConfig } from '@/stores/client-config'
import { changeLocalPort, homeLineTexts, regionReload, reloadForRegionChange, resetRegionReload, switchToNode } from '../session'

let world: World

const reload = () => reloadForRegionChange(t, te)
const connection = () => useConnectionStore()
const servers = () => useServersStore()
const callsSince = (mark: number, ...names: string[]) =>
  world.host.calls.slice(mark).map((c) => c.cmd).filter((cmd) => names.length === 0 || names.includes(cmd))
/** The country of each configuration request, in order. */
const configRegions = () =>
  world.service.requests.filter((r) => r.path === '/client/config').map((r) => new URL(r.url).searchParams.get('country_code'))
/** The address the running core's node outbound connects to. */
const coreNode = () => world.tunnel.proxyAddress()

/** The US nodes, which the page names apart from the JP ones. */
const usNode = (id: number) => serviceNode(id, { country_name: 'United States', country_code: 'US', city: 'Seattle' })

/** The service answers each region with its own node list: JP nodes 1-3, US nodes 11-12. */
function regionalConfigs(hold?: Promise<unknown>): void {
  world.service.on('GET /client/config', (request) => {
    const region = new URL(request.url).searchParams.get('country_code')
    const nodes =
      region === 'US'
        ? [usNode(11), usNode(12)]
        : [serviceNode(1), serviceNode(2), serviceNode(3, { health_status: 'unhealthy' })]
    const answer: ServiceAnswer = ok(configData({ nodes }))
    return region === 'US' && hold ? { ...answer, after: hold } : answer
  })
}

/** A world whose core the home page left as `core`; the home page is gone again. */
async function start(core: 'stopped' | 'ready' | 'connected', options: WorldOptions = {}): Promise<void> {
  world = await createWorld({ ...options, settings: { autoConnect: core === 'connected', ...options.settings } })
  regionalConfigs()
  if (core !== 'stopped') (await world.mountHome()).unmount()
}

function choose(region: string | null): void {
  useSettingsStore().setCountryCode(region)
}

beforeEach(() => {
  for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
  resetRegionReload()
})

afterEach(() => destroyWorld())

describe('a region reload', () => {
  it('with the core stopped only fetches the new configuration and tests latencies', async () => {
    await start('stopped')
    const mark = world.host.calls.length
    choose('US')
    await reload()
    expect(configRegions()).toEqual(['US'])
    expect(servers().nodes.map((node) => node.id)).toEqual([11, 12])
    expect(callsSince(mark, 'test_node_latency')).toHaveLength(2)
    expect(callsSince(mark, 'stop_xray', 'stop_vpn', 'start_xray', 'start_vpn', 'disable_kill_switch')).toEqual([])
    expect(regionReload.busy).toBe(false)
  })

  it('with the core proxy-ready restarts it for the new region without touching the system proxy', async () => {
    await start('ready')
    const mark = world.host.calls.length
    choose('US')
    await reload()
    expect(callsSince(mark, 'stop_xray', 'stop_vpn', 'start_xray', 'start_vpn', 'set_proxy')).toEqual(['stop_xray', 'start_xray'])
    expect(coreNode()).toBe('203.0.113.11')
    expect(world.tunnel.proxy.enable).toBe(false)
    expect(connection().xrayStatus).toBe('running')
    expect(connection().status).toBe('disconnected')
    expect(connection().session!.context).toBe(servers().configContext)
  })

  it.each([
    { killSwitch: true, rules: ['203.0.113.11'] },
    { killSwitch: false, rules: null },
  ])('while connected ends connected through the new region, kill switch $killSwitch', async ({ killSwitch, rules }) => {
    await start('connected', { settings: { killSwitch } })
    expect(world.tunnel.killSwitch).toEqual(killSwitch ? ['203.0.113.1'] : null)
    const mark = world.host.calls.length
    choose('US')
    await reload()
    expect(callsSince(mark, 'stop_vpn', 'disable_kill_switch', 'start_vpn', 'enable_kill_switch')).toEqual([
      'stop_vpn',
      'disable_kill_switch',
      'start_vpn',
      ...(killSwitch ? ['enable_kill_switch'] : []),
    ])
    expect(coreNode()).toBe('203.0.113.11')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 10808 })
    expect(world.tunnel.killSwitch).toEqual(rules)
    expect(connection().status).toBe('connected')
    expect(connection().connectedNodeId).toBe(11)
  })

  it('replaces a selected node the new region does not offer with the automatic choice', async () => {
    await start('connected')
    servers().selectNode(2)
    choose('US')
    await reload()
    expect(servers().selectedNodeId).toBe('auto')
    expect(connection().activeNodeId).toBe(11)
  })

  it('keeps a selected node the new region still offers', async () => {
    await start('ready')
    servers().selectNode(2)
    choose('JP')
    await reload()
    expect(servers().selectedNodeId).toBe(2)
    expect(coreNode()).toBe('203.0.113.2')
  })

  it('runs again for the same region', async () => {
    await start('connected')
    const before = world.tunnel.coreStarts.length
    choose('JP')
    await reload()
    expect(configRegions()).toEqual(['JP', 'JP'])
    expect(world.tunnel.coreStarts).toHaveLength(before + 1)
    expect(connection().status).toBe('connected')
  })

  it('moves a taken local port to the next free one', async () => {
    await start('ready')
    world.tunnel.takenPorts.add(10808)
    choose('US')
    await reload()
    expect(world.tunnel.core!.localPort).toBe(10809)
    expect(useSettingsStore().settings.localPort).toBe(10809)
  })
})

describe('two region changes in quick succession', () => {
  /** US, then JP while the US reload is under way; both reloads once they have begun. */
  async function usThenJp(): Promise<[Promise<void>, Promise<void>]> {
    choose('US')
    const first = reload()
    await world.advance(0)
    choose('JP')
    const second = reload()
    await world.advance(0)
    return [first, second]
  }

  it('the second wins while the first still waits for its configuration', async () => {
    await start('connected', { settings: { killSwitch: true } })
    let answerUs!: () => void
    regionalConfigs(new Promise<void>((resolve) => (answerUs = resolve)))
    const mark = world.host.calls.length
    choose('US')
    const first = reload()
    await world.advance(0)
    choose('JP')
    const second = reload()
    answerUs()
    await Promise.all([first, second])
    expect(callsSince(mark, 'stop_vpn', 'start_vpn')).toEqual(['stop_vpn', 'start_vpn'])
    expect(coreNode()).toBe('203.0.113.1')
    expect(connection().status).toBe('connected')
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.1'])
    expect(regionReload.busy).toBe(false)
  })

  it('the second brings back, with the system proxy, a core the first one had already stopped', async () => {
    await start('connected', { settings: { killSwitch: true } })
    const release = world.tunnel.hold('start_vpn')
    choose('US')
    const first = reload()
    await world.advance(0)
    // The first reload stopped the core and waits for its start; the store shows it down.
    expect(world.tunnel.coreRunning).toBe(false)
    expect(connection().status).toBe('disconnected')

    choose('JP')
    const second = reload()
    release()
    await Promise.all([first, second])
    expect(coreNode()).toBe('203.0.113.1')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 10808 })
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.1'])
    expect(connection().status).toBe('connected')
    expect(connection().xrayStatus).toBe('running')
    expect(regionReload.busy).toBe(false)
  })

  // The first reload waits on its stop when the second starts; the second's fetch fails before
  // or after that stop answers. The tunnel is down either way, and the stores must say so.
  it.each(['before', 'after'])(
    'the second failing %s the first one stopped the core leaves the stores as the machine is',
    async (when) => {
      await start('connected', { settings: { killSwitch: true } })
      let answerJp!: () => void
      const jpHeld = new Promise<void>((resolve) => (answerJp = resolve))
      world.service.on('GET /client/config', (request) =>
        new URL(request.url).searchParams.get('country_code') === 'US'
          ? ok(configData())
          : { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } }, after: when === 'after' ? jpHeld : undefined },
      )
      const releaseStop = world.tunnel.hold('stop_vpn')
      const [first, second] = await usThenJp()
      releaseStop()
      await first
      answerJp()
      await second

      expect(world.tunnel.coreRunning).toBe(false)
      expect(world.tunnel.proxy.enable).toBe(false)
      expect(world.tunnel.killSwitch).toBeNull()
      expect(connection().status).toBe('disconnected')
      expect(connection().xrayStatus).toBe('stopped')
      expect(regionReload.error).toBe(t('apiErrors.HTTP_ERROR'))
      expect(regionReload.busy).toBe(false)
    },
  )

  it('stops without touching the core when another session operation comes during the fetch; the settling then brings the region chosen', async () => {
    await start('connected')
    let answerUs!: () => void
    regionalConfigs(new Promise<void>((resolve) => (answerUs = resolve)))
    const mark = world.host.calls.length
    choose('US')
    const pending = reload()
    await world.advance(0)
    const other = connection().runSessionOperation(() => undefined)
    answerUs()
    await Promise.all([pending, other])
    expect(callsSince(mark, 'stop_vpn', 'stop_xray', 'start_vpn', 'start_xray', 'disable_kill_switch')).toEqual([])
    expect(regionReload.busy).toBe(false)

    // The region is the user's: once nothing else runs, the core is built for it, still connected.
    await world.advance(500)
    expect(coreNode()).toBe('203.0.113.11')
    expect(connection().status).toBe('connected')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
  })

  it('shows "configuring" until the last reload has ended', async () => {
    await start('ready')
    const release = world.tunnel.hold('start_xray')
    const [first, second] = await usThenJp()
    expect(regionReload.busy).toBe(true)
    release()
    await Promise.all([first, second])
    expect(regionReload.busy).toBe(false)
  })
})

describe('a region whose configuration cannot be had', () => {
  const serverError: ServiceAnswer = { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } }
  const tunnelCalls = ['stop_vpn', 'stop_xray', 'start_vpn', 'start_xray', 'restart_xray_process', 'clear_proxy', 'disable_kill_switch']

  /** Connected through JP with the kill switch up; the service then fails every configuration request. */
  async function connectedThenFailing(answer: ServiceAnswer = serverError): Promise<number> {
    await start('connected', { settings: { killSwitch: true } })
    world.service.on('GET /client/config', answer)
    return world.host.calls.length
  }

  function expectStillConnectedThroughJapan(): void {
    expect(connection().status).toBe('connected')
    expect(coreNode()).toBe('203.0.113.1')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.1'])
  }

  it.each<{ label: string; answer: ServiceAnswer; region: string | null; error: () => string }>([
    { label: 'the service fails', answer: serverError, region: 'US', error: () => t('apiErrors.HTTP_ERROR') },
    { label: 'the service gives none', answer: ok(null), region: 'US', error: () => t('errors.generateNodeConfigFailed') },
    { label: 'no region is detected', answer: ok(configData()), region: null, error: () => t('errors.generateNodeConfigFailed') },
  ])('($label) keeps the core, the system proxy and the kill switch, and says why under the region row', async ({ answer, region, error }) => {
    const mark = await connectedThenFailing(answer)
    choose(region)
    await reload()
    await world.advance(500)
    expect(regionReload.error).toBe(error())
    expect(regionReload.busy).toBe(false)
    expect(callsSince(mark, ...tunnelCalls)).toEqual([])
    expectStillConnectedThroughJapan()
    // Nothing asks again on its own, and nothing is owed.
    const asked = world.service.requests.length
    await world.advance(60_000)
    expect(world.service.requests.length).toBe(asked)
    expectStillConnectedThroughJapan()
  })

  it('is asked again when the region is chosen again, and a configuration that comes moves the connection', async () => {
    await connectedThenFailing()
    choose('US')
    await reload()
    regionalConfigs()
    choose('US')
    await reload()
    await world.advance(500)
    expect(regionReload.error).toBe('')
    expect(coreNode()).toBe('203.0.113.11')
    expect(connection().status).toBe('connected')
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.11'])
  })

  /** The user's actions after the failed reload that need the region's configuration. */
  const actions: { label: string; act: () => Promise<string> }[] = [
    { label: 'a port change', act: async () => (await changeLocalPort(20_808, t)).error },
    {
      label: 'a pick',
      act: async () => {
        expect(await switchToNode({ ...AUTO_SELECT_NODE, tags: [] } as never)).toBe('selected')
        return homeLineTexts().join('\n')
      },
    },
  ]

  it.each(actions)('asked again by $label, which keeps the connection when it still cannot be had, and says why', async ({ act }) => {
    const mark = await connectedThenFailing()
    choose('US')
    await reload()
    const asked = configRegions().length
    expect(await act()).toBe(t('apiErrors.HTTP_ERROR'))
    await world.advance(500)
    expect(configRegions().length).toBe(asked + 1)
    expect(callsSince(mark, ...tunnelCalls)).toEqual([])
    expectStillConnectedThroughJapan()
    expect(world.tunnel.core!.localPort).toBe(10808)
    // Once asked, neither the settling nor a payment asks again on its own.
    await world.advance(60_000)
    expect(configRegions().length).toBe(asked + 1)
  })

  it.each(actions)('taken up by $label once the service gives it: the connection moves to the new region', async ({ act }) => {
    await connectedThenFailing()
    choose('US')
    await reload()
    regionalConfigs()
    expect(await act()).toBe('')
    await world.advance(500)
    expect(regionReload.error).toBe('')
    expect(coreNode()).toBe('203.0.113.11')
    expect(connection().status).toBe('connected')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.11'])
  })

  /** The ways a configuration comes outside any operation of the session. */
  const arrivals: { label: string; fetch: () => Promise<unknown> }[] = [
    // The home page finds its node list empty and fetches it.
    { label: "the home page's refresh", fetch: () => world.mountHome() },
    // A page of its own (the rewards page, the settings page) fetches it.
    { label: 'a fetch elsewhere', fetch: () => fetchClientConfig('Unknown') },
  ]

  it.each(arrivals)(
    'that $label brings later is taken up by the connected core, with the system proxy and the kill switch',
    async ({ fetch }) => {
      const mark = await connectedThenFailing()
      choose('US')
      await reload()
      regionalConfigs()
      await fetch()
      await world.advance(500)
      expect(regionReload.error).toBe('')
      expect(coreNode()).toBe('203.0.113.11')
      expect(connection().status).toBe('connected')
      expect(connection().connectedNodeId).toBe(11)
      expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
      expect(world.tunnel.killSwitch).toEqual(['203.0.113.11'])
      // The core moved; the system proxy never went off.
      expect(callsSince(mark, 'stop_xray', 'start_xray', 'stop_vpn', 'start_vpn', 'clear_proxy')).toEqual(['stop_xray', 'start_xray'])
    },
  )

  it('that comes later leaves a proxy-ready core to the next start, which builds it on the new region', async () => {
    await start('ready')
    world.service.on('GET /client/config', serverError)
    choose('US')
    await reload()
    expect(regionReload.error).toBe(t('apiErrors.HTTP_ERROR'))
    regionalConfigs()
    const mark = world.host.calls.length
    const page = await world.mountHome()
    await world.advance(500)
    expect(regionReload.error).toBe('')
    expect(callsSince(mark, ...tunnelCalls)).toEqual([])
    expect(coreNode()).toBe('203.0.113.1')
    await page.get('[data-testid=connect-button]').trigger('click')
    await world.advance(500)
    expect(coreNode()).toBe('203.0.113.11')
    expect(connection().status).toBe('connected')
    page.unmount()
  })

  it('is named on the home page by the node the core runs until the core has taken it up', async () => {
    await connectedThenFailing()
    choose('US')
    await reload()
    regionalConfigs()
    const releaseStop = world.tunnel.hold('stop_xray')
    const page = await world.mountHome()
    const named = () => page.find('[data-testid=node-button]').text()
    expect(useServersStore().recommendedNode?.id).toBe(11)
    expect(named()).toContain('Japan · Tokyo')
    expect(named()).not.toContain('Seattle')
    releaseStop()
    await world.advance(500)
    expect(named()).toContain('United States · Seattle')
    expect(coreNode()).toBe('203.0.113.11')
    page.unmount()
  })

  it('owed by a port change it failed is paid once it comes, on the new port', async () => {
    await connectedThenFailing()
    choose('US')
    await reload()
    expect((await changeLocalPort(20_808, t)).error).toBe(t('apiErrors.HTTP_ERROR'))
    await world.advance(500)
    regionalConfigs()
    await fetchClientConfig('Unknown')
    await world.advance(500)
    expect(coreNode()).toBe('203.0.113.11')
    expect(world.tunnel.core!.localPort).toBe(20_808)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: 20_808 })
    expect(connection().status).toBe('connected')
  })

  it('fetched by a port change that overtook the reload keeps the connection too', async () => {
    const mark = await connectedThenFailing({ ...serverError, after: new Promise((resolve) => setTimeout(resolve, 0)) })
    choose('US')
    const pending = reload()
    const port = changeLocalPort(20_808, t)
    await Promise.all([pending, port])
    await world.advance(500)
    expect(regionReload.error).toBe(t('apiErrors.HTTP_ERROR'))
    expect(callsSince(mark, ...tunnelCalls)).toEqual([])
    expectStillConnectedThroughJapan()
  })
})

describe('a failed region reload', () => {
  it.each<{ label: string; fault: () => void; error: () => string; coreAfter: boolean }>([
    {
      label: 'the configuration request fails',
      fault: () => world.service.on('GET /client/config', { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } }),
      error: () => t('apiErrors.HTTP_ERROR'),
      coreAfter: true,
    },
    {
      label: 'the system proxy cannot be cleared',
      fault: () => world.tunnel.fail('stop_vpn', '清除系统代理失败: networksetup exited 1', 'before'),
      error: () => '清除系统代理失败: networksetup exited 1',
      coreAfter: true,
    },
    {
      // The host cleared the proxy and let go of the core although its kill failed.
      label: 'the core cannot be stopped',
      fault: () => world.tunnel.fail('stop_vpn', '停止 xray 失败: timeout'),
      error: () => '停止 xray 失败: timeout',
      coreAfter: false,
    },
    {
      label: 'the release gate refuses the new core',
      fault: () => {
        world.tunnel.updateRequired = true
      },
      error: () => 'UPDATE_REQUIRED',
      coreAfter: false,
    },
    {
      label: 'no node is online in the new region',
      fault: () => world.service.on('GET /client/config', ok(configData({ nodes: [serviceNode(11, { health_status: 'unhealthy' })] }))),
      error: () => t('errors.generateNodeConfigFailed'),
      coreAfter: false,
    },
  ])('shows the mapped error when $label, the rest as the steps left it', async ({ fault, error, coreAfter }) => {
    await start('connected')
    fault()
    choose('US')
    await reload()
    expect(regionReload.error).toBe(error())
    expect(regionReload.busy).toBe(false)
    expect(world.tunnel.coreRunning).toBe(coreAfter)
    if (!coreAfter) expect(connection().status).toBe('disconnected')
  })

  it.each<[string, 'after' | 'partway']>([
    ['and pointed the proxy at it', 'after'],
    ['but before it pointed the proxy at it', 'partway'],
  ])('that the host said failed after it started the core %s ends connected on the new region', async (_, point) => {
    await start('connected')
    world.tunnel.fail('start_vpn', 'start_vpn refused', point)
    choose('US')
    await reload()
    await world.advance(500)
    expect(regionReload.error).toBe('')
    expect(connection().status).toBe('connected')
    expect(coreNode()).toBe('203.0.113.11')
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
  })

  it('keeps the connection when the kill switch does not come back up, and says so on the error line', async () => {
    await start('connected', { settings: { killSwitch: true } })
    world.tunnel.fail('enable_kill_switch', 'pfctl: Operation not permitted')
    choose('US')
    await reload()
    await world.advance(0)
    expect(regionReload.error).toBe('')
    expect(homeLineTexts()).toEqual([`${t('errors.ksActivateFailed')}：pfctl: Operation not permitted`])
    expect(connection().status).toBe('connected')
    expect(world.tunnel.killSwitch).toBeNull()
    expect(connection().facts.killSwitch).toBe(false)
  })

  it('clears the error when the next reload starts', async () => {
    await start('ready')
    world.tunnel.fail('start_xray', 'boom')
    choose('US')
    await reload()
    expect(regionReload.error).toBe('boom')
    world.tunnel.heal('start_xray')
    const next = reload()
    expect(regionReload.error).toBe('')
    await next
    expect(regionReload.error).toBe('')
  })
})
