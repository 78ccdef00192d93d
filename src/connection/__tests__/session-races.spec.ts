/**
 * Races between what the user does and what the system does, over the fake host. fast-check
 * generates a sequence of user and system actions and a scheduler that answers the host's
 * commands in any order; once everything has settled and the user is back on the home page, the
 * session must say what the machine has.
 *
 * On failure fast-check prints the seed and the shrunken sequence; replay it with
 * `{ seed, path }` in the options of `test.prop`.
 */
import { fc, test } from '@fast-check/vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, vi } from 'vitest'
import { i18n, t, te } from '@/i18n'
import { AUTO_SELECT_NODE, type NodeRecord } from '@/nodes/catalogue'
import HomePage from '@/pages/HomePage.vue'
import { useConnectionStore } from '@/stores/connection'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { setTransport } from '@/bridge/transport'
import { configData, relayServer } from '@/test-support/client-config'
import { ok } from '@/test-support/fake-service'
import { createWorld, destroyWorld, useFakeTimers, type World } from '@/test-support/home-world'
import {
  applyLanShareChange,
  changeLocalPort,
  disconnectForUpdate,
  reloadForRegionChange,
  resetRegionReload,
  setKillSwitch,
  switchToNode,
} from '../session'

const FAILING = [
  'set_proxy',
  'clear_proxy',
  'start_xray',
  'stop_xray',
  'start_vpn',
  'stop_vpn',
  'restart_xray_process',
  'enable_kill_switch',
  'disable_kill_switch',
] as const

type Action =
  | { kind: 'press' }
  | { kind: 'tray' }
  | { kind: 'pick'; node: 1 | 2 | 'auto' }
  | { kind: 'mode'; mode: 'global' | 'videoOnly' }
  | { kind: 'port' }
  | { kind: 'region'; code: 'JP' | 'US' }
  | { kind: 'killSwitch' }
  | { kind: 'leave' }
  | { kind: 'return' }
  | { kind: 'coreDies' }
  | { kind: 'fails'; command: (typeof FAILING)[number] }
  | { kind: 'time'; ms: number }
  | { kind: 'relayChange' }
  | { kind: 'lanShare' }
  | { kind: 'updateDisconnect' }

/** An action, then how many of the host's pending answers the scheduler lets through before the next. */
type Step = { action: Action; answers: number }

const action: fc.Arbitrary<Action> = fc.oneof(
  { weight: 4, arbitrary: fc.constant({ kind: 'press' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'tray' as const }) },
  { weight: 3, arbitrary: fc.record({ kind: fc.constant('pick' as const), node: fc.constantFrom(1 as const, 2 as const, 'auto' as const) }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('mode' as const), mode: fc.constantFrom('global' as const, 'videoOnly' as const) }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'port' as const }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('region' as const), code: fc.constantFrom('JP' as const, 'US' as const) }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'killSwitch' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'leave' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'return' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'coreDies' as const }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('fails' as const), command: fc.constantFrom(...FAILING) }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('time' as const), ms: fc.constantFrom(400, 15_000, 25_000, 60_000) }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'relayChange' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'lanShare' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'updateDisconnect' as const }) },
)

const steps = fc.array(fc.record({ action, answers: fc.nat({ max: 4 }) }), { minLength: 1, maxLength: 16 })

let world: World
let page: VueWrapper | undefined
let nextPort = 20_000

beforeEach(() => {
  for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
})

/** Ends a run: what it left under way never reaches the next run's host. */
function endRun(): void {
  destroyWorld(page)
  page = undefined
  setTransport({ invoke: () => new Promise<never>(() => {}), listen: () => new Promise<never>(() => {}) })
}

afterEach(() => setTransport(null))

/** Every command of the host waits for the scheduler, which decides the order of their answers. */
function answerInAnyOrder(scheduler: fc.Scheduler): void {
  const invoke = world.host.invoke.bind(world.host)
  world.host.invoke = <T,>(cmd: string, args: Record<string, unknown> = {}) =>
    scheduler.schedule(Promise.resolve(), cmd).then(() => invoke<T>(cmd, args))
}

const connection = () => useConnectionStore()
const shownState = () => document.querySelector<HTMLElement>('[data-testid=connection-status]')?.dataset.state
const errorShown = () => (document.querySelector('[data-testid=error-line]')?.textContent ?? '').trim() !== ''

function nodeRecord(id: 1 | 2 | 'auto'): NodeRecord {
  if (id === 'auto') return { ...AUTO_SELECT_NODE, tags: [], name: t('nodes.bestNode') } as NodeRecord
  return useServersStore().nodes.find((node) => node.id === id) ?? ({ id } as NodeRecord)
}

/** Opens the home page; what it does when it opens runs on. */
function mountHome(): void {
  page ??= mount(HomePage, { global: { plugins: [world.pinia, i18n] }, attachTo: document.body })
}

function leaveHome(): void {
  page?.unmount()
  page = undefined
}

/** Starts `action` as a user or the system would, without waiting for it to end. */
function start(act: Action): void {
  switch (act.kind) {
    case 'press': {
      const button = page?.find('[data-testid=connect-button]')
      if (button?.exists() && button.attributes('disabled') === undefined) void button.trigger('click')
      return
    }
    case 'tray':
      if (page) world.host.emit('tray://toggle-connection', null)
      return
    case 'pick':
      if (page) void switchToNode(nodeRecord(act.node))
      return
    case 'mode':
      if (page) void page.find(`[data-mode=${act.mode}]`).trigger('click')
      return
    case 'port':
      void changeLocalPort(nextPort++, t)
      return
    case 'region':
      useSettingsStore().setCountryCode(act.code)
      void reloadForRegionChange(t, te)
      return
    case 'killSwitch':
      void setKillSwitch(!useSettingsStore().settings.killSwitch)
      return
    case 'leave':
      leaveHome()
      return
    case 'return':
      mountHome()
      return
    case 'coreDies':
      world.tunnel.crash()
      return
    case 'fails':
      world.tunnel.failOnce(act.command, `${act.command} refused`)
      return
    case 'time':
      vi.advanceTimersByTime(act.ms)
      return
    case 'lanShare':
      void applyLanShareChange({ enabled: !useSettingsStore().settings.lanShare.enabled })
      return
    case 'updateDisconnect':
      // The forced-update dialog's disconnect, offered while connected.
      if (connection().isConnected) void disconnectForUpdate()
      return
    case 'relayChange': {
      // The next heartbeat moves the session from relay 7 to relay 11.
      let sent = false
      world.heartbeatAnswer = () => {
        const delta = sent ? {} : { relay_delta: { add: [relayServer(11)], remove: [7] } }
        sent = true
        return ok(delta)
      }
      return
    }
  }
}

/** Lets every answer through, in the scheduler's order, until nothing runs or waits. */
async function settle(scheduler: fc.Scheduler): Promise<void> {
  for (let round = 0; round < 500; round++) {
    await flushPromises()
    if (scheduler.count() > 0) {
      await scheduler.waitOne()
      continue
    }
    await vi.advanceTimersByTimeAsync(450)
    await flushPromises()
    if (scheduler.count() === 0 && !connection().operationsBusy()) return
  }
  throw new Error('the session never settled')
}

/**
 * What the session says, held against what the machine has. `unseen` allows a core that died
 * while only proxy-ready: nothing watches it until the home page opens again.
 */
function expectSettled(unseen = false): void {
  const store = connection()
  const { tunnel } = world
  const settings = useSettingsStore().settings
  const proxyOnCore =
    tunnel.coreRunning && tunnel.proxy.enable && tunnel.proxy.host === '127.0.0.1' && tunnel.proxy.port === tunnel.core!.localPort

  expect(['connected', 'disconnected', 'error']).toContain(store.status)
  expect(store.isSwitching).toBe(false)
  expect(store.xrayStatus).not.toBe('starting')
  expect(['connecting', 'disconnecting', 'starting']).not.toContain(shownState())

  // What the store believes is what runs.
  const diedUnseen = unseen && store.facts.core && !tunnel.coreRunning && !store.isConnected
  expect(store.facts).toEqual({
    core: diedUnseen || tunnel.coreRunning,
    corePort: diedUnseen ? store.facts.corePort : tunnel.coreRunning ? tunnel.core!.localPort : null,
    proxy: tunnel.proxy.enable,
    killSwitch: tunnel.killSwitch !== null,
  })
  if (store.isConnected) expect(proxyOnCore).toBe(true)
  if (store.isXrayRunning && !diedUnseen) expect(tunnel.coreRunning).toBe(true)
  if (shownState() === 'connected') expect(store.isConnected).toBe(true)
  if (shownState() === 'proxyReady') expect((diedUnseen || tunnel.coreRunning) && !tunnel.proxy.enable).toBe(true)
  if (store.status === 'disconnected') expect(tunnel.proxy.enable).toBe(false)
  // The system proxy points at a port nobody listens on only when taking it back failed, and the
  // page says so.
  if (tunnel.proxy.enable && !tunnel.coreRunning) expect(store.status === 'error' && errorShown()).toBe(true)
  // The kill switch holds the machine only for a connection that wants it, or with a reason shown.
  if (tunnel.killSwitch !== null) expect((store.isConnected && settings.killSwitch) || errorShown()).toBe(true)
}

/** A connected core's traffic since it (re)started is reported once, by the next beats. */
async function expectTrafficReported(scheduler: fc.Scheduler): Promise<void> {
  if (!connection().isConnected || !world.tunnel.coreRunning) return
  // Whatever came before is taken by this beat; the next one carries only what follows.
  await vi.advanceTimersByTimeAsync(60_000)
  await settle(scheduler)
  if (!connection().isConnected) return
  const before = world.heartbeats().length
  world.tunnel.counters = { upload: world.tunnel.counters.upload + 700, download: world.tunnel.counters.download + 900 }
  await vi.advanceTimersByTimeAsync(60_000)
  await settle(scheduler)
  const beats = world.heartbeats().slice(before)
  expect(beats.length).toBeGreaterThan(0)
  expect(beats.at(-1)).toMatchObject({ upload: 700, download: 900 })
}

describe('overlapping actions', () => {
  test.prop([fc.scheduler(), steps, fc.boolean(), fc.boolean(), fc.boolean()], { numRuns: 80 })(
    'always settle to what the machine has',
    async (scheduler, sequence: Step[], autoConnect, killSwitch, relays) => {
      useFakeTimers()
      resetRegionReload()
      world = await createWorld({
        settings: { autoConnect, killSwitch },
        config: configData(relays ? { cn_relay_servers: [relayServer(7), relayServer(9)] } : {}),
      })
      world.heartbeatAnswer = () => ok({ traffic_used: 0, traffic_limit: 0 })
      answerInAnyOrder(scheduler)
      try {
        mountHome()
        await settle(scheduler)

        for (const { action: act, answers } of sequence) {
          start(act)
          await flushPromises()
          for (let i = 0; i < answers && scheduler.count() > 0; i++) {
            await scheduler.waitOne()
            await flushPromises()
          }
        }

        // Once the faults are over, the page the user stayed on says what is, a heartbeat later.
        for (const command of FAILING) world.tunnel.heal(command)
        await settle(scheduler)
        if (page) {
          await vi.advanceTimersByTimeAsync(60_000)
          await settle(scheduler)
          expectSettled(true)
        }

        // Back on the home page, which looks at the host afresh, and a heartbeat later.
        leaveHome()
        mountHome()
        await settle(scheduler)
        await vi.advanceTimersByTimeAsync(60_000)
        await settle(scheduler)

        expectSettled()
        await expectTrafficReported(scheduler)
      } finally {
        endRun()
      }
    },
    120_000,
  )
})
