import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { i18n, t } from '@/i18n'
import { useConnectionStore } from '@/stores/connection'
import { useServersStore } from '@/stores/servers'
import { configData, relayServer, serviceNode } from '@/test-support/client-config'
import { createWorld, destroyWorld, type World, type WorldOptions } from '@/test-support/home-world'
import NodeSelector from '../NodeSelector.vue'

let world: World
let home: VueWrapper | undefined
let sheet: VueWrapper | undefined

/** The home page (which brings the core up) and a node selector beside it. */
async function open(options: WorldOptions = {}): Promise<void> {
  world = await createWorld(options)
  home = await world.mountHome()
  sheet = mount(NodeSelector, { props: { visible: true }, global: { plugins: [world.pinia, i18n] }, attachTo: document.body })
  await world.advance(0)
}

const query = (selector: string) => document.querySelector<HTMLElement>(`[data-testid=node-selector] ${selector}`)
const items = () => [...document.querySelectorAll<HTMLElement>('[data-testid=node-item]')]

async function pick(id: number | 'auto'): Promise<void> {
  const button = id === 'auto' ? query('[data-testid=auto-node]') : query(`[data-node-id="${id}"]`)
  if (!button) throw new Error(`no entry for node ${id}`)
  button.click()
  await world.advance(500)
}

beforeEach(() => {
  for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
})

afterEach(() => {
  sheet?.unmount()
  destroyWorld(home)
  home = sheet = undefined
})

describe('picking a node', () => {
  it('in direct mode restarts the core on the node and sets the system proxy again while connected', async () => {
    await open({ settings: { autoConnect: true, killSwitch: true } })
    const mark = world.host.calls.length
    await pick(2)
    expect(world.host.calls.slice(mark).map((c) => c.cmd).filter((c) => /xray|proxy|relay/.test(c))).toEqual([
      'stop_xray',
      'start_xray',
      'set_proxy',
    ])
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.2')
    expect(world.tunnel.killSwitch).toEqual(['203.0.113.2'])
    expect(useConnectionStore()).toMatchObject({ status: 'connected', connectedNodeId: 2, activeNodeId: 2 })
    expect(sheet!.emitted('select')![0]![0]).toMatchObject({ id: 2 })
    expect(sheet!.emitted('update:visible')).toEqual([[false]])
  })

  it('while only proxy-ready restarts the core and leaves the system proxy alone', async () => {
    await open()
    await pick(2)
    expect(world.tunnel.proxyAddress()).toBe('203.0.113.2')
    expect(world.host.commands('set_proxy')).toEqual([])
    expect(useServersStore().selectedNodeId).toBe(2)
  })

  it('in relay mode while connected replaces the chains in the running core without a restart', async () => {
    await open({ settings: { autoConnect: true }, config: configData({ cn_relay_servers: [relayServer(7), relayServer(9)] }) })
    await pick(2)
    expect(world.tunnel.coreStarts).toHaveLength(1)
    expect(world.tunnel.relayDeltas).toHaveLength(1)
    const [delta] = world.tunnel.relayDeltas
    expect(delta!.remove).toEqual(['proxy-7', 'proxy-9'])
    expect(delta!.add.map((o) => [o.tag, (o.settings as { vnext: { address: string }[] }).vnext[0]!.address])).toEqual([
      ['proxy-7', '203.0.113.2'],
      ['proxy-9', '203.0.113.2'],
    ])
    expect(useConnectionStore()).toMatchObject({ status: 'connected', connectedNodeId: 2 })
    expect((useConnectionStore().session!.node as { id: number }).id).toBe(2)
  })

  it('falls back to a full restart when the core refuses the hot switch', async () => {
    await open({ settings: { autoConnect: true }, config: configData({ cn_relay_servers: [relayServer(7)] }) })
    world.tunnel.fail('apply_relay_delta', 'api rmo failed')
    await pick(2)
    expect(world.tunnel.coreStarts).toHaveLength(2)
    expect(world.tunnel.proxy.enable).toBe(true)
    expect(useConnectionStore().connectedNodeId).toBe(2)
  })

  it('only closes the sheet when the core already runs that very node, and keeps it as the pick', async () => {
    // The automatic choice started the core on a node; the user picks that same node.
    await open()
    const running = useConnectionStore().activeNodeId
    expect(running).not.toBeNull()
    expect(useServersStore().selectedNodeId).toBe('auto')
    const starts = world.tunnel.coreStarts.length
    await pick(running as number)
    expect(world.tunnel.coreStarts).toHaveLength(starts)
    expect(useServersStore().selectedNodeId).toBe(running)
    expect(sheet!.emitted('update:visible')).toEqual([[false]])
    expect(sheet!.emitted('select')).toBeUndefined()
  })

  it('an offline node fails without stopping the running core, and the sheet still closes', async () => {
    await open({ settings: { autoConnect: true } })
    await pick(3)
    expect(useConnectionStore().xrayStatus).toBe('error')
    expect(world.tunnel.coreRunning).toBe(true)
    expect(world.tunnel.proxy.enable).toBe(true)
    expect(sheet!.emitted('select')![0]![0]).toMatchObject({ id: 3 })
  })

  it('a plan without free choice asks to upgrade instead, and may pick only the automatic entry', async () => {
    await open({ config: configData({ membership: { node_selection_mode: 'auto_only', is_active: true } }) })
    expect(query('[data-testid=auto-only-hint]')).not.toBeNull()
    expect(document.querySelectorAll('[data-testid=locked]')).toHaveLength(3)
    expect(document.querySelectorAll('[data-testid=favorite]')).toHaveLength(0)
    const starts = world.tunnel.coreStarts.length
    await pick(2)
    expect(document.body.textContent).toContain(t('nodes.upgradeTitle'))
    expect(world.tunnel.coreStarts).toHaveLength(starts)
    const confirm = [...document.querySelectorAll<HTMLElement>('[role=dialog] button')].find(
      (b) => b.textContent!.trim() === t('nodes.upgradeConfirm'),
    )!
    confirm.click()
    await world.advance(0)
    expect(sheet!.emitted('upgrade-required')).toHaveLength(1)
    expect(sheet!.emitted('update:visible')).toBeUndefined()
  })
})

describe('the list', () => {
  it('groups nodes by continent, shows state, latency and favourites, and searches', async () => {
    await open({
      settings: { autoConnect: true },
      config: configData({
        nodes: [serviceNode(1), serviceNode(2, { country_name: 'Germany', country_code: 'DE', city: 'Frankfurt' }), serviceNode(3, { health_status: 'unhealthy' })],
      }),
    })
    useServersStore().updateNodeLatency(2, 180)
    useServersStore().updateNodeLatency(1, -1)
    await world.advance(0)
    const groups = [...document.querySelectorAll<HTMLElement>('[data-continent]')].map((g) => g.dataset.continent)
    expect(groups).toEqual(['AS', 'EU'])
    const text = (id: number) => query(`[data-node-id="${id}"]`)!.textContent!.replace(/\s+/g, ' ').trim()
    // Node 1 runs connected, measured as failed since; 2 is amber; 3 is offline.
    expect(text(1)).toContain(t('nodes.connected'))
    expect(text(1)).toContain('✕')
    expect(query('[data-node-id="2"] [data-tone]')!.dataset.tone).toBe('warning')
    expect(text(2)).toContain('180ms')
    expect(text(3)).toContain(t('nodes.offline'))

    const star = document.querySelectorAll<HTMLElement>('[data-testid=favorite]')[1]!
    star.click()
    await world.advance(0)
    expect(JSON.parse(localStorage.getItem('favoriteNodeIds')!)).toHaveLength(1)
    expect(world.tunnel.coreStarts).toHaveLength(1)

    const search = query('[data-testid=node-search]') as HTMLInputElement
    search.value = 'frank'
    search.dispatchEvent(new Event('input'))
    await world.advance(0)
    expect(items().map((i) => i.dataset.nodeId)).toEqual(['2'])
    search.value = 'atlantis'
    search.dispatchEvent(new Event('input'))
    await world.advance(0)
    expect(query('[data-testid=no-results]')!.textContent).toContain(t('nodes.noResultsHint'))
  })
})
