/**
 * Races between what the user does and what the system does, over the fake host. fast-check
 * generates a sequence of user and system actions and a scheduler that answers the host's
 * commands in any order; once everything has settled and the user is back on the home page, the
 * session must say what the machine has.
 *
 * On failure fast-check prints the seed and the shrunken sequence; replay it with
 * `RACE_SEED=<seed> RACE_PATH=<path>` in the environment. `RACE_RUNS` runs more cases,
 * `RACE_STEPS` longer sequences.
 */
import { fc, test } from '@fast-check/vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { effectScope } from 'vue'
import { afterEach, beforeEach, describe, expect, vi } from 'vitest'
import { i18n, t, te } from '@/i18n'
import { AUTO_SELECT_NODE, type NodeRecord } from '@/nodes/catalogue'
import HomePage from '@/pages/HomePage.vue'
import { useUpdateDialog } from '@/composables/useUpdateDialog'
import { useConnectionStore } from '@/stores/connection'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { setTransport } from '@/bridge/transport'
import { configData, relayServer } from '@/test-support/client-config'
import { ok } from '@/test-support/fake-service'
import type { FailurePoint } from '@/test-support/fake-tunnel'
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
  'apply_relay_delta',
  'is_vpn_running',
] as const

type Action =
  | { kind: 'press' }
  | { kind: 'tray' }
  | { kind: 'pick'; node: 1 | 2 | 'auto' }
  | { kind: 'mode'; mode: 'global' | 'videoOnly' }
  | { kind: 'port' }
  | { kind: 'takenPort' }
  | { kind: 'region'; code: 'JP' | 'US' }
  | { kind: 'killSwitch' }
  | { kind: 'leave' }
  | { kind: 'return' }
  | { kind: 'coreDies' }
  | { kind: 'coreExitsAtStart' }
  | { kind: 'fails'; command: (typeof FAILING)[number]; point: FailurePoint }
  | { kind: 'time'; ms: number }
  | { kind: 'traffic' }
  | { kind: 'relayChange' }
  | { kind: 'probeFails' }
  | { kind: 'foreignProxy'; enable: boolean }
  | { kind: 'localProxyProgram' }
  | { kind: 'lanShare' }
  | { kind: 'updateDisconnect' }
  | { kind: 'forcedDisconnect' }
  | { kind: 'forcedUpdate' }
  | { kind: 'installFails' }
  | { kind: 'logout' }

/** An action, then how many of the host's pending answers the scheduler lets through before the next. */
type Step = { action: Action; answers: number }

const action: fc.Arbitrary<Action> = fc.oneof(
  { weight: 4, arbitrary: fc.constant({ kind: 'press' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'tray' as const }) },
  { weight: 3, arbitrary: fc.record({ kind: fc.constant('pick' as const), node: fc.constantFrom(1 as const, 2 as const, 'auto' as const) }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('mode' as const), mode: fc.constantFrom('global' as const, 'videoOnly' as const) }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'port' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'takenPort' as const }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('region' as const), code: fc.constantFrom('JP' as const, 'US' as const) }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'killSwitch' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'leave' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'return' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'coreDies' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'coreExitsAtStart' as const }) },
  {
    weight: 3,
    arbitrary: fc.record({
      kind: fc.constant('fails' as const),
      command: fc.constantFrom(...FAILING),
      point: fc.constantFrom<FailurePoint>('after', 'before', 'spawn'),
    }),
  },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('time' as const), ms: fc.constantFrom(400, 15_000, 25_000, 60_000) }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'traffic' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'relayChange' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'probeFails' as const }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('foreignProxy' as const), enable: fc.boolean() }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'localProxyProgram' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'lanShare' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'updateDisconnect' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'forcedDisconnect' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'forcedUpdate' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'installFails' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'logout' as const }) },
)

const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {}

/** `RACE_TRACE=1` with a replay prints each action and each of the host's answers. */
const trace = env.RACE_TRACE
  ? (...parts: unknown[]) => (globalThis as { process?: { stderr: { write(text: string): void } } }).process?.stderr.write(`${parts.map((part) => (typeof part === 'string' ? part : JSON.stringify(part))).join(' ')}\n`)
  : () => {}

const steps = fc.array(fc.record({ action, answers: fc.nat({ max: 4 }) }), {
  minLength: 1,
  maxLength: Number(env.RACE_STEPS ?? 16),
})

/** How the machine is set up for a run. */
const machine = fc.record({
  autoConnect: fc.boolean(),
  killSwitch: fc.boolean(),
  relays: fc.boolean(),
  // An ordinary install: pfctl refuses every change.
  unprivileged: fc.boolean(),
})

let world: World
let page: VueWrapper | undefined
let nextPort = 20_000
/** What the user last asked of the connection: "off" after a disconnect, until a connect or tray toggle. */
let intent: 'off' | null = null
let loggedOut = false
/**
 * A connection the user kept: seen up, and since then not ended by the user, the service, an
 * update or a failed step of the core or the system proxy. Settings changes and picks keep it.
 */
let kept = false
/** Something ended the connection: it counts as kept again only once it was down with nothing under way. */
let ending = false
/** Another local proxy program set the system proxy: only the user may have it taken off... */
let foreignProxyGuarded = false
/** ...which nothing else did. */
let foreignProxyCleared = false

/** The commands whose failure ends a connection (a kill switch's or a relay change's does not). */
const ENDING_FAILURES = new Set(['set_proxy', 'clear_proxy', 'start_xray', 'stop_xray', 'start_vpn', 'stop_vpn', 'restart_xray_process'])

function connectionEnds(): void {
  kept = false
  ending = true
}

/** Follows the connection the user has, after each of the host's answers. */
function observeConnection(): void {
  const store = connection()
  if (ending) {
    if (!store.isConnected && !store.operationsBusy()) ending = false
    return
  }
  if (store.isConnected) kept = true
}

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
    scheduler
      .schedule(Promise.resolve(), cmd)
      .then(() => {
        // The install's exit clean-up takes everything down, whatever comes of the install.
        if (cmd === 'install_app_update') connectionEnds()
        const clears = cmd === 'clear_proxy' || cmd === 'stop_vpn'
        if (clears && foreignProxyGuarded && world.tunnel.proxyForeign && world.tunnel.proxy.enable) foreignProxyCleared = true
        return invoke<T>(cmd, args)
      })
      .then(
        (answer) => {
          if (cmd !== 'write_log') trace('  host', cmd, args, '->', answer ?? null)
          return answer
        },
        (error: unknown) => {
          trace('  host', cmd, args, '-> refused', error)
          if (ENDING_FAILURES.has(cmd)) connectionEnds()
          throw error
        },
      )
}

const connection = () => useConnectionStore()
const shownState = () => document.querySelector<HTMLElement>('[data-testid=connection-status]')?.dataset.state
const errorShown = () => (document.querySelector('[data-testid=error-line]')?.textContent ?? '').trim() !== ''
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '::1', '[::1]'])

function nodeRecord(id: 1 | 2 | 'auto'): NodeRecord {
  if (id === 'auto') return { ...AUTO_SELECT_NODE, tags: [], name: t('nodes.bestNode') } as NodeRecord
  return useServersStore().nodes.find((node) => node.id === id) ?? ({ id } as NodeRecord)
}

/** Opens the home page; what it does when it opens runs on. */
function mountHome(): void {
  if (loggedOut) return
  page ??= mount(HomePage, { global: { plugins: [world.pinia, i18n] }, attachTo: document.body })
}

function leaveHome(): void {
  page?.unmount()
  page = undefined
}

const FORCED_POLICY = {
  status: 'force_update',
  current_version: '1.0.13',
  latest_version: '1.0.20',
  min_version: '1.0.20',
  update_url: 'https://quorvane.test/download',
  changelog: '',
  force_message: '',
}

/** The update dialog's install, whose package the host cannot put in place after its exit clean-up. */
function installThatFails(): void {
  world.tunnel.failUpdateInstall(world.host, '安装更新失败: 不在应用程序包中')
  const scope = effectScope()
  const dialog = scope.run(() => useUpdateDialog())!
  void dialog.install().finally(() => scope.stop())
}

/** Starts `action` as a user or the system would, without waiting for it to end. */
function start(act: Action): void {
  trace('action', act, 'status', connection().status, 'facts', connection().facts)
  // Signed out, the settings and the home page are out of reach.
  const settingsReachable = !loggedOut
  switch (act.kind) {
    case 'press': {
      const button = page?.find('[data-testid=connect-button]')
      if (!button?.exists() || button.attributes('disabled') !== undefined) return
      // A disconnect the host will refuse leaves the tunnel up: what the user asked cannot be done.
      intent = connection().isConnected && !world.tunnel.failing('clear_proxy') ? 'off' : null
      connectionEnds()
      foreignProxyGuarded = false
      void button.trigger('click')
      return
    }
    case 'tray':
      if (!page) return
      intent = null
      connectionEnds()
      foreignProxyGuarded = false
      world.host.emit('tray://toggle-connection', null)
      return
    case 'pick':
      if (page) void switchToNode(nodeRecord(act.node))
      return
    case 'mode':
      if (page) void page.find(`[data-mode=${act.mode}]`).trigger('click')
      return
    case 'port':
      if (settingsReachable) void changeLocalPort(nextPort++, t)
      return
    case 'takenPort': {
      // Another program takes the port the settings name, unless our own core listens there.
      const port = useSettingsStore().settings.localPort
      if (world.tunnel.core?.localPort !== port || !world.tunnel.coreRunning) world.tunnel.takenPorts.add(port)
      return
    }
    case 'region':
      if (!settingsReachable) return
      useSettingsStore().setCountryCode(act.code)
      void reloadForRegionChange(t, te)
      return
    case 'killSwitch':
      if (settingsReachable) void setKillSwitch(!useSettingsStore().settings.killSwitch)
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
    case 'coreExitsAtStart':
      world.tunnel.exitAtNextStart = true
      return
    case 'fails':
      world.tunnel.failOnce(act.command, `${act.command} refused`, act.point)
      if (act.command === 'clear_proxy') intent = null
      return
    case 'time':
      vi.advanceTimersByTime(act.ms)
      return
    case 'traffic':
      world.tunnel.counters = { upload: world.tunnel.counters.upload + 100, download: world.tunnel.counters.download + 300 }
      return
    case 'lanShare':
      if (settingsReachable) void applyLanShareChange({ enabled: !useSettingsStore().settings.lanShare.enabled })
      return
    case 'updateDisconnect':
      // The forced-update dialog's disconnect, offered while connected.
      if (!connection().isConnected) return
      intent = world.tunnel.failing('clear_proxy') ? null : 'off'
      connectionEnds()
      foreignProxyGuarded = false
      void disconnectForUpdate()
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
    case 'probeFails':
      // The tunnel stops carrying traffic until the end of the run: the probe fails over.
      world.tunnel.probeOk = false
      return
    case 'foreignProxy':
      // Another program points the system proxy elsewhere, or turns it off, while the watchdog looks.
      if (!connection().isConnected) return
      world.tunnel.setForeignProxy(act.enable ? { enable: true, host: '10.9.9.9', port: 3128 } : { ...world.tunnel.proxy, enable: false })
      return
    case 'localProxyProgram':
      // The user turns on another local proxy program while nothing of ours is connected, under way
      // or left set (a proxy of ours that would not clear is a failure the page already shows).
      if (connection().isConnected || connection().operationsBusy() || connection().facts.proxy) return
      world.tunnel.setForeignProxy({ enable: true, host: '127.0.0.1', port: 8888 })
      foreignProxyGuarded = true
      return
    case 'forcedDisconnect': {
      let sent = false
      world.heartbeatAnswer = () => {
        const answer = sent ? {} : { force_disconnect: true, disconnect_reason: 'traffic_exhausted' }
        if (!sent) {
          connectionEnds()
          foreignProxyGuarded = false
        }
        sent = true
        return ok(answer)
      }
      return
    }
    case 'forcedUpdate':
      world.host.answer('check_client_version', FORCED_POLICY)
      world.tunnel.updateRequired = true
      connectionEnds()
      return
    case 'installFails':
      if (loggedOut) return
      foreignProxyGuarded = false
      installThatFails()
      return
    case 'logout':
      intent = 'off'
      loggedOut = true
      foreignProxyGuarded = false
      // The router leaves the home page for the sign-in page.
      leaveHome()
      void useUserStore().logout()
      return
  }
}

/** Lets every answer through, in the scheduler's order, until nothing runs or waits. */
async function settle(scheduler: fc.Scheduler): Promise<void> {
  for (let round = 0; round < 500; round++) {
    await flushPromises()
    observeConnection()
    if (scheduler.count() > 0) {
      await scheduler.waitOne()
      continue
    }
    await vi.advanceTimersByTimeAsync(450)
    await flushPromises()
    observeConnection()
    if (scheduler.count() === 0 && !connection().operationsBusy()) return
  }
  throw new Error('the session never settled')
}

function lanInbounds(config: Record<string, unknown>): boolean {
  return ((config.inbounds ?? []) as { tag?: string }[]).some((inbound) => inbound.tag === 'socks-lan')
}

/**
 * What the session says, held against what the machine has. The one allowance: a core that died
 * after the front end last asked the host about it, which nothing has had a reason to look at yet.
 */
function expectSettled(): void {
  const store = connection()
  const { tunnel } = world
  const settings = useSettingsStore().settings
  trace('at rest', store.status, store.xrayStatus, store.facts, 'error', store.error, 'host', {
    core: tunnel.coreRunning ? tunnel.core!.localPort : null,
    proxy: tunnel.proxy,
    killSwitch: tunnel.killSwitch,
  })
  const unseen = tunnel.deathUnseen
  const ourProxy = tunnel.proxy.enable && LOOPBACK.has(tunnel.proxy.host) && !tunnel.proxyForeign
  const proxyOnCore = ourProxy && tunnel.core !== null && tunnel.proxy.port === tunnel.core.localPort
  const coreBelieved = tunnel.coreRunning || (unseen && store.facts.core)
  const unseenPort = unseen && store.facts.core ? store.facts.corePort : null

  // Nothing is left under way.
  expect(['connected', 'disconnected', 'error']).toContain(store.status)
  expect(store.isSwitching).toBe(false)
  expect(store.xrayStatus).not.toBe('starting')
  expect(['connecting', 'disconnecting', 'starting']).not.toContain(shownState())

  // What the store believes is what the host has.
  expect(store.facts).toEqual({
    core: coreBelieved,
    corePort: tunnel.coreRunning ? tunnel.core!.localPort : unseenPort,
    proxy: ourProxy,
    proxyPort: ourProxy ? tunnel.proxy.port : null,
    killSwitch: tunnel.killSwitch !== null,
  })
  // Another program's local proxy is left alone.
  expect(foreignProxyCleared).toBe(false)

  // Connected: the system proxy points at the port of a running core.
  if (store.isConnected) expect(proxyOnCore && (tunnel.coreRunning || unseen)).toBe(true)
  if (store.isConnected && settings.killSwitch) expect(tunnel.killSwitch !== null || errorShown()).toBe(true)
  if (store.status === 'error') expect(errorShown()).toBe(true)
  if (store.status === 'disconnected') expect(ourProxy).toBe(false)
  if (store.isXrayRunning) expect(coreBelieved).toBe(true)
  if (shownState() === 'connected') expect(store.isConnected).toBe(true)
  if (shownState() === 'proxyReady') expect(coreBelieved && !ourProxy).toBe(true)
  // The system proxy points where nothing of ours listens only when taking it back failed, and
  // the page says so.
  if (ourProxy && !(proxyOnCore && tunnel.coreRunning) && !unseen) expect(store.status === 'error' && errorShown()).toBe(true)
  // The kill switch holds the machine only for a connection that wants it, or with a reason shown.
  if (tunnel.killSwitch !== null) expect((store.isConnected && settings.killSwitch) || errorShown()).toBe(true)
  // The settings say what the core runs with.
  if (tunnel.coreRunning) {
    expect(tunnel.core!.localPort).toBe(settings.localPort)
    expect(lanInbounds(tunnel.core!.config)).toBe(settings.lanShare.enabled)
  }
}

/**
 * What the user kept on stays on: Connected on a running core with the system proxy on its port,
 * and the kill switch as its setting says or the page saying why not.
 */
function expectKeptOn(): void {
  if (!kept) return
  const { tunnel } = world
  const store = connection()
  const proxyOnCore = tunnel.proxy.enable && LOOPBACK.has(tunnel.proxy.host) && tunnel.proxy.port === tunnel.core?.localPort
  expect({ status: store.status, core: tunnel.coreRunning || tunnel.deathUnseen, proxyOnCore }).toEqual({
    status: 'connected',
    core: true,
    proxyOnCore: true,
  })
  if (useSettingsStore().settings.killSwitch) expect(tunnel.killSwitch !== null || errorShown()).toBe(true)
}

/** What the user turned off stays off: no system work brings the connection back. */
function expectIntentKept(autoConnect: boolean): void {
  if (intent === 'off' && !autoConnect) expect(connection().status).not.toBe('connected')
}

/** Signed out, nothing of ours is left on the machine. */
function expectTornDown(): void {
  const { tunnel } = world
  expect(tunnel.coreRunning).toBe(false)
  expect(tunnel.proxy.enable && LOOPBACK.has(tunnel.proxy.host) && !tunnel.proxyForeign).toBe(false)
  expect(tunnel.killSwitch).toBeNull()
  expect(connection().facts).toEqual({ core: false, corePort: null, proxy: false, proxyPort: null, killSwitch: false })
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
  const sum = (key: 'upload' | 'download') => beats.reduce((total, beat) => total + Number(beat[key]), 0)
  expect({ upload: sum('upload'), download: sum('download') }).toEqual({ upload: 700, download: 900 })
}

describe('overlapping actions', () => {
  const replay = env.RACE_SEED ? { seed: Number(env.RACE_SEED), path: env.RACE_PATH, endOnFailure: true } : {}
  test.prop([fc.scheduler(), steps, machine], { numRuns: Number(env.RACE_RUNS ?? 80), ...replay })(
    'always settle to what the machine has',
    async (scheduler, sequence: Step[], { autoConnect, killSwitch, relays, unprivileged }) => {
      useFakeTimers()
      resetRegionReload()
      intent = null
      loggedOut = false
      kept = false
      ending = false
      foreignProxyGuarded = false
      foreignProxyCleared = false
      world = await createWorld({
        settings: { autoConnect, killSwitch },
        config: configData(relays ? { cn_relay_servers: [relayServer(7), relayServer(9)] } : {}),
      })
      world.tunnel.unprivileged = unprivileged
      world.heartbeatAnswer = () => ok({ traffic_used: 0, traffic_limit: 0 })
      answerInAnyOrder(scheduler)
      try {
        mountHome()
        await settle(scheduler)

        for (const { action: act, answers } of sequence) {
          observeConnection()
          start(act)
          await flushPromises()
          observeConnection()
          for (let i = 0; i < answers && scheduler.count() > 0; i++) {
            await scheduler.waitOne()
            await flushPromises()
            observeConnection()
          }
        }

        // Once the faults are over, the page the user stayed on says what is, a heartbeat later.
        for (const command of FAILING) world.tunnel.heal(command)
        world.tunnel.probeOk = true
        await settle(scheduler)
        if (loggedOut) {
          expectTornDown()
          return
        }
        if (page) {
          await vi.advanceTimersByTimeAsync(60_000)
          await settle(scheduler)
          expectSettled()
          expectIntentKept(autoConnect)
          expectKeptOn()
        }

        // Back on the home page, which looks at the host afresh, and a heartbeat later.
        leaveHome()
        mountHome()
        await settle(scheduler)
        await vi.advanceTimersByTimeAsync(60_000)
        await settle(scheduler)

        expectSettled()
        expectIntentKept(autoConnect)
        expectKeptOn()
        await expectTrafficReported(scheduler)
      } finally {
        endRun()
      }
    },
    240_000,
  )
})
