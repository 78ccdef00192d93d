/**
 * What the pages say stays true at rest: a text goes once what it said is over, and stays while it
 * still stands. Each road as the user meets it, on the home and settings pages over the fake host.
 */
import { mount, type VueWrapper } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n, t, te } from '@/i18n'
import { AUTO_SELECT_NODE, type NodeRecord } from '@/nodes/catalogue'
import SettingsPage from '@/pages/SettingsPage.vue'
import { fetchClientConfig } from '@/stores/client-config'
import { useConnectionStore } from '@/stores/connection'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { configData, relayServer, serviceNode } from '@/test-support/client-config'
import { ok, type ServiceAnswer } from '@/test-support/fake-service'
import { createWorld, destroyWorld, useFakeTimers, type World, type WorldOptions } from '@/test-support/home-world'
import {
  applyLanShareChange,
  changeLocalPort,
  regionReload,
  reloadForRegionChange,
  resetRegionReload,
  setKillSwitch,
  switchToNode,
} from '../session'

let world: World
let home: VueWrapper | undefined
let settingsPage: VueWrapper | undefined

/** Opens the home page of a new world; `machine` sets the host up before the page opens. */
async function openHome(options: WorldOptions = {}, machine?: () => void): Promise<void> {
  world = await createWorld(options)
  machine?.()
  home = await world.mountHome()
}

async function leaveHome(): Promise<void> {
  home?.unmount()
  home = undefined
  await world.advance(0)
}

async function returnHome(): Promise<void> {
  home = await world.mountHome()
  await world.advance(500)
}

async function openSettings(): Promise<void> {
  world.host.answer('get_platform', 'macos')
  world.host.answer('plugin:dialog|message', null)
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/settings', component: SettingsPage }] })
  await router.push('/settings')
  settingsPage = mount(SettingsPage, { global: { plugins: [world.pinia, i18n, router] }, attachTo: document.body })
  await world.advance(0)
}

const connection = () => useConnectionStore()
const text = (testid: string) => document.querySelector(`[data-testid=${testid}]`)?.textContent?.trim() ?? ''
/** What the home page's error line says. */
const line = () => text('error-line')
const shown = () => document.querySelector('[data-testid=connection-status]')?.getAttribute('data-state')

async function press(): Promise<void> {
  await home!.get('[data-testid=connect-button]').trigger('click')
  await world.advance(500)
}

const node = (id: number) => useServersStore().nodes.find((candidate) => candidate.id === id)!
const BEST_NODE = { ...AUTO_SELECT_NODE, tags: [], name: 'Best Node' } as unknown as NodeRecord

async function pick(record: NodeRecord): Promise<string> {
  const result = await switchToNode(record)
  await world.advance(500)
  return result
}

function chooseRegion(code: string): Promise<void> {
  useSettingsStore().setCountryCode(code)
  return reloadForRegionChange(t, te)
}

const usNode = (id: number) => serviceNode(id, { country_name: 'United States', country_code: 'US', city: 'Seattle' })
const US_ADDRESSES = ['203.0.113.11', '203.0.113.12']

/** The service answers the US region with `us`, every other with the default configuration. */
function usAnswers(us: () => ServiceAnswer): void {
  world.service.on('GET /client/config', (request) =>
    new URL(request.url).searchParams.get('country_code') === 'US' ? us() : ok(configData()),
  )
}
const usConfiguration = () => usAnswers(() => ok(configData({ nodes: [usNode(11), usNode(12)] })))
const usFails = () => usAnswers(() => ({ status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } }))

/** Connected on US node 11 or 12, the proxy on its core, nothing said on either page. */
function expectConnectedInUsWithNothingSaid(): void {
  expect(connection().status).toBe('connected')
  expect(US_ADDRESSES).toContain(world.tunnel.proxyAddress())
  expect(world.tunnel.proxy).toEqual({ enable: true, host: '127.0.0.1', port: world.tunnel.core!.localPort })
  expect(line()).toBe('')
  expect(regionReload.error).toBe('')
}

beforeEach(() => {
  for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
  resetRegionReload()
})

afterEach(() => {
  settingsPage?.unmount()
  settingsPage = undefined
  destroyWorld(home)
  home = undefined
})

describe("the home page's line", () => {
  describe('a configuration that could not be had', () => {
    const sources: [string, () => Promise<unknown>][] = [
      ['a pick of the best node', () => pick(BEST_NODE)],
      ['a port change', () => changeLocalPort(20_808, t)],
    ]
    const mends: [string, () => Promise<unknown>][] = [
      ['the home page opened again, whose refresh brings it', async () => {
        await leaveHome()
        await returnHome()
      }],
      ['the region chosen again', () => chooseRegion('US')],
      ['a pick', () => pick(BEST_NODE)],
    ]
    const cases = sources.flatMap(([source, act]) => mends.map(([mend, mendAct]) => ({ source, act, mend, mendAct })))

    it.each(cases)('said after $source is no longer said once it comes by $mend and the core runs it', async ({ act, mendAct }) => {
      await openHome({ settings: { autoConnect: true } })
      usFails()
      await chooseRegion('US')
      await act()
      await world.advance(500)
      expect(line()).toBe(t('apiErrors.HTTP_ERROR'))
      expect(connection().status).toBe('connected')

      usConfiguration()
      await mendAct()
      await world.advance(500)
      expectConnectedInUsWithNothingSaid()
    })

    it('said after a setting on a ready core goes once it comes, and the core then carries the setting', async () => {
      await openHome()
      expect(shown()).toBe('proxyReady')
      usFails()
      await chooseRegion('US')
      await applyLanShareChange({ enabled: true })
      await world.advance(500)
      expect(line()).toBe(t('apiErrors.HTTP_ERROR'))

      usConfiguration()
      await leaveHome()
      await returnHome()
      expect(line()).toBe('')
      expect(regionReload.error).toBe('')
      expect(shown()).toBe('proxyReady')
      expect(US_ADDRESSES).toContain(world.tunnel.proxyAddress())
      expect(((world.tunnel.core!.config.inbounds ?? []) as { tag?: string }[]).some((inbound) => inbound.tag === 'socks-lan')).toBe(true)
    })

    it('is said while it is still missing, however often the line is cleared', async () => {
      await openHome({ settings: { autoConnect: true } })
      usFails()
      await chooseRegion('US')
      await pick(BEST_NODE)
      await home!.get('[data-testid=membership-badge]').trigger('click')
      await world.advance(0)
      expect(line()).toBe(t('apiErrors.HTTP_ERROR'))
      expect(connection().status).toBe('connected')
    })
  })

  it.each<[string, WorldOptions['config'], boolean]>([
    ['a hot switch of the relays', configData({ cn_relay_servers: [relayServer(7)] }), false],
    ['a start with the proxy', undefined, false],
    ['the node already running', undefined, true],
  ])('a pick that runs to its end by %s ends what an earlier failure said', async (_, config, twice) => {
    await openHome({ settings: { autoConnect: true }, config })
    if (twice) await pick(node(2))
    const starts = world.tunnel.coreStarts.length
    world.service.on('POST /auth/web-login-token', { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } })
    await home!.get('[data-testid=membership-badge]').trigger('click')
    await world.advance(0)
    expect(line()).not.toBe('')

    expect(await pick(node(2))).toBe(twice ? 'unchanged' : 'selected')
    expect(line()).toBe('')
    expect(connection().status).toBe('connected')
    expect(connection().connectedNodeId).toBe(2)
    if (config || twice) expect(world.tunnel.coreStarts).toHaveLength(starts)
  })

  describe('the kill switch', () => {
    // An ordinary install: pfctl refuses every change.
    const unprivileged = async () => {
      await openHome({ settings: { autoConnect: true, killSwitch: true } }, () => (world.tunnel.unprivileged = true))
      expect(connection().status).toBe('connected')
      expect(line().startsWith(t('errors.ksActivateFailed'))).toBe(true)
    }

    it('that would not come up is no longer said once the user turns it off', async () => {
      await unprivileged()
      expect(await setKillSwitch(false)).toBe('')
      await world.advance(500)
      expect(connection().status).toBe('connected')
      expect(line()).toBe('')
    })

    it('that would not come up is no longer said once a later load works', async () => {
      await unprivileged()
      world.tunnel.unprivileged = false
      await pick(node(2))
      expect(world.tunnel.killSwitch).toEqual(['203.0.113.2'])
      expect(line()).toBe('')
    })

    it.each<[string, () => Promise<unknown>]>([
      ['the switch', () => setKillSwitch(false)],
      ["the settling's retry after the user's next action", () => changeLocalPort(20_808, t)],
    ])('that would not come down is no longer said once a later lift by %s works', async (_, lift) => {
      await openHome({ settings: { autoConnect: true, killSwitch: true } })
      world.tunnel.fail('disable_kill_switch', 'pfctl refused', 'before')
      await press()
      expect(line()).toBe(t('errors.ksDeactivateFailed'))
      expect(world.tunnel.killSwitch).not.toBeNull()

      world.tunnel.heal('disable_kill_switch')
      await lift()
      await world.advance(500)
      expect(world.tunnel.killSwitch).toBeNull()
      expect(connection().status).toBe('disconnected')
      expect(line()).toBe('')
    })
  })

  describe('a disconnect whose proxy would not come off', () => {
    async function disconnectRefused(): Promise<void> {
      await openHome({ settings: { autoConnect: true } })
      world.tunnel.fail('clear_proxy', 'networksetup exited 1', 'before')
      await press()
      expect(shown()).toBe('error')
      expect(line()).toBe('networksetup exited 1')
    }

    it("ends on Disconnected with nothing said once the settling's clear works", async () => {
      await disconnectRefused()
      world.tunnel.heal('clear_proxy')
      // The user's next action gives the settling its try again.
      await changeLocalPort(20_808, t)
      await world.advance(500)
      expect(world.tunnel.proxy.enable).toBe(false)
      expect(connection().status).toBe('disconnected')
      expect(shown()).toBe('proxyReady')
      expect(line()).toBe('')
    })

    it.each<[string, () => Promise<void>]>([
      ['the membership badge', async () => {
        await home!.get('[data-testid=membership-badge]').trigger('click')
        await world.advance(0)
      }],
      ['a Connect that stops at the membership question', async () => {
        useServersStore().setMembershipInfo({ ...useServersStore().membershipInfo, is_active: false } as never)
        await press()
        expect(world.host.argsOf('plugin:dialog|ask')).toHaveLength(1)
      }],
    ])('is still said through a clear by %s while the proxy stays on', async (_, clear) => {
      await disconnectRefused()
      await clear()
      expect(world.tunnel.proxy.enable).toBe(true)
      expect(shown()).toBe('error')
      expect(line()).toBe('networksetup exited 1')
    })
  })

  it('a warm-up starts with a clean line, though what it cleared was a connect\'s', async () => {
    await openHome({}, () => world.tunnel.fail('start_xray', 'boom'))
    await press()
    expect(line()).toBe('boom')
    expect(world.tunnel.coreRunning).toBe(false)

    await leaveHome()
    world.tunnel.heal('start_xray')
    await returnHome()
    expect(shown()).toBe('proxyReady')
    expect(line()).toBe('')
  })

  describe('a Connect pressed while the configuration of the region chosen could not be had', () => {
    async function pressedWithoutConfiguration(): Promise<void> {
      await openHome()
      usFails()
      await chooseRegion('US')
      await press()
      expect(line()).toBe(t('errors.generateNodeConfigFailed'))
      expect(connection().status).not.toBe('connected')
    }

    it.each<[string, () => Promise<unknown>]>([
      ['the home page opened again, whose refresh brings it', async () => {
        await leaveHome()
        await openSettings()
        settingsPage!.unmount()
        settingsPage = undefined
        await returnHome()
      }],
      ['the region chosen again', () => chooseRegion('US')],
      ['a pick', () => pick(BEST_NODE)],
    ])('is no longer said once it comes by %s, and the next Connect connects there', async (_, bring) => {
      await pressedWithoutConfiguration()
      usConfiguration()
      await bring()
      await world.advance(500)
      expect(line()).toBe('')
      expect(regionReload.error).toBe('')

      expect(connection().status).not.toBe('connected')
      await press()
      expectConnectedInUsWithNothingSaid()
    })

    it('is still said while it cannot be had, also after the page was left and opened again', async () => {
      await pressedWithoutConfiguration()
      await leaveHome()
      await returnHome()
      expect(line()).toBe(t('errors.generateNodeConfigFailed'))

      // Another region's configuration comes: the claim was about the one chosen then.
      await chooseRegion('DE')
      await world.advance(500)
      expect(line()).toBe('')
      await chooseRegion('US')
      await world.advance(500)
      expect(line()).toBe('')
    })
  })

  it("says every entry failed until the next probe gets through, also after the page was left and opened again", async () => {
    useFakeTimers()
    await openHome({ settings: { autoConnect: true } })
    world.tunnel.probeOk = false
    await world.advance(150_000)
    expect(line()).toBe(t('errors.allEntriesFailed'))

    await leaveHome()
    world.tunnel.probeOk = true
    await returnHome()
    await world.advance(60_000)
    expect(connection().status).toBe('connected')
    expect(line()).toBe('')
  })
})

describe('the region row', () => {
  it.each<[string, () => void]>([
    ['its configuration could not be had', usFails],
    ['the old core would not stop', () => world.tunnel.fail('stop_vpn', 'stop refused', 'before')],
  ])('says nothing to the next account after one whose %s logs out', async (_, fault) => {
    await openHome({ settings: { autoConnect: true } })
    usConfiguration()
    fault()
    await chooseRegion('US')
    expect(regionReload.error).not.toBe('')
    await leaveHome()
    await useUserStore().logout()
    await world.advance(500)
    expect(regionReload.error).toBe('')
  })

  it('no longer says the old core would not stop once the settling runs a core built for the region', async () => {
    await openHome({ settings: { autoConnect: true } })
    usConfiguration()
    world.tunnel.failOnce('stop_vpn', 'stop refused', 'before')
    await chooseRegion('US')
    await world.advance(500)
    expectConnectedInUsWithNothingSaid()
  })

  it('no longer says the new core would not start once a connect runs one built for the region', async () => {
    await openHome()
    usConfiguration()
    world.tunnel.fail('start_xray', 'boom')
    await chooseRegion('US')
    expect(regionReload.error).toBe('boom')
    expect(world.tunnel.coreRunning).toBe(false)

    world.tunnel.heal('start_xray')
    await press()
    expectConnectedInUsWithNothingSaid()
  })

  it('counts a configuration another fetch brought while the reload was waiting for its own', async () => {
    await openHome({ settings: { autoConnect: true } })
    let release!: () => void
    const held = new Promise<void>((resolve) => (release = resolve))
    let first = true
    usAnswers(() => {
      const answer = ok(configData({ nodes: [usNode(11), usNode(12)] }))
      if (!first) return answer
      first = false
      return { ...answer, after: held }
    })
    const reload = chooseRegion('US')
    await world.advance(0)
    await fetchClientConfig(t('errors.unknown'))
    release()
    await reload
    await world.advance(500)
    expectConnectedInUsWithNothingSaid()
  })
})

describe('the settings fields', () => {
  it.each<[string, string, () => Promise<void>, () => Promise<void>]>([
    [
      'the local port',
      'local-port-error',
      async () => {
        await settingsPage!.get('[data-testid=local-port-input]').setValue('20808')
        await settingsPage!.get('[data-testid=local-port-input]').trigger('change')
      },
      async () => {
        await settingsPage!.get('[data-testid=lan-switch]').trigger('click')
      },
    ],
    [
      'LAN sharing',
      'lan-apply-error',
      async () => {
        await settingsPage!.get('[data-testid=lan-switch]').trigger('click')
      },
      async () => {
        await settingsPage!.get('[data-testid=local-port-input]').setValue('20808')
        await settingsPage!.get('[data-testid=local-port-input]').trigger('change')
      },
    ],
  ])('%s: a change the core could not take up is no longer said once a running core carries it', async (_, error, change, other) => {
    await openHome({ settings: { autoConnect: true } })
    await leaveHome()
    await openSettings()
    world.tunnel.fail('stop_xray', 'stop refused', 'before')
    await change()
    await world.advance(500)
    expect(text(error)).toBe('stop refused')
    expect(connection().status).toBe('connected')

    world.tunnel.heal('stop_xray')
    await other()
    await world.advance(500)
    expect(world.tunnel.core!.localPort).toBe(20_808)
    expect(useSettingsStore().settings.lanShare.enabled).toBe(true)
    expect(connection().status).toBe('connected')
    expect(text(error)).toBe('')
  })
})
