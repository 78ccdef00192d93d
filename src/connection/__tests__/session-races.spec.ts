/**
 * Races between what the user does and what the system does, over the fake host. fast-check
 * generates a sequence of user and system actions and a scheduler that answers the host's
 * commands, and the service's heartbeat answers, in any order; once everything has settled and
 * the user is back on the home page, the session must say what the machine has, what the user or
 * the service turned off must be off, what the user kept on must be on, and a running core must
 * run the settings the user made, unless the page says why not.
 *
 * And every text the home page's line keeps is true at rest: while the page says Connected on the
 * node the core runs with the configuration of the region chosen here, the line says no such
 * configuration is missing, and nothing of an action that has since succeeded.
 *
 * At the end the run prints in how many runs a connection was still kept, so "kept on" was really
 * checked, in how many the line was, and what ended the connection in the others.
 *
 * On failure fast-check prints the seed and the shrunken sequence; replay it with
 * `RACE_SEED=<seed> RACE_PATH=<path>` in the environment. `RACE_RUNS` runs more cases,
 * `RACE_STEPS` longer sequences.
 */
import { fc, test } from '@fast-check/vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { effectScope } from 'vue'
import { afterAll, afterEach, beforeEach, describe, expect, vi } from 'vitest'
import { i18n, t, te } from '@/i18n'
import { VIDEO_CDN_DOMAIN } from '@/constants/hosts'
import { membershipRequirement } from '@/display/home'
import { AUTO_SELECT_NODE, AUTO_SELECT_NODE_ID, mapNode, nodeLabel, type NodeRecord } from '@/nodes/catalogue'
import HomePage from '@/pages/HomePage.vue'
import { useUpdateDialog } from '@/composables/useUpdateDialog'
import { useConnectionStore } from '@/stores/connection'
import { useReleaseStore } from '@/stores/release'
import { configContextKey, useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { setTransport } from '@/bridge/transport'
import { configData, relayServer, serviceNode } from '@/test-support/client-config'
import { ok } from '@/test-support/fake-service'
import type { FailurePoint } from '@/test-support/fake-tunnel'
import { createWorld, destroyWorld, useFakeTimers, type World } from '@/test-support/home-world'
import type { ServiceAnswer, ServiceRequest } from '@/test-support/fake-service'
import {
  applyLanShareChange,
  changeLocalPort,
  disconnectForUpdate,
  homeLineTexts,
  regionReload,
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
  'get_system_proxy_info',
] as const

type Action =
  | { kind: 'press' }
  | { kind: 'tray' }
  | { kind: 'pick'; node: 'first' | 'second' | 'auto' }
  | { kind: 'mode'; mode: 'global' | 'videoOnly' }
  | { kind: 'streamBoost' }
  | { kind: 'port' }
  | { kind: 'takenPort'; which: 'local' | 'lan' }
  | { kind: 'region'; code: 'JP' | 'US' }
  | { kind: 'killSwitch' }
  | { kind: 'leave' }
  | { kind: 'return' }
  | { kind: 'coreDies' }
  | { kind: 'coreExitsAfterStart'; when: 'at once' | 'later' | 'every' }
  | { kind: 'fails'; command: (typeof FAILING)[number]; point: FailurePoint }
  | { kind: 'time'; ms: number }
  | { kind: 'traffic' }
  | { kind: 'relayChange' }
  | { kind: 'probeFails' }
  | { kind: 'foreignProxy'; enable: boolean }
  | { kind: 'localProxyProgram' }
  | { kind: 'lanShare' }
  | { kind: 'updateDisconnect' }
  | { kind: 'forcedDisconnect'; figures: boolean }
  | { kind: 'configFails'; how: 'error' | 'null'; once: boolean }
  | { kind: 'forcedUpdate' }
  | { kind: 'installFails' }
  | { kind: 'logout' }

/** An action, then how many of the host's pending answers the scheduler lets through before the next. */
type Step = { action: Action; answers: number }

const action: fc.Arbitrary<Action> = fc.oneof(
  { weight: 4, arbitrary: fc.constant({ kind: 'press' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'tray' as const }) },
  { weight: 3, arbitrary: fc.record({ kind: fc.constant('pick' as const), node: fc.constantFrom('first' as const, 'second' as const, 'auto' as const) }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('mode' as const), mode: fc.constantFrom('global' as const, 'videoOnly' as const) }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'streamBoost' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'port' as const }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('takenPort' as const), which: fc.constantFrom('local' as const, 'lan' as const) }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant('region' as const), code: fc.constantFrom('JP' as const, 'US' as const) }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'killSwitch' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'leave' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'return' as const }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'coreDies' as const }) },
  {
    weight: 1,
    arbitrary: fc.record({ kind: fc.constant('coreExitsAfterStart' as const), when: fc.constantFrom('at once' as const, 'later' as const, 'every' as const) }),
  },
  {
    weight: 3,
    arbitrary: fc.record({
      kind: fc.constant('fails' as const),
      command: fc.constantFrom(...FAILING),
      point: fc.constantFrom<FailurePoint>('after', 'before', 'spawn', 'partway'),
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
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('forcedDisconnect' as const), figures: fc.boolean() }) },
  {
    weight: 2,
    arbitrary: fc.record({ kind: fc.constant('configFails' as const), how: fc.constantFrom('error' as const, 'null' as const), once: fc.boolean() }),
  },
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
  // Mostly connected from the start, so that most runs have a connection for "kept on" to check.
  autoConnect: fc.oneof({ weight: 3, arbitrary: fc.constant(true) }, { weight: 1, arbitrary: fc.constant(false) }),
  killSwitch: fc.boolean(),
  relays: fc.boolean(),
  // An ordinary install: pfctl refuses every change.
  unprivileged: fc.boolean(),
  // Neither the user nor the service ends the connection (no disconnect, logout, forced disconnect
  // or update): whatever else happens, what the user kept on is checked at the end.
  keptOn: fc.boolean(),
})

type Machine = { autoConnect: boolean; keptOn: boolean }

/** What the user does (on a page, in the tray, or by opening the home page), as opposed to the system, the host or the service. */
const USER_ACTIONS = new Set<Action['kind']>([
  'press',
  'tray',
  'pick',
  'mode',
  'streamBoost',
  'port',
  'region',
  'killSwitch',
  'leave',
  'return',
  'lanShare',
  'updateDisconnect',
  'logout',
])

/** The actions by which the user or the service ends the connection. */
const ENDING = new Set<Action['kind']>(['updateDisconnect', 'forcedDisconnect', 'forcedUpdate', 'installFails', 'logout'])

/** Whether the action ends the connection now: a press or the tray's toggle while connected does. */
function ends(act: Action): boolean {
  return ENDING.has(act.kind) || ((act.kind === 'press' || act.kind === 'tray') && connection().isConnected)
}

let world: World
let page: VueWrapper | undefined
let nextPort = 20_000
/**
 * What the user (or the service) last asked of the connection: "off" after a disconnect, a forced
 * disconnect or a logout, until a connect, a home page that opens with auto-connect and no core
 * (so it connects), or a disconnect whose proxy step the host refused, once the page says so.
 */
let intent: 'off' | null = null
/** How many of the host's injected failures had fired when the intent last went "off". */
let firedAtOff = 0
let loggedOut = false
/**
 * A connection the user kept: seen up, and since then not ended by the user's disconnect, a
 * logout, the service, an update or install, or a failure the page shows. Settings changes, picks,
 * crashes and failures nobody is told of keep it.
 */
let kept = false
/** Something ended the connection: it counts as kept again only once it was down with nothing under way. */
let ending = false
/** Another local proxy program set the system proxy: only the user may have it taken off... */
let foreignProxyGuarded = false
/** ...which nothing else did. */
let foreignProxyCleared = false
/** The service ended the session for used-up traffic: its notice is due on the home page, wherever the user was meanwhile. */
let exhaustedNoticeDue = false
/** What the service's configuration requests answer besides the configuration: a failure, or no data. */
let configFault: { how: 'error' | 'null'; once: boolean } | null = null
/** A heartbeat answer, and what follows once it reaches the page. */
type Said = ServiceAnswer & { heard?: () => void }
/** What the heartbeat's next answers carry; each answer waits for the scheduler. */
let serviceSays: (request: ServiceRequest) => Said = () => ok({ traffic_used: 0, traffic_limit: 0 })
/** The texts the settings page shows under the port field and the LAN switch. */
const settingsErrors = { port: '', lan: '' }
/**
 * The moments of a run, counted at each look at the page: each text on the home page's line with
 * the moment it was said (again: a text that goes and comes back, or that a new failure says anew,
 * counts from then), and the failure record last seen, so a new one is noticed.
 */
let moment = 0
const said = new Map<string, number>()
let failureSeen: unknown = null
let regionErrorSeen = ''
/** The user's actions started so far, and the moment the last one started. */
let userActions = 0
let lastUserAction = 0
/**
 * The last moment the line had to start afresh: a press that cleared it, or a pick that ran to its
 * end without a failure, with no other action of the user's meanwhile.
 */
let clearedAt = -1
/** The texts a settings change gave back when its restart failed, and when one last worked undisturbed. */
const restartTexts = new Set<string>()
let restartWorkedAt = -1
/**
 * The host's last word on the kill switch was a lift it refused: which rules are left, it cannot
 * say (its flag is off either way), so the page may say they hold until a lift or a load works.
 */
let liftRefused = false
/** Runs whose line was held against what stands, with a text on it, and after an action that cleared it. */
const lineTally = { checked: 0, withText: 0, afterClearing: 0 }
/** What the line check found in this run, for the tally. */
let lineChecked: { withText: boolean; afterClearing: boolean } | null = null
/** Runs, those that ended with a connection still kept (the runs "kept on" really checked), and why the others did not. */
const tally = {
  runs: 0,
  keptAtEnd: 0,
  keptThroughRegionFailure: 0,
  /** Runs whose last check found the page Connected, so the node it names was held against the core's. */
  namedAtEnd: 0,
  /** ...on a US node, and among them after a fetch for a region had failed. */
  namedInUs: 0,
  namedAfterRegionFailure: 0,
  /** Runs whose last check held the node the core runs against the node chosen (no failure said since the user's last action). */
  chosenAtEnd: 0,
  endedBy: {} as Record<string, number>,
}
/** The node chosen was held against the core's at the last check of this run. */
let chosenChecked = false

/** What last ended a connection that was kept, for the tally. */
let endedBy = 'never connected'

function connectionEnds(why: string): void {
  if (kept) endedBy = why
  kept = false
  ending = true
}

/** A failure of the kill switch is said without ending the connection. */
function killSwitchText(text: string): boolean {
  return (
    text.startsWith(t('errors.ksActivateFailed')) || text.startsWith(t('errors.ksDeactivateFailed')) || text === t('errors.ksNoAllowIp')
  )
}

/** The update dialog says its disconnect failed: a proxy the host would not take off leaves it on. */
function updateDialogSays(): void {
  const fired = world.tunnel.fired.slice(firedAtOff)
  if (intent === 'off' && (fired.includes('clear_proxy') || fired.includes('stop_vpn'))) intent = null
}

/** The user (or the service) turned the connection off. */
function turnedOff(): void {
  intent = 'off'
  firedAtOff = world.tunnel.fired.length
}

/**
 * A failure the home page shows ends what the user kept; one of a disconnect's proxy step that the
 * host refused also ends the user's "off", which could not be done. A region whose configuration
 * cannot be had ends nothing: the connection stays as it was.
 */
function noticeFailures(): void {
  moment += 1
  const texts = homeLineTexts()
  for (const text of [...said.keys()]) if (!texts.includes(text)) said.delete(text)
  // A failure said anew with the same words is a new one.
  const failure = connection().failure
  const again = failure !== failureSeen && failure !== null ? failure.text : null
  failureSeen = failure
  for (const text of texts) {
    if (said.has(text) && text !== again) continue
    said.set(text, moment)
    // A configuration that cannot be had ends only a connection that was already down for it.
    const keeps = killSwitchText(text) || (configurationMissingSaid(text) && connection().isConnected)
    if (keeps) continue
    connectionEnds('failure shown')
    const fired = world.tunnel.fired.slice(firedAtOff)
    if (intent === 'off' && (fired.includes('clear_proxy') || fired.includes('stop_vpn'))) intent = null
  }
  if (regionReload.error !== regionErrorSeen && regionReload.error !== '') {
    if (configFaultsFired > 0 && configFailureTexts().includes(regionReload.error)) configFailuresShown += 1
    else connectionEnds('failure shown')
  }
  regionErrorSeen = regionReload.error
}

/** An action of the user's starts now. */
function userActs(): void {
  userActions += 1
  lastUserAction = moment
}

/**
 * The user's pick of `node` came to its end: one that ran to its end without a failure (the core
 * runs it, nothing new said, no other action of the user's meanwhile) ends what the line said.
 */
function pickEnded(node: NodeRecord, result: string, startedAt: number, actionsAtStart: number): void {
  observeConnection()
  const store = connection()
  const ranToItsEnd =
    (result === 'selected' || result === 'unchanged') &&
    userActions === actionsAtStart &&
    ![...said.values()].some((at) => at > startedAt) &&
    useServersStore().configContext === configContextKey() &&
    store.facts.core &&
    store.xrayStatus === 'running' &&
    useServersStore().selectedNodeId === node.id
  if (ranToItsEnd) clearedAt = moment
}

/**
 * A settings change came to its end: its restart failed with the text it gave back, or worked with
 * no other action of the user's meanwhile, which ends what a failed restart said.
 */
function settingsChangeEnded(error: string, refused: boolean, actionsAtStart: number): void {
  observeConnection()
  if (error !== '' && !refused) restartTexts.add(error)
  else if (error === '' && userActions === actionsAtStart) restartWorkedAt = moment
}

/** What the region row says when the region's configuration cannot be had: the service's failure, or no configuration. */
const configFailureTexts = () => [t('apiErrors.HTTP_ERROR'), t('errors.generateNodeConfigFailed')]

/** The home page says that the region's configuration could not be had (a pick or a setting asked for it again). */
const configurationMissingSaid = (text: string) => configFaultsFired > 0 && text === regionReload.error && configFailureTexts().includes(text)

/** Configuration requests answered with a fault, and region errors that said so, in this run. */
let configFaultsFired = 0
let configFailuresShown = 0

/** The settings page says why a change was not taken up; a refused entry changed nothing. */
function settingsFailure(field: 'port' | 'lan', text: string, refused: boolean, actionsAtStart: number): void {
  settingsErrors[field] = text
  if (text !== '' && !refused) connectionEnds('failure shown')
  settingsChangeEnded(text, refused, actionsAtStart)
}

/** Follows the connection the user has, after each of the host's answers. */
function observeConnection(): void {
  noticeFailures()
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

afterAll(() => {
  ;(globalThis as { process?: { stderr: { write(text: string): void } } }).process?.stderr.write(
    `races: "kept on" checked at the end of ${tally.keptAtEnd} of ${tally.runs} runs (${tally.keptThroughRegionFailure} of them after a region whose configuration could not be had); not kept: ${JSON.stringify(tally.endedBy)}\n` +
      `races: the node named checked against the core's at the end of ${tally.namedAtEnd} runs, ${tally.namedInUs} of them on a US node, ${tally.namedAfterRegionFailure} after a region whose configuration could not be had; the node chosen in ${tally.chosenAtEnd}\n` +
      `races: the home page's line held against what stands in ${lineTally.checked} runs, ${lineTally.withText} of them with a text on it, ${lineTally.afterClearing} after a press, a pick or a restart that cleared it\n`,
  )
})

/** Every command of the host, and every heartbeat answer, waits for the scheduler, which decides their order. */
function answerInAnyOrder(scheduler: fc.Scheduler): void {
  world.heartbeatAnswer = (request) => {
    const answer = serviceSays(request)
    return { ...answer, after: scheduler.schedule(Promise.resolve(), 'heartbeat answer').then(() => answer.heard?.()) }
  }
  const invoke = world.host.invoke.bind(world.host)
  world.host.invoke = <T,>(cmd: string, args: Record<string, unknown> = {}) =>
    scheduler
      .schedule(Promise.resolve(), cmd)
      .then(() => {
        // The install's exit clean-up takes everything down, whatever comes of the install.
        if (cmd === 'install_app_update') connectionEnds('install')
        const clears = cmd === 'clear_proxy' || cmd === 'stop_vpn'
        if (clears && foreignProxyGuarded && world.tunnel.proxyForeign && world.tunnel.proxy.enable) foreignProxyCleared = true
        return invoke<T>(cmd, args)
      })
      .then(
        (answer) => {
          if (cmd !== 'write_log') trace('  host', cmd, args, '->', answer ?? null)
          if (cmd === 'disable_kill_switch' || cmd === 'enable_kill_switch') liftRefused = false
          return answer
        },
        (error: unknown) => {
          trace('  host', cmd, args, '-> refused', error)
          if (cmd === 'disable_kill_switch') liftRefused = true
          throw error
        },
      )
}

const connection = () => useConnectionStore()
/** What the home page's node button says. */
const nodeButtonText = () => document.querySelector('[data-testid=node-button]')?.textContent ?? ''
const shownState = () => document.querySelector<HTMLElement>('[data-testid=connection-status]')?.dataset.state
const errorShown = () => (document.querySelector('[data-testid=error-line]')?.textContent ?? '').trim() !== ''
/** What the home page's line says, as the page would, also while another page is shown. */
const lineTexts = () => homeLineTexts()
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '::1', '[::1]'])

/** The node the selector offers as `which`: the automatic choice, or the first or second online node of the catalogue. */
function nodeRecord(which: 'first' | 'second' | 'auto'): NodeRecord | undefined {
  if (which === 'auto') return { ...AUTO_SELECT_NODE, tags: [], name: t('nodes.bestNode') } as NodeRecord
  return useServersStore().onlineNodes[which === 'first' ? 0 : 1]
}

/** The home page connects when it opens with auto-connect: no core runs, and membership and traffic let it. */
function pageWouldConnect(): boolean {
  const servers = useServersStore()
  return !world.tunnel.coreRunning && !membershipRequirement(servers.noMembership, servers.membershipInfo, useUserStore().membership).required
}

/** Opens the home page; what it does when it opens runs on, with auto-connect a connect when it would. */
function mountHome(autoConnect: boolean): void {
  if (loggedOut || page) return
  if (autoConnect && pageWouldConnect()) intent = null
  page = mount(HomePage, { global: { plugins: [world.pinia, i18n] }, attachTo: document.body })
}

function leaveHome(): void {
  page?.unmount()
  page = undefined
}

const exhaustedNoticeShown = () => document.body.textContent?.includes(t('home.trafficExhaustedTitle')) === true

/** A press or the tray's toggle disconnects while connected: what the user asked, unless the host refuses it. */
function userDisconnects(): void {
  turnedOff()
  connectionEnds('user\'s disconnect')
  foreignProxyGuarded = false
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
function start(act: Action, { autoConnect, keptOn }: Machine): void {
  if (keptOn && ends(act)) return
  trace('action', act, 'status', connection().status, 'facts', connection().facts, 'sel', useServersStore().selectedNodeId, useServersStore().recommendedNodeId)
  if (USER_ACTIONS.has(act.kind)) userActs()
  // Signed out, the settings and the home page are out of reach.
  const settingsReachable = !loggedOut
  switch (act.kind) {
    case 'press': {
      const button = page?.find('[data-testid=connect-button]')
      if (!button?.exists() || button.attributes('disabled') !== undefined) return
      // A disconnect the host will refuse leaves the tunnel up: what the user asked cannot be done.
      if (connection().isConnected) userDisconnects()
      else intent = null
      foreignProxyGuarded = false
      // The press starts the line afresh, unless an update is forced.
      if (connection().isConnected || !useReleaseStore().forceUpdate) clearedAt = moment
      void button.trigger('click')
      return
    }
    case 'tray': {
      if (!page) return
      // The page ignores the toggle while a change is under way.
      const store = connection()
      const underWay = store.isConnecting || store.isDisconnecting || store.isXrayStarting || store.isSwitching
      if (!underWay && store.isConnected) userDisconnects()
      else if (!underWay) intent = null
      foreignProxyGuarded = false
      if (!underWay && (store.isConnected || !useReleaseStore().forceUpdate)) clearedAt = moment
      world.host.emit('tray://toggle-connection', null)
      return
    }
    case 'pick': {
      // The selector lists only what the catalogue has.
      const node = nodeRecord(act.node)
      if (!page || !node) return
      const [startedAt, actionsAtStart] = [moment, userActions]
      void switchToNode(node).then((result) => pickEnded(node, result, startedAt, actionsAtStart))
      return
    }
    case 'mode':
      if (page) void page.find(`[data-mode=${act.mode}]`).trigger('click')
      return
    case 'streamBoost':
      if (page) void page.find('[data-testid=stream-boost]').trigger('click')
      return
    case 'port': {
      if (!settingsReachable) return
      const port = nextPort++
      // The field's last error goes when the next change is committed.
      settingsErrors.port = ''
      // A port some program holds is refused before anything changes.
      const actionsAtStart = userActions
      void changeLocalPort(port, t).then(({ error }) =>
        settingsFailure('port', error, error === t('settings.portOccupied', { port }), actionsAtStart),
      )
      return
    }
    case 'takenPort': {
      // Another program takes the port the settings name, or the two LAN sharing listens on above
      // it, unless our own core listens there.
      const local = useSettingsStore().settings.localPort
      const ours = world.tunnel.coreRunning ? (world.tunnel.core!.config.inbounds as { port?: number }[]).map((inbound) => inbound.port) : []
      for (const port of act.which === 'local' ? [local] : [local + 1, local + 2]) if (!ours.includes(port)) world.tunnel.takenPorts.add(port)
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
      mountHome(autoConnect)
      return
    case 'coreDies':
      world.tunnel.crash()
      return
    case 'coreExitsAfterStart':
      world.tunnel.exitAfterStart = act.when
      return
    case 'fails':
      world.tunnel.failOnce(act.command, `${act.command} refused`, act.point)
      return
    case 'configFails':
      configFault = { how: act.how, once: act.once }
      return
    case 'time':
      vi.advanceTimersByTime(act.ms)
      return
    case 'traffic':
      world.tunnel.counters = { upload: world.tunnel.counters.upload + 100, download: world.tunnel.counters.download + 300 }
      return
    case 'lanShare':
      if (settingsReachable) {
        settingsErrors.lan = ''
        const actionsAtStart = userActions
        void applyLanShareChange({ enabled: !useSettingsStore().settings.lanShare.enabled }).then((result) =>
          settingsFailure('lan', result.error, false, actionsAtStart),
        )
      }
      return
    case 'updateDisconnect':
      // The forced-update dialog's disconnect, offered while connected.
      if (!connection().isConnected) return
      turnedOff()
      connectionEnds('update')
      foreignProxyGuarded = false
      // The update dialog shows what the disconnect gives back.
      void disconnectForUpdate().then((error) => {
        if (error !== '') updateDialogSays()
      })
      return
    case 'relayChange': {
      // The next heartbeat moves the session from relay 7 to relay 11.
      let sent = false
      serviceSays = () => {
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
      // The service's word, once it reaches the page, ends the session like the user's disconnect.
      // It may carry the figures of the used-up traffic, after which nothing connects without a plan.
      let sent = false
      const figures = act.figures ? { traffic_used: 5_000, traffic_limit: 5_000 } : {}
      serviceSays = () => {
        const answer = sent ? {} : { force_disconnect: true, disconnect_reason: 'traffic_exhausted', ...figures }
        const forced = !sent
        sent = true
        return {
          ...ok(answer),
          heard: () => {
            if (!forced) return
            turnedOff()
            connectionEnds('forced disconnect')
            foreignProxyGuarded = false
            exhaustedNoticeDue = true
          },
        }
      }
      return
    }
    case 'forcedUpdate':
      world.host.answer('check_client_version', FORCED_POLICY)
      world.tunnel.updateRequired = true
      connectionEnds('update')
      return
    case 'installFails':
      if (loggedOut) return
      foreignProxyGuarded = false
      installThatFails()
      return
    case 'logout':
      turnedOff()
      connectionEnds('logout')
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

type Rule = { domain?: string[]; network?: string; outboundTag?: string }

/** The settings a running core's configuration shows: its port, LAN sharing, video-only routing and Stream Boost. */
function settingsOfCore(core: { config: Record<string, unknown>; localPort: number }, relayMode: boolean) {
  const inbounds = (core.config.inbounds ?? []) as { tag?: string }[]
  const rules = (((core.config.routing ?? {}) as { rules?: Rule[] }).rules ?? []) as Rule[]
  const last = rules[rules.length - 1]
  return {
    localPort: core.localPort,
    lanShare: inbounds.some((inbound) => inbound.tag === 'socks-lan'),
    videoOnly: last?.network === 'tcp,udp' && last.outboundTag === 'direct',
    // Outside relay mode Stream Boost sends the video CDN direct; in relay mode these nodes leave no trace.
    streamBoost: relayMode ? null : rules.some((rule) => rule.outboundTag === 'direct' && rule.domain?.join() === VIDEO_CDN_DOMAIN),
  }
}

function savedSettings(relayMode: boolean) {
  const { settings } = useSettingsStore()
  return {
    localPort: settings.localPort,
    lanShare: settings.lanShare.enabled,
    videoOnly: settings.xray.youtubeOnlyProxy === true,
    streamBoost: relayMode ? null : settings.xray.youtubeAdBlock === true,
  }
}

/**
 * The page says why the core does not run what the user set: on the home page's error line, or in
 * the update dialog of an update the release policy forces (which stops every start).
 */
function failureShown(): boolean {
  return lineTexts().some((text) => !killSwitchText(text)) || useReleaseStore().forceUpdate
}

/** A failure said since the user's last action, or an update the release policy forces. */
function failureShownSinceLastAction(): boolean {
  return lineTexts().some((text) => !killSwitchText(text) && said.get(text)! >= lastUserAction) || useReleaseStore().forceUpdate
}

/**
 * A kill-switch text says what stands: the kill switch wanted and not up, or rules that no
 * connection wants held (or, after a lift the host refused, not known to be gone).
 */
function killSwitchTextTrue(text: string): boolean {
  const wanted = connection().isConnected && useSettingsStore().settings.killSwitch
  if (text.startsWith(t('errors.ksDeactivateFailed'))) return (world.tunnel.killSwitch !== null || liftRefused) && !wanted
  return wanted && !world.tunnel.killSwitchFlag
}

/**
 * While the page says Connected on the node the core runs, with the configuration of the region
 * chosen here: the line says no such configuration is missing, nothing that a press or a pick since
 * started afresh, nothing of a settings change's restart that failed before one worked, and only
 * what stands of the kill switch.
 */
function expectLineTrue(): void {
  const texts = lineTexts()
  lineChecked = {
    withText: (lineChecked?.withText ?? false) || texts.length > 0,
    afterClearing: (lineChecked?.afterClearing ?? false) || clearedAt >= 0 || restartWorkedAt >= 0,
  }
  for (const text of texts) {
    const at = said.get(text)!
    expect({ text, configurationMissing: configurationMissingSaid(text) }).toEqual({ text, configurationMissing: false })
    if (killSwitchText(text)) {
      expect({ text, true: killSwitchTextTrue(text) }).toEqual({ text, true: true })
      continue
    }
    expect({ text, saidAfterTheLastClearing: at > clearedAt }).toEqual({ text, saidAfterTheLastClearing: true })
    if (restartTexts.has(text)) expect({ text, saidAfterARestartWorked: at > restartWorkedAt }).toEqual({ text, saidAfterARestartWorked: true })
  }
}

/** The region row says the region's configuration cannot be had: no core can be built anew until it can. */
const configurationMissingShown = () => configFaultsFired > 0 && configFailureTexts().includes(regionReload.error)

/**
 * The settings the running core does not run, less those the page says why of: the port and LAN
 * sharing by the error under their own field, while it is shown, and any by `failureShown` or a
 * region whose configuration cannot be had.
 */
function settingsNotTakenUp(core: { config: Record<string, unknown>; localPort: number }, relayMode: boolean): string[] {
  if (failureShown() || configurationMissingShown()) return []
  const running = settingsOfCore(core, relayMode)
  const saved = savedSettings(relayMode)
  return (Object.keys(saved) as (keyof typeof saved)[]).filter(
    (key) =>
      running[key] !== saved[key] &&
      !(key === 'localPort' && settingsErrors.port !== '') &&
      !(key === 'lanShare' && settingsErrors.lan !== ''),
  )
}

/**
 * Each region's own nodes (the service answers by the region asked for), each with a city of its
 * own so that the page's labels tell them apart: JP 1-3, US 11-13, the third of each offline.
 */
const REGION_NODES: Record<'JP' | 'US', ReturnType<typeof serviceNode>[]> = {
  JP: [1, 2, 3].map((id) => serviceNode(id, { city: `Tokyo ${id}`, ...(id === 3 ? { health_status: 'unhealthy' } : {}) })),
  US: [11, 12, 13].map((id) =>
    serviceNode(id, {
      country_name: 'United States',
      country_code: 'US',
      city: `Seattle ${id}`,
      ...(id === 13 ? { health_status: 'unhealthy' } : {}),
    }),
  ),
}
const ALL_NODES = [...REGION_NODES.JP, ...REGION_NODES.US].map((entry) => mapNode(entry))

type CoreOutbound = { tag?: string; settings?: { vnext?: { address?: string }[] } }

/** The node the running core's proxy outbounds connect to, and the relays they chain through. */
function nodeOfCore(core: { config: Record<string, unknown> }) {
  const proxies = ((core.config.outbounds ?? []) as CoreOutbound[]).filter(
    (outbound) => outbound.tag === 'proxy' || String(outbound.tag).startsWith('proxy-'),
  )
  return {
    addresses: [...new Set(proxies.map((outbound) => outbound.settings?.vnext?.[0]?.address))],
    relays: proxies.flatMap((outbound) => (String(outbound.tag).startsWith('proxy-') ? [String(outbound.tag).slice(6)] : [])).sort(),
  }
}

/** The node and the relays the store names for the running core. */
function nodeOfSession(session: { node: Record<string, unknown>; relays: unknown[] }) {
  return {
    addresses: [session.node.serverIp],
    relays: session.relays.map((relay) => String((relay as { id: unknown }).id)).sort(),
  }
}

/**
 * What the session says, held against what the machine has. The one allowance: a core that died
 * after the front end last asked the host about it, which nothing has had a reason to look at yet.
 */
function expectSettled(relayMode: boolean): void {
  chosenChecked = false
  const store = connection()
  const { tunnel } = world
  const settings = useSettingsStore().settings
  trace('at rest', store.status, store.xrayStatus, store.facts, 'line', lineTexts(), 'selected', useServersStore().selectedNodeId, useServersStore().recommendedNodeId, store.activeNodeId, 'host', {
    core: tunnel.coreRunning ? tunnel.core!.localPort : null,
    proxy: tunnel.proxy,
    killSwitch: tunnel.killSwitch,
    halfLoaded: tunnel.killSwitchHalfLoaded,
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
    killSwitch: tunnel.killSwitchFlag,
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
  // The kill switch's rules (also those of an enable that failed half-way) hold the machine only
  // for a connection that wants them, or with a reason shown.
  if (tunnel.killSwitch !== null) expect((store.isConnected && settings.killSwitch) || errorShown()).toBe(true)
  // A running core runs the settings the user made, or the page says why not.
  if (tunnel.coreRunning) expect(settingsNotTakenUp(tunnel.core!, relayMode)).toEqual([])
  // The store names the node and the relays the running core's outbounds carry.
  if (tunnel.coreRunning && store.facts.core && store.session?.node && !failureShownSinceLastAction() && !configurationMissingShown()) {
    expect(nodeOfCore(tunnel.core!)).toEqual(nodeOfSession(store.session))
  }
  if (shownState() === 'connected' && tunnel.coreRunning) {
    const running = nodeOfCore(tunnel.core!).addresses
    // The page names the node the core runs, and no other.
    const named = ALL_NODES.filter((node) => nodeButtonText().includes(nodeLabel(node)))
    expect(named.map((node) => node.serverIp)).toEqual(running)
    // Once the configuration of the region chosen is here, the core runs the node chosen: the
    // selected one, or for the automatic choice a node of that configuration (picked when the core
    // started; a recommendation that moved since does not move the connection); unless the page
    // says why not.
    const servers = useServersStore()
    chosenChecked = servers.configContext === configContextKey() && !failureShownSinceLastAction()
    if (chosenChecked) {
      if (servers.selectedNodeId === AUTO_SELECT_NODE_ID) expect(servers.nodes.map((node) => node.serverIp)).toContain(running[0])
      else expect(running).toEqual([servers.selectedNode?.serverIp])
    }
    if (servers.configContext === configContextKey()) expectLineTrue()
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

/**
 * What the user or the service turned off stays off: no system work, pick or setting brings the
 * connection back; and the service that ended it for used-up traffic is heard on the page shown.
 */
function expectIntentKept(): void {
  if (intent === 'off') expect(connection().status).not.toBe('connected')
  if (exhaustedNoticeDue) expect(exhaustedNoticeShown()).toBe(true)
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
    async (scheduler, sequence: Step[], { autoConnect, killSwitch, relays, unprivileged, keptOn }) => {
      useFakeTimers()
      resetRegionReload()
      intent = null
      loggedOut = false
      kept = false
      ending = false
      foreignProxyGuarded = false
      foreignProxyCleared = false
      exhaustedNoticeDue = false
      endedBy = 'never connected'
      configFault = null
      configFaultsFired = 0
      configFailuresShown = 0
      serviceSays = () => ok({ traffic_used: 0, traffic_limit: 0 })
      Object.assign(settingsErrors, { port: '', lan: '' })
      moment = 0
      said.clear()
      failureSeen = null
      regionErrorSeen = ''
      userActions = 0
      lastUserAction = 0
      clearedAt = -1
      restartTexts.clear()
      restartWorkedAt = -1
      lineChecked = null
      chosenChecked = false
      liftRefused = false
      const relayPart = relays ? { cn_relay_servers: [relayServer(7), relayServer(9)] } : {}
      const configs = {
        JP: configData({ ...relayPart, nodes: REGION_NODES.JP }),
        US: configData({ ...relayPart, nodes: REGION_NODES.US }),
      }
      world = await createWorld({ settings: { autoConnect, killSwitch }, config: configs.JP })
      world.service.on('GET /client/config', (request) => {
        const fault = configFault
        if (!fault) return ok(new URL(request.url).searchParams.get('country_code') === 'US' ? configs.US : configs.JP)
        if (fault.once) configFault = null
        configFaultsFired += 1
        return fault.how === 'error' ? { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } } : ok(null)
      })
      world.tunnel.unprivileged = unprivileged
      answerInAnyOrder(scheduler)
      try {
        mountHome(autoConnect)
        await settle(scheduler)

        for (const { action: act, answers } of sequence) {
          observeConnection()
          start(act, { autoConnect, keptOn })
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
        world.tunnel.exitAfterStart = null
        configFault = null
        await settle(scheduler)
        tally.runs += 1
        if (loggedOut) {
          expectTornDown()
          tally.endedBy.logout = (tally.endedBy.logout ?? 0) + 1
          return
        }
        if (page) {
          await vi.advanceTimersByTimeAsync(60_000)
          await settle(scheduler)
          expectSettled(relays)
          expectIntentKept()
          expectKeptOn()
        }

        // Back on the home page, which looks at the host afresh, and a heartbeat later.
        leaveHome()
        mountHome(autoConnect)
        await settle(scheduler)
        await vi.advanceTimersByTimeAsync(60_000)
        await settle(scheduler)

        expectSettled(relays)
        expectIntentKept()
        expectKeptOn()
        if (kept) tally.keptAtEnd += 1
        if (shownState() === 'connected' && world.tunnel.coreRunning) {
          tally.namedAtEnd += 1
          if (chosenChecked) tally.chosenAtEnd += 1
          if (REGION_NODES.US.some((node) => nodeOfCore(world.tunnel.core!).addresses.includes(node.server_ip))) tally.namedInUs += 1
          if (configFailuresShown > 0) tally.namedAfterRegionFailure += 1
        }
        if (kept && configFailuresShown > 0) tally.keptThroughRegionFailure += 1
        if (!kept) tally.endedBy[endedBy] = (tally.endedBy[endedBy] ?? 0) + 1
        // Set by the checks above, which the compiler does not follow.
        const found = lineChecked as { withText: boolean; afterClearing: boolean } | null
        if (found) {
          lineTally.checked += 1
          if (found.withText) lineTally.withText += 1
          if (found.afterClearing) lineTally.afterClearing += 1
        }
        await expectTrafficReported(scheduler)
      } finally {
        endRun()
      }
    },
    240_000,
  )
})
