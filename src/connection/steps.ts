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
  clearProxy,
  disableKillSwitch,
  enableKillSwitch,
  getSystemProxyInfo,
  isVpnRunning,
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

/** Whether the system proxy points at our local inbound on `localPort`. */
export function isOurProxy(info: SystemProxyInfo, localPort: number): boolean {
  const host = typeof info.host === 'string' ? info.host.trim().toLowerCase() : ''
  return info.enable === true && LOOPBACK_HOSTS.has(host) && info.port === localPort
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

/** Notes the outcome of a step that settling might otherwise repeat. */
export function noteOutcome(repair: Repair, ok: boolean): void {
  if (ok) failures().delete(repair)
  else failures().add(repair)
}

export function failedBefore(repair: Repair): boolean {
  return failures().has(repair)
}

/** A user action tries everything again. */
export function forgetFailures(): void {
  failures().clear()
}

/** After a start or restart that failed, whether a core still runs is the host's to say. */
async function recheckCore(): Promise<void> {
  const connection = useConnectionStore()
  const running = await isVpnRunning()
  connection.recordFacts(running ? { core: true } : { core: false, corePort: null })
}

export async function stopCore(): Promise<Outcome> {
  const stopped = await stopXray()
  if (stopped.success) useConnectionStore().recordCoreStopped()
  return stopped
}

/** A core start the host answered: it runs on `port`, or the host may have stopped the one it held. */
async function recordStart(
  started: Outcome,
  port: number,
  nodeId: RunningNodeId | null,
  snapshot: SessionSnapshot | null,
  withProxy: boolean,
): Promise<Outcome> {
  const connection = useConnectionStore()
  if (started.success) {
    connection.setXrayRunning(nodeId, snapshot)
    connection.recordFacts(withProxy ? { corePort: port, proxy: true } : { corePort: port })
  } else {
    connection.setXrayError()
    await recheckCore()
  }
  return started
}

/**
 * Starts the core with `config` for `nodeId`. A failed start leaves xrayStatus "error"; the host
 * may have stopped the core it held before refusing, so whether one runs is asked again.
 */
export async function runCore(
  config: unknown,
  port: number,
  nodeId: RunningNodeId | null,
  snapshot: SessionSnapshot | null,
): Promise<Outcome> {
  useConnectionStore().setXrayStarting()
  return recordStart(await startXray(config, port), port, nodeId, snapshot, false)
}

/** Starts the core from the configuration it last ran; its counters start again from zero. */
export async function restartCore(): Promise<Outcome> {
  const connection = useConnectionStore()
  const restarted = await restartXrayProcess()
  // The core comes back on the port it ran on.
  if (restarted.success) connection.setXrayRunning(connection.activeNodeId)
  else connection.recordFacts({ core: false, corePort: null })
  return restarted
}

export async function pointProxy(port: number): Promise<Outcome> {
  const proxied = await setProxy(LOCAL_HOST, port)
  if (proxied.success) useConnectionStore().recordFacts({ proxy: true })
  return proxied
}

export async function unsetProxy(): Promise<Outcome> {
  const cleared = await clearProxy()
  if (cleared.success) useConnectionStore().recordFacts({ proxy: false })
  noteOutcome('clearProxy', cleared.success)
  return cleared
}

/** The core and the system proxy in one host command; a failure leaves either as the host says. */
export async function runCoreAndProxy(
  config: unknown,
  port: number,
  nodeId: RunningNodeId | null,
  snapshot: SessionSnapshot,
): Promise<Outcome> {
  useConnectionStore().setXrayStarting()
  return recordStart(await startVpn(config, port), port, nodeId, snapshot, true)
}

/** The system proxy off, then the core stopped, in one host command; a failure may lie after either. */
export async function stopProxyAndCore(): Promise<Outcome> {
  const connection = useConnectionStore()
  const stopped = await stopVpn()
  if (stopped.success) {
    connection.recordFacts({ proxy: false })
    connection.recordCoreStopped()
  } else {
    const info = await getSystemProxyInfo()
    if (info) connection.recordFacts({ proxy: isOurProxy(info, tunnelPort()) })
    await recheckCore()
  }
  return stopped
}

export async function loadKillSwitch(port: number, addresses: readonly string[]): Promise<Outcome> {
  const loaded = await enableKillSwitch(port, addresses)
  if (loaded.success) useConnectionStore().recordFacts({ killSwitch: true })
  noteOutcome('loadKillSwitch', loaded.success)
  return loaded
}

export async function liftKillSwitch(): Promise<Outcome> {
  const lifted = await disableKillSwitch()
  if (lifted.success) useConnectionStore().recordFacts({ killSwitch: false })
  noteOutcome('liftKillSwitch', lifted.success)
  return lifted
}

/** Replaces outbounds of the running core; the core, the proxy and the kill switch stay as they are. */
export function swapOutbounds(removeTags: readonly string[], addOutbounds: readonly unknown[]): Promise<Outcome> {
  return removeAndAddOutbounds(removeTags, addOutbounds)
}
