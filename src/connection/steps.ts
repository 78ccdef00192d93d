/**
 * The host's tunnel commands, each paired with the record of what it changed. A step records
 * its outcome in the connection store the moment the host answers, before its operation looks
 * whether it is still current, so an operation that a newer one replaced still leaves the facts
 * true: the newer operation, and the settling after the last one, start from them.
 *
 * Only the session owner and its helpers in this folder take these steps.
 */
import { reactive } from 'vue'
import {
  askKillSwitchActive,
  askVpnRunning,
  clearProxy,
  disableKillSwitch,
  enableKillSwitch,
  getSystemProxyInfo,
  removeAndAddOutbounds,
  restartXrayProcess,
  setProxy,
  startVpn,
  startXray,
  stopVpn,
  stopXray,
  type Outcome,
  type SystemProxyInfo,
} from '@/bridge/native-commands'
import { useConnectionStore, type RunningNodeId, type SessionBuild, type SessionSnapshot } from '@/stores/connection'
import { useSettingsStore } from '@/stores/settings'
import { normalizeCountryCode } from '@/utils/country'
import { perStore } from './owner'
import { regionConfigurationMissing, reportRegionFailure } from './region-config'

export const LOCAL_HOST = '127.0.0.1'

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '::1', '[::1]'])
// The listen addresses of an inbound on this machine, as the host's start-up clean-up reads them.
const LOCAL_LISTENS = new Set(['::', '::1', '0.0.0.0', '127.0.0.1', 'localhost'])

function pointsAtLoopback(info: SystemProxyInfo): boolean {
  const host = typeof info.host === 'string' ? info.host.trim().toLowerCase() : ''
  return info.enable === true && LOOPBACK_HOSTS.has(host)
}

// The ports of the cores this front end started and of the proxies it set, for each store.
const ownPorts = perStore(() => new Set<number>())

function notePort(port: number): void {
  if (Number.isInteger(port) && port > 0) ownPorts().add(port)
}

/** The local inbounds of a configuration handed to the core: a proxy on one of them is ours. */
function noteInboundPorts(config: unknown): void {
  const inbounds = (config as { inbounds?: unknown } | null)?.inbounds
  if (!Array.isArray(inbounds)) return
  for (const inbound of inbounds as { listen?: unknown; port?: unknown }[]) {
    const listen = inbound?.listen
    if (listen !== undefined && listen !== null && !(typeof listen === 'string' && LOCAL_LISTENS.has(listen))) continue
    if (typeof inbound.port === 'number') notePort(inbound.port)
  }
}

/**
 * The system proxy points at an inbound of ours: of a core that runs or ran, a port the proxy was
 * set to, or the saved local port and the one above it (a core an earlier front end started).
 * Another program's local proxy is not ours to take back.
 */
function isOwnProxy(info: SystemProxyInfo): boolean {
  if (!pointsAtLoopback(info) || typeof info.port !== 'number') return false
  const saved = useSettingsStore().settings.localPort
  return ownPorts().has(info.port) || info.port === saved || info.port === saved + 1
}

/** Where the system proxy points when it is ours: its port, or null. */
export function ownProxyPort(info: SystemProxyInfo | null): number | null {
  return info && isOwnProxy(info) ? info.port : null
}

/** Whether the system proxy points at our local inbound on `localPort`. */
export function isOurProxy(info: SystemProxyInfo, localPort: number): boolean {
  return pointsAtLoopback(info) && info.port === localPort
}

function recordProxy(port: number | null): void {
  useConnectionStore().recordFacts({ proxy: port !== null, proxyPort: port })
}

/** The port the running core listens on: the setting, unless the core still runs on another. */
export function tunnelPort(): number {
  return useConnectionStore().facts.corePort ?? useSettingsStore().settings.localPort
}

/** The system proxy points at the running core's port: what Connected means. */
export function proxyOnCore(): boolean {
  const { facts } = useConnectionStore()
  return facts.core && facts.proxy && facts.proxyPort === tunnelPort()
}

/** The settings a configuration is built with besides its node, the service's data and the region. */
function builtSettings(port: number) {
  const { lanShare, xray } = useSettingsStore().settings
  return {
    port,
    lan: [lanShare.enabled, lanShare.bindAddress, lanShare.username, lanShare.password],
    routing: [xray.bypassChinaMainland, xray.youtubeOnlyProxy, xray.youtubeAdBlock],
  }
}

type BuiltSetting = keyof ReturnType<typeof builtSettings>

/**
 * The settings a configuration is built with, besides its node and the service's data: the local
 * port, LAN sharing and the routing settings; and the region chosen, apart.
 */
function settingsBuild(port: number): SessionBuild {
  return {
    region: normalizeCountryCode(useSettingsStore().settings.countryCode),
    settings: JSON.stringify(builtSettings(port)),
  }
}

// What a core was built with when its outbounds are no longer known: it matches no settings.
const OUTBOUNDS_IN_DOUBT = 'outbounds in doubt'

/** The snapshot of a core about to start on `port`, with the settings its configuration was just built with. */
function withBuild(snapshot: SessionSnapshot, port: number): SessionSnapshot {
  return { ...snapshot, build: settingsBuild(port) }
}

/**
 * The running core was built with settings the user has changed since, or its outbounds are no
 * longer known. A core built for another region counts as built for the region chosen while that
 * region's configuration cannot be had. Not known of a core an earlier front end started: that one
 * is left as it is.
 */
export function coreOutdated(): boolean {
  const connection = useConnectionStore()
  const build = connection.session?.build
  if (!connection.facts.core || build === undefined) return false
  if (build.settings !== settingsBuild(useSettingsStore().settings.localPort).settings) return true
  return !coreBuiltForRegion() && !regionConfigurationMissing()
}

/** A core runs that was built with the setting `part` as it is saved now. */
export function coreCarries(part: BuiltSetting): boolean {
  const connection = useConnectionStore()
  const build = connection.session?.build
  if (!connection.facts.core || build === undefined) return false
  const wanted = JSON.stringify(builtSettings(useSettingsStore().settings.localPort)[part])
  try {
    return JSON.stringify((JSON.parse(build.settings) as Record<string, unknown>)[part]) === wanted
  } catch {
    // Outbounds in doubt: what it was built with is not known.
    return false
  }
}

/** A core runs that was built for the region chosen now. */
export function coreBuiltForRegion(): boolean {
  const connection = useConnectionStore()
  const build = connection.session?.build
  return connection.facts.core && build !== undefined && build.region === normalizeCountryCode(useSettingsStore().settings.countryCode)
}

/**
 * A change of the running core's outbounds failed part-way, or was applied unrecorded: what the
 * core runs is not known, and it is to be built again.
 */
export function outboundsInDoubt(): void {
  const connection = useConnectionStore()
  const session = connection.session
  if (session?.build) connection.amendSession(inDoubt(session))
}

function inDoubt(snapshot: SessionSnapshot): SessionSnapshot {
  return snapshot.build ? { ...snapshot, build: { ...snapshot.build, settings: OUTBOUNDS_IN_DOUBT } } : snapshot
}

/**
 * Takes up into `connection` a core (and a connection) that outlived an earlier front end, and
 * takes such a core as built with the settings saved. True when a connection was taken up.
 */
export function takeUpStored(
  connection: ReturnType<typeof useConnectionStore>,
  coreRunning: boolean,
  proxyPort: number | null,
): boolean {
  const restored = connection.restoreFromStorage(coreRunning, proxyPort)
  const { facts, session } = connection
  if (facts.core && session && session.build === undefined) session.build = settingsBuild(tunnelPort())
  return restored
}

/** A core runs, on the port the settings ask for. */
export function coreOnSetPort(): boolean {
  const connection = useConnectionStore()
  return connection.facts.core && tunnelPort() === useSettingsStore().settings.localPort
}

/** A repair that failed is not tried again on its own until the user acts. */
export type Repair = 'askHost' | 'clearProxy' | 'liftKillSwitch' | 'loadKillSwitch' | 'payDebt' | 'pointProxy'

// Reactive, so that a page can say that the kill switch would not come down.
const failures = perStore(() => reactive(new Set<Repair>()))

/**
 * Notes a failure that was shown, so the settling does not repeat it. A step that succeeds
 * forgets its failure on its own; one that fails unshown leaves the settling one more try.
 */
export function noteFailure(repair: Repair): void {
  failures().add(repair)
}

/** A step that succeeds, or whatever its failure lacked coming, gives the settling its try again. */
export function forgetFailure(repair: Repair): void {
  failures().delete(repair)
}

export function failedBefore(repair: Repair): boolean {
  return failures().has(repair)
}

/** A user action tries everything again. */
export function forgetFailures(): void {
  failures().clear()
}

// When the host was last asked what stands, and when a step last changed something, in one
// sequence: an operation whose last word from the host is an answer to a question has nothing
// left to confirm.
let sequence = 0
let askedAt = -1
let changedAt = -1
// Steps whose command has not answered yet.
let changesUnderWay = 0

function changing(): void {
  changedAt = ++sequence
}

/** A mark for `askedSince`, taken when an operation starts. */
export function mark(): number {
  return ++sequence
}

/** Whether a step that changes the tunnel was taken after `since`. */
export function changedSince(since: number): boolean {
  return changedAt > since
}

/** Whether the host was asked what stands after `since` and after the last change. */
export function askedSince(since: number): boolean {
  return askedAt > since && askedAt > changedAt
}

// When a question last found a core gone that was believed to run.
let deathFoundAt = -1

/** Whether a question to the host found a running core gone after `since`. */
export function deathFoundSince(since: number): boolean {
  return deathFoundAt > since
}

/** The host says no core runs: one that was believed to run died. */
function recordNoCore(): void {
  const connection = useConnectionStore()
  if (connection.facts.core) deathFoundAt = ++sequence
  connection.recordCoreDied()
}

/**
 * What the host has now, in its own answers: whether a core runs, whether the kill switch is up
 * and where the system proxy points. Taken after a step failed, since the host may have changed
 * things before it failed; a question the host could not answer leaves its fact as it was.
 */
export async function askHost(): Promise<void> {
  const connection = useConnectionStore()
  const [running, guarded, info] = await Promise.all([askVpnRunning(), askKillSwitchActive(), getSystemProxyInfo()])
  askedAt = ++sequence
  // What the gone core ran is the settling's to forget, once no operation still needs it.
  if (running === false) recordNoCore()
  else if (running === true) connection.recordFacts({ core: true })
  if (guarded !== null) connection.recordFacts({ killSwitch: guarded })
  if (info) recordProxy(ownProxyPort(info))
  doubt().unanswered = running === null || guarded === null || info === null
}

// The last question after a failed step went unanswered (the host could not read the system
// proxy, say): a fact may be wrong, and the settling asks once more.
const doubt = perStore(() => ({ unanswered: false }))

/** The host could not say what stands after a step that failed. */
export function hostInDoubt(): boolean {
  return doubt().unanswered
}

/**
 * Where the system proxy points, as the host says, for a check outside the session's operations.
 * The answer is recorded unless a step changed the tunnel while it was asked (it may be older
 * than that step's own record).
 */
export async function askProxy(): Promise<SystemProxyInfo | null> {
  const asked = ++sequence
  const quiet = changesUnderWay === 0
  const info = await getSystemProxyInfo()
  if (info && quiet && changesUnderWay === 0 && changedAt < asked) recordProxy(ownProxyPort(info))
  return info
}

/** Whether a core runs, as the host says; null when it could not say. */
export async function askCoreRunning(): Promise<boolean | null> {
  const running = await askVpnRunning()
  askedAt = ++sequence
  return running
}

/** Whether the core the facts believe in still runs; false when the host says it is gone. */
export async function confirmCore(): Promise<boolean> {
  if ((await askCoreRunning()) !== false) return true
  recordNoCore()
  return false
}

/**
 * One host command that changes the tunnel: `done` records what it did once it succeeded; after
 * a failure (`failed` first) the host is asked what stands, as it may have changed things before.
 */
async function step(command: () => Promise<Outcome>, done: () => void, failed?: () => void): Promise<Outcome> {
  changing()
  changesUnderWay += 1
  const outcome = await command().finally(() => (changesUnderWay -= 1))
  if (outcome.success) {
    done()
  } else {
    failed?.()
    await askHost()
  }
  return outcome
}

/** A core gone after a stop the host refused went as it was asked to: stopped, not crashed. */
function stoppedAnyway(outcome: Outcome): Outcome {
  const connection = useConnectionStore()
  if (!outcome.success && !connection.facts.core) connection.recordCoreStopped()
  return outcome
}

/** A stop the host refused may still have let go of the core: it says what runs. */
export async function stopCore(): Promise<Outcome> {
  return stoppedAnyway(await step(stopXray, () => useConnectionStore().recordCoreStopped()))
}

/** A core runs: one built for the region chosen ends what a region reload failed with. */
function coreStarted(nodeId: RunningNodeId | null, built: SessionSnapshot | null, port: number): void {
  const connection = useConnectionStore()
  connection.setXrayRunning(nodeId, built)
  connection.recordFacts({ corePort: port })
  noteOnDisk(nodeId, built)
  if (coreBuiltForRegion()) reportRegionFailure('')
}

/**
 * Starts the core with `config` for `nodeId`. A failed start leaves xrayStatus "error"; the host
 * stops the core it held before it writes the new configuration, so what runs is asked again.
 */
export function runCore(
  config: unknown,
  port: number,
  nodeId: RunningNodeId | null,
  snapshot: SessionSnapshot | null,
): Promise<Outcome> {
  const connection = useConnectionStore()
  const built = snapshot && withBuild(snapshot, port)
  connection.setXrayStarting()
  noteInboundPorts(config)
  return step(
    () => startXray(config, port),
    () => coreStarted(nodeId, built, port),
    () => {
      connection.setXrayError()
      noteOnDisk(null, null)
    },
  )
}

// What the configuration the host last wrote runs, which a restart runs again: the core's
// outbounds as they were at its start, before any hot switch or relay change. Null when not known.
const onDisk = perStore(() => ({ nodeId: null as RunningNodeId | null, snapshot: null as SessionSnapshot | null }))

function noteOnDisk(nodeId: RunningNodeId | null, snapshot: SessionSnapshot | null): void {
  Object.assign(onDisk(), { nodeId, snapshot })
}

function sameOutbounds(a: SessionSnapshot, b: SessionSnapshot): boolean {
  return JSON.stringify([a.node, a.relays, a.youtube]) === JSON.stringify([b.node, b.relays, b.youtube])
}

/**
 * Starts the core from the configuration it last ran, on its port; its counters start again from
 * zero. Its outbounds are those of its start: after a hot switch or relay change the store names
 * them again, and the core is to be built again with what was chosen since.
 */
export function restartCore(): Promise<Outcome> {
  const connection = useConnectionStore()
  return step(restartXrayProcess, () => {
    const { nodeId, snapshot } = onDisk()
    const session = connection.session
    if (!snapshot || !session || sameOutbounds(snapshot, session)) {
      connection.setXrayRunning(connection.activeNodeId)
      return
    }
    connection.setXrayRunning(nodeId, inDoubt(snapshot))
  })
}

// Why the system proxy would not come off, from the last step that failed to take it off; null once
// a step took it off or pointed it at a core. Reactive: the home page says it while ours stays on.
const proxyTrouble = perStore(() => reactive({ clear: null as string | null }))

/** The text of the last failure to take the system proxy off, since it was last taken off or set; null without one. */
export function proxyClearFailure(): string | null {
  return proxyTrouble().clear
}

function proxyCleared(): void {
  recordProxy(null)
  forgetFailure('clearProxy')
  proxyTrouble().clear = null
}

function proxyPointed(port: number): void {
  recordProxy(port)
  proxyTrouble().clear = null
}

/** A proxy the host wrote before its read-back failed is on all the same: the host says where it points. */
export function pointProxy(port: number): Promise<Outcome> {
  notePort(port)
  return step(
    () => setProxy(LOCAL_HOST, port),
    () => proxyPointed(port),
  )
}

export async function unsetProxy(): Promise<Outcome> {
  const outcome = await step(clearProxy, proxyCleared)
  if (!outcome.success) proxyTrouble().clear = outcome.error
  return outcome
}

/**
 * The core and the system proxy in one host command. It stops the core it held first, so a core
 * that runs after it failed is the new one, on `port`, and the proxy may point at it.
 */
export async function runCoreAndProxy(
  config: unknown,
  port: number,
  nodeId: RunningNodeId | null,
  snapshot: SessionSnapshot,
): Promise<Outcome> {
  const connection = useConnectionStore()
  const built = withBuild(snapshot, port)
  connection.setXrayStarting()
  noteInboundPorts(config)
  notePort(port)
  const started = await step(
    () => startVpn(config, port),
    () => proxyPointed(port),
    connection.setXrayError,
  )
  if (started.success || connection.facts.core) {
    coreStarted(nodeId, built, port)
  } else {
    noteOnDisk(null, null)
  }
  return started
}

/** The system proxy off, then the core stopped, in one host command; a failure may lie after either. */
export async function stopProxyAndCore(): Promise<Outcome> {
  const connection = useConnectionStore()
  const outcome = await step(stopVpn, () => {
    proxyCleared()
    connection.recordCoreStopped()
  })
  // The proxy comes off first: a failure with it still on was the proxy's.
  if (!outcome.success && connection.facts.proxy) proxyTrouble().clear = outcome.error
  return stoppedAnyway(outcome)
}

// An enable that failed after it loaded its rules (pf would not enable, or the anchor was not
// seen) leaves them loaded with the host's flag off, which is all the host can be asked: until a
// lift or a load succeeds, rules of ours may be loaded although the fact says no. Reactive, as
// what the pages say depends on it.
const rulesLeft = perStore(() => reactive({ may: false }))

/** Rules of ours may hold the machine: the kill switch is up, or an enable failed since the last lift. */
export function killSwitchMayHold(): boolean {
  return useConnectionStore().facts.killSwitch || rulesLeft().may
}

// What the last attempts to load and to lift the kill switch left to say: the text of a load that
// failed, and whether a lift failed, each until a load or a lift works. Reactive, so that the pages
// say it for as long as it stands, whatever other actions come and go meanwhile.
const killSwitchTrouble = perStore(() => reactive({ load: '', lift: false }))

/** The text of the last load of the kill switch that failed, since one last worked; "" without one. */
export function killSwitchLoadFailure(): string {
  return killSwitchTrouble().load
}

/** The last lift of the kill switch failed, and none has worked since. */
export function killSwitchLiftFailed(): boolean {
  return killSwitchTrouble().lift
}

/** A load of the kill switch failed with `text` (also one that never reached the host). */
export function noteKillSwitchNotLoaded(text: string): void {
  killSwitchTrouble().load = text
}

function killSwitchSettled(): void {
  Object.assign(killSwitchTrouble(), { load: '', lift: false })
  rulesLeft().may = false
}

/** An enable that fails has flushed the rules that were up before it: the host says what holds. */
export function loadKillSwitch(port: number, addresses: readonly string[]): Promise<Outcome> {
  return step(
    () => enableKillSwitch(port, addresses),
    () => {
      useConnectionStore().recordFacts({ killSwitch: true })
      killSwitchSettled()
      forgetFailure('loadKillSwitch')
    },
    () => {
      rulesLeft().may = true
    },
  )
}

export function liftKillSwitch(): Promise<Outcome> {
  return step(
    disableKillSwitch,
    () => {
      useConnectionStore().recordFacts({ killSwitch: false })
      killSwitchSettled()
      forgetFailure('liftKillSwitch')
    },
    () => {
      killSwitchTrouble().lift = true
    },
  )
}

/** Replaces outbounds of the running core; the core, the proxy and the kill switch stay as they are. */
export function swapOutbounds(removeTags: readonly string[], addOutbounds: readonly unknown[]): Promise<Outcome> {
  return step(
    () => removeAndAddOutbounds(removeTags, addOutbounds),
    () => {},
  )
}
