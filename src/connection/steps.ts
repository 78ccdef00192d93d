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
import { useConnectionStore, type RunningNodeId, type SessionSnapshot } from '@/stores/connection'
import { useSettingsStore } from '@/stores/settings'

export const LOCAL_HOST = '127.0.0.1'

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '::1', '[::1]'])

/** The system proxy is on and points at a loopback address: ours to take back, whatever the port. */
function isOwnProxy(info: SystemProxyInfo): boolean {
  const host = typeof info.host === 'string' ? info.host.trim().toLowerCase() : ''
  return info.enable === true && LOOPBACK_HOSTS.has(host)
}

/** Whether the system proxy points at our local inbound on `localPort`. */
export function isOurProxy(info: SystemProxyInfo, localPort: number): boolean {
  return isOwnProxy(info) && info.port === localPort
}

/** The port the running core listens on: the setting, unless the core still runs on another. */
export function tunnelPort(): number {
  return useConnectionStore().facts.corePort ?? useSettingsStore().settings.localPort
}

/** A core runs, on the port the settings ask for. */
export function coreOnSetPort(): boolean {
  const connection = useConnectionStore()
  return connection.facts.core && tunnelPort() === useSettingsStore().settings.localPort
}

/** A repair that failed is not tried again on its own until the user acts. */
export type Repair = 'clearProxy' | 'liftKillSwitch' | 'loadKillSwitch'

// Reactive, so that a page can say that the kill switch would not come down.
const failed = new WeakMap<object, Set<Repair>>()

function failures(): Set<Repair> {
  const connection = useConnectionStore()
  let set = failed.get(connection)
  if (!set) failed.set(connection, (set = reactive(new Set<Repair>())))
  return set
}

/**
 * Notes a failure that was shown, so the settling does not repeat it. A step that succeeds
 * forgets its failure on its own; one that fails unshown leaves the settling one more try.
 */
export function noteFailure(repair: Repair): void {
  failures().add(repair)
}

function noteSuccess(repair: Repair): void {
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

function changing(): void {
  changedAt = ++sequence
}

/** A mark for `askedSince`, taken when an operation starts. */
export function mark(): number {
  return ++sequence
}

/** Whether the host was asked what stands after `since` and after the last change. */
export function askedSince(since: number): boolean {
  return askedAt > since && askedAt > changedAt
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
  if (running === false) connection.recordCoreDied()
  else if (running === true) connection.recordFacts({ core: true })
  if (guarded !== null) connection.recordFacts({ killSwitch: guarded })
  if (info) connection.recordFacts({ proxy: isOwnProxy(info) })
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
  useConnectionStore().recordCoreDied()
  return false
}

/**
 * One host command that changes the tunnel: `done` records what it did once it succeeded; after
 * a failure (`failed` first) the host is asked what stands, as it may have changed things before.
 */
async function step(command: () => Promise<Outcome>, done: () => void, failed?: () => void): Promise<Outcome> {
  changing()
  const outcome = await command()
  if (outcome.success) {
    done()
  } else {
    failed?.()
    await askHost()
  }
  return outcome
}

/** A stop the host refused may still have let go of the core: it says what runs. */
export function stopCore(): Promise<Outcome> {
  return step(stopXray, () => useConnectionStore().recordCoreStopped())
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
  connection.setXrayStarting()
  return step(
    () => startXray(config, port),
    () => {
      connection.setXrayRunning(nodeId, snapshot)
      connection.recordFacts({ corePort: port })
    },
    connection.setXrayError,
  )
}

/** Starts the core from the configuration it last ran, on its port; its counters start again from zero. */
export function restartCore(): Promise<Outcome> {
  const connection = useConnectionStore()
  return step(restartXrayProcess, () => connection.setXrayRunning(connection.activeNodeId))
}

/** A proxy the host wrote before its read-back failed is on all the same: the host says where it points. */
export function pointProxy(port: number): Promise<Outcome> {
  return step(
    () => setProxy(LOCAL_HOST, port),
    () => useConnectionStore().recordFacts({ proxy: true }),
  )
}

export function unsetProxy(): Promise<Outcome> {
  return step(clearProxy, () => {
    useConnectionStore().recordFacts({ proxy: false })
    noteSuccess('clearProxy')
  })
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
  connection.setXrayStarting()
  const started = await step(
    () => startVpn(config, port),
    () => connection.recordFacts({ proxy: true }),
    connection.setXrayError,
  )
  if (started.success || connection.facts.core) {
    connection.setXrayRunning(nodeId, snapshot)
    connection.recordFacts({ corePort: port })
  }
  return started
}

/** The system proxy off, then the core stopped, in one host command; a failure may lie after either. */
export function stopProxyAndCore(): Promise<Outcome> {
  const connection = useConnectionStore()
  return step(stopVpn, () => {
    connection.recordFacts({ proxy: false })
    connection.recordCoreStopped()
  })
}

/** An enable that fails has flushed the rules that were up before it: the host says what holds. */
export function loadKillSwitch(port: number, addresses: readonly string[]): Promise<Outcome> {
  return step(
    () => enableKillSwitch(port, addresses),
    () => {
      useConnectionStore().recordFacts({ killSwitch: true })
      noteSuccess('loadKillSwitch')
    },
  )
}

export function liftKillSwitch(): Promise<Outcome> {
  return step(disableKillSwitch, () => {
    useConnectionStore().recordFacts({ killSwitch: false })
    noteSuccess('liftKillSwitch')
  })
}

/** Replaces outbounds of the running core; the core, the proxy and the kill switch stay as they are. */
export function swapOutbounds(removeTags: readonly string[], addOutbounds: readonly unknown[]): Promise<Outcome> {
  return step(
    () => removeAndAddOutbounds(removeTags, addOutbounds),
    () => {},
  )
}
