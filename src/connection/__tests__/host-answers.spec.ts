/**
 * The session follows what the host answers, also when a command fails after it changed
 * something, when the host has no administrator rights, and when system work meets a user's
 * action: each case as the user meets it on the home page, over the fake host, whose commands
 * fail the way the host's do.
 */
import { effectScope } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { t, te } from '@/i18n'
import { useUpdateDialog } from '@/composables/useUpdateDialog'
import { useConnectionStore } from '@/stores/connection'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { configData, serviceNode } from '@/test-support/client-config'
import { ok } from '@/test-support/fake-service'
import { createWorld, destroyWorld, useFakeTimers, type World, type WorldOptions } from '@/test-support/home-world'
import { changeLocalPort, regionReload, reloadForRegionChange, resetRegionReload, switchToNode } from '../session'

let world: World
let page: VueWrapper | undefined

async function open(options: WorldOptions = {}): Promise<void> {
  world = await createWorld(options)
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

beforeEach(() => {
  for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
  resetRegionReload()
})

afterEach(() => {
  destroyWorld(page)
  page = undefined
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
    world.service.on('GET /client/config', (request) =>
      ok(
        new URL(request.url).searchParams.get('country_code') === 'US'
          ? configData({ nodes: [serviceNode(11, { country_code: 'US' })] })
          : configData(),
      ),
    )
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
    expect(connection().facts).toEqual({ core: false, corePort: null, proxy: false, killSwitch: false })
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

  it('a port change overtaken before its turn saves nothing and gives back the port that runs', async () => {
    await open()
    const running = world.tunnel.core!.localPort
    const release = world.tunnel.hold('check_port_available')
    await pick(2)
    const change = changeLocalPort(20_000, t)
    await pick(1)
    release()
    const result = await change
    await world.advance(500)

    expect(useSettingsStore().settings.localPort).toBe(running)
    expect(result.resetTo).toBe(running)
    expect(world.tunnel.core!.localPort).toBe(running)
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
