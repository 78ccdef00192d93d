/**
 * The session owner's answers to the overlaps and deaths that left the home page in a state
 * that never settled: each case as the user meets it, on the home page over the fake host.
 */
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { t, te } from '@/i18n'
import { useConnectionStore } from '@/stores/connection'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { configData, serviceNode } from '@/test-support/client-config'
import { ok } from '@/test-support/fake-service'
import { createWorld, destroyWorld, useFakeTimers, type World, type WorldOptions } from '@/test-support/home-world'
import { reloadForRegionChange, resetRegionReload, switchToNode } from '../session'

let world: World
let page: VueWrapper | undefined

async function open(options: WorldOptions = {}): Promise<void> {
  world = await createWorld(options)
  page = await world.mountHome()
}

const connection = () => useConnectionStore()
const shown = () => page!.get('[data-testid=connection-status]').attributes('data-state')
const errorLine = () => page!.find('[data-testid=error-line]').text()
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
  it('leaves the core it stopped stopped, and the next connect starts one with the mode just chosen', async () => {
    await open({ settings: { autoConnect: true } })
    const release = world.tunnel.hold('check_port_available')
    await page!.get('[data-mode=videoOnly]').trigger('click')
    await world.advance(0)
    // The restart has stopped the core and waits for its port check.
    expect(world.tunnel.coreRunning).toBe(false)
    await button().trigger('click')
    release()
    await world.advance(500)
    expect(shown()).toBe('disconnected')
    expect(world.tunnel.proxy.enable).toBe(false)

    await press()
    expect(shown()).toBe('connected')
    expect(world.tunnel.coreRunning).toBe(true)
    expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
    expect(world.tunnel.core!.config).toEqual(world.tunnel.coreStarts.at(-1))
    expect(useSettingsStore().settings.xray.youtubeOnlyProxy).toBe(true)
    expect(JSON.stringify(world.tunnel.core!.config)).toContain('youtube')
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
    page = await world.mountHome()
    await until(() => world.host.commands('restart_xray_process').length === 1)
    await world.advance(500)

    // The page brings a core up again for the next connect, and still says what happened.
    expect(shown()).toBe('proxyReady')
    expect(errorLine()).toBe('没有配置文件，无法重启')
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
  function regional(): void {
    world.service.on('GET /client/config', (request) =>
      ok(
        new URL(request.url).searchParams.get('country_code') === 'US'
          ? configData({ nodes: [serviceNode(11, { country_code: 'US' }), serviceNode(12, { country_code: 'US' })] })
          : configData(),
      ),
    )
  }

  it('is not overtaken by the home page opening while it tests latencies', async () => {
    await open({ settings: { autoConnect: true } })
    regional()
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
