/**
 * The front end's record of the tunnel: the system-proxy side (`status`), the core side
 * (`xrayStatus`), the node ids of the running core and of the connected session, the
 * running-session snapshot, and the facts: what the host has after our own commands (a core,
 * the system proxy pointing at it, the kill switch). It decides nothing itself: the session
 * owner (`connection/session.ts`) reports what happened, and its operations run one at a time
 * through the operation queue.
 *
 * The node ids survive a reload in local storage, so a front end that comes back while the core
 * still runs finds it again (`restoreFromStorage`).
 *
 * The store also keeps how much of the running core's traffic has been reported. The core counts
 * from its start, so the baseline belongs to the core, not to a page: it starts at zero with each
 * core and survives page visits and reloads, so every byte is reported once.
 */
import { defineStore } from 'pinia'
import { computed, reactive, readonly, ref, shallowRef } from 'vue'
import type { TrafficCounters } from '@/bridge/native-commands'
import { createOperationQueue, type Operation } from '@/utils/operation-queue'
import { isPlainObject } from '@/utils/plain-object'
import { sameId } from '@/utils/same-id'

export type ConnectionStatus = 'disconnected' | 'connecting' | 'connected' | 'disconnecting' | 'error'
export type XrayStatus = 'stopped' | 'starting' | 'running' | 'error'

/**
 * The kind of action a failure on the home page's line reports: an action of the same kind that
 * ends without failure takes it down again (a connect or a pick takes down any).
 */
export type ActionKind =
  | 'connect'
  | 'start'
  | 'pick'
  | 'restart'
  | 'disconnect'
  | 'check'
  | 'relay'
  | 'proxy'
  | 'killSwitch'
  | 'repair'
  | 'purchase'
  | 'probe'

/** What an action failed with, as the home page's line says it, and the kind of that action. */
export interface ReportedFailure {
  text: string
  kind: ActionKind
}
/**
 * A node id as the connection store keeps it for the running core and the connected session: an
 * integer, or "auto" for the service's automatic choice.
 */
export type RunningNodeId = number | 'auto'

/** What a running core was started with; a deep copy, so later node-list changes never reach it. */
export interface SessionSnapshot {
  node: Record<string, unknown>
  relays: unknown[]
  sample?: unknown
  user?: { uuid: string; email: string } | null
  youtube?: unknown
  context: string
  /** The settings its configuration was built with (absent for a core an earlier front end started). */
  build?: SessionBuild
}

/** What a core's configuration was built with besides its node: the region chosen, and the other settings. */
export interface SessionBuild {
  /** The region chosen, or null for the detected one. */
  region: string | null
  settings: string
}

export const STORAGE_KEYS = {
  activeNodeId: 'activeNodeId',
  connectedNodeId: 'connectedNodeId',
  connectedAt: 'connectedAt',
  runningSession: 'running_session',
  trafficBaseline: 'traffic_baseline',
} as const

const NODE_KEYS = [STORAGE_KEYS.activeNodeId, STORAGE_KEYS.connectedNodeId, STORAGE_KEYS.connectedAt]

/** "auto", or the leading decimal integer; missing, empty, non-numeric and 0 are absent. */
export function parseStoredNodeId(text: string | null): RunningNodeId | null {
  if (text === null || text === '') return null
  if (text === 'auto') return 'auto'
  const digits = /^\d+/.exec(text)
  const id = digits ? Number(digits[0]) : 0
  return id === 0 ? null : id
}

/**
 * What the host has, as our own commands left it: a core runs, the system proxy points at our
 * local inbound, the kill switch is loaded. Recorded by the step that changed it, also by an
 * operation that was superseded meanwhile, so the operation after it starts from what is.
 */
export interface TunnelFacts {
  core: boolean
  /** The local port the running core listens on; null when no core runs or it is not known. */
  corePort: number | null
  proxy: boolean
  /** The port the system proxy points at while `proxy` holds; null otherwise. */
  proxyPort: number | null
  killSwitch: boolean
}

const NO_TRAFFIC: TrafficCounters = Object.freeze({ upload: 0, download: 0 })

function counter(value: unknown): number {
  const n = Number(value)
  return Number.isFinite(n) && n > 0 ? n : 0
}

function readCounters(value: unknown): TrafficCounters {
  const record = isPlainObject(value) ? value : {}
  return { upload: counter(record.upload), download: counter(record.download) }
}

/**
 * The traffic since the last report from the core's cumulative counters, and the new baseline.
 * The baseline only moves forward: counters below it were read before the last report (a beat
 * that outlived a newer one), so they report nothing and keep it.
 */
export function trafficDelta(
  baseline: TrafficCounters,
  stats: unknown,
): { delta: TrafficCounters; baseline: TrafficCounters } {
  const now = readCounters(stats)
  if (now.upload < baseline.upload || now.download < baseline.download || (now.upload === 0 && now.download === 0)) {
    return { delta: { ...NO_TRAFFIC }, baseline }
  }
  return {
    delta: { upload: now.upload - baseline.upload, download: now.download - baseline.download },
    baseline: now,
  }
}

function parseBaseline(text: string | null): TrafficCounters {
  if (text === null) return { ...NO_TRAFFIC }
  try {
    return readCounters(JSON.parse(text))
  } catch {
    return { ...NO_TRAFFIC }
  }
}

function parseSnapshot(text: string | null): SessionSnapshot | null {
  if (text === null) return null
  try {
    const parsed: unknown = JSON.parse(text)
    return parsed !== null && typeof parsed === 'object' ? (parsed as SessionSnapshot) : null
  } catch {
    return null
  }
}

export const useConnectionStore = defineStore('connection', () => {
  const status = ref<ConnectionStatus>('disconnected')
  const xrayStatus = ref<XrayStatus>('stopped')
  const activeNodeId = ref<RunningNodeId | null>(null)
  const connectedNodeId = ref<RunningNodeId | null>(null)
  const connectedAt = ref<Date | null>(null)
  const isSwitching = ref(false)
  const session = shallowRef<SessionSnapshot | null>(null)
  const sessionVersion = ref(0)
  const facts = reactive<TunnelFacts>({ core: false, corePort: null, proxy: false, proxyPort: null, killSwitch: false })
  // What the last action that failed (an operation, or a page action) said on the home page's
  // line; the standing conditions the line states besides are the session owner's to compute.
  const failure = shallowRef<ReportedFailure | null>(null)
  const error = computed(() => failure.value?.text ?? '')
  // Why the service last ended the session, until the home page's notice of it is dismissed; kept
  // here because the user may be on another page when it happens.
  const serviceEndedReason = ref<string | null>(null)
  let idleHandler: (() => void) | null = null
  const queue = createOperationQueue({ onIdle: () => idleHandler?.() })
  // Not state of the view: only the heartbeat reads it.
  let trafficBaseline: TrafficCounters = { ...NO_TRAFFIC }
  let coreRun = 0

  const isConnected = computed(() => status.value === 'connected')
  const isConnecting = computed(() => status.value === 'connecting')
  const isDisconnecting = computed(() => status.value === 'disconnecting')
  const isXrayRunning = computed(() => xrayStatus.value === 'running')
  const isXrayStarting = computed(() => xrayStatus.value === 'starting')

  function writeId(key: string, id: RunningNodeId | null | undefined): void {
    if (id === null || id === undefined) localStorage.removeItem(key)
    else localStorage.setItem(key, String(id))
  }

  function persist(): void {
    writeId(STORAGE_KEYS.activeNodeId, activeNodeId.value)
    writeId(STORAGE_KEYS.connectedNodeId, connectedNodeId.value)
    if (connectedNodeId.value === null) localStorage.removeItem(STORAGE_KEYS.connectedAt)
    else localStorage.setItem(STORAGE_KEYS.connectedAt, connectedAt.value ? connectedAt.value.toISOString() : '')
  }

  function removeNodeKeys(): void {
    for (const key of NODE_KEYS) localStorage.removeItem(key)
  }

  function setSession(snapshot: SessionSnapshot | null): void {
    session.value = snapshot
    sessionVersion.value += 1
    if (snapshot === null) {
      localStorage.removeItem(STORAGE_KEYS.runningSession)
      return
    }
    const { node, relays, context } = snapshot
    localStorage.setItem(STORAGE_KEYS.runningSession, JSON.stringify({ node, relays, context }))
  }

  /** A core started, restarted or stopped: its counters start again from zero. */
  function resetTraffic(): void {
    coreRun += 1
    trafficBaseline = { ...NO_TRAFFIC }
    localStorage.removeItem(STORAGE_KEYS.trafficBaseline)
  }

  /** Names the core running now; counters read under an older token belong to a core that is gone. */
  function trafficToken(): number {
    return coreRun
  }

  /** Takes the traffic not yet reported from counters read under `token`, moving the baseline. */
  function takeTraffic(stats: unknown, token: number): TrafficCounters {
    if (token !== coreRun) return { ...NO_TRAFFIC }
    const { delta, baseline } = trafficDelta(trafficBaseline, stats)
    if (baseline !== trafficBaseline) {
      trafficBaseline = baseline
      localStorage.setItem(STORAGE_KEYS.trafficBaseline, JSON.stringify(baseline))
    }
    return delta
  }

  /** An action of `kind` failed with `text`, which the home page's line says until it is over. */
  function reportFailure(kind: ActionKind, text: string): void {
    failure.value = { text, kind }
  }

  /** Takes down the failure reported, whatever its kind, or only one of `kinds`. */
  function clearFailure(kinds?: readonly ActionKind[]): void {
    if (failure.value && (!kinds || kinds.includes(failure.value.kind))) failure.value = null
  }

  function noteServiceEnded(reason: string): void {
    serviceEndedReason.value = reason
  }

  function dismissServiceEnded(): void {
    serviceEndedReason.value = null
  }

  function recordFacts(patch: Partial<TunnelFacts>): void {
    Object.assign(facts, patch)
  }

  /** The session owner's settling, called whenever no session operation runs or waits. */
  function onIdle(handler: (() => void) | null): void {
    idleHandler = handler
  }

  function setXrayStarting(): void {
    xrayStatus.value = 'starting'
  }

  function setXrayRunning(nodeId: RunningNodeId | null, snapshot: SessionSnapshot | null = null): void {
    resetTraffic()
    facts.core = true
    xrayStatus.value = 'running'
    activeNodeId.value = nodeId
    if (snapshot) setSession(snapshot)
    persist()
  }

  /** No core runs: its snapshot, its node and its traffic count go with it. */
  function forgetCore(): void {
    resetTraffic()
    setSession(null)
    activeNodeId.value = null
  }

  function setXrayStopped(): void {
    forgetCore()
    xrayStatus.value = 'stopped'
    if (status.value === 'connected') {
      status.value = 'disconnected'
      connectedNodeId.value = null
      connectedAt.value = null
    }
    removeNodeKeys()
  }

  /**
   * The host says the core is not running, and a crash restart may yet bring it back on its port
   * from its configuration: the node, the snapshot and the port are kept until the settling.
   */
  function recordCoreDied(): void {
    facts.core = false
  }

  /**
   * The host stopped the core. The status and `xrayStatus` are left to the operation that
   * stopped it, which may be about to start the next one; the settling reconciles them.
   */
  function recordCoreStopped(): void {
    forgetCore()
    facts.core = false
    facts.corePort = null
    persist()
  }

  function setXrayError(): void {
    xrayStatus.value = 'error'
  }

  function setConnecting(): void {
    status.value = 'connecting'
  }

  function setDisconnecting(): void {
    status.value = 'disconnecting'
  }

  /** The system proxy now points at the running core, as a step recorded or the host said. */
  function setConnected(nodeId?: RunningNodeId | null): void {
    status.value = 'connected'
    connectedNodeId.value = nodeId ?? activeNodeId.value
    connectedAt.value = new Date()
    persist()
  }

  /**
   * What is known of the running core changes, not the session it carries (its outbounds are in
   * doubt, say): the snapshot is replaced without moving `sessionVersion`, so what the session's
   * beat began (a crash restart among it) goes on.
   */
  function amendSession(snapshot: SessionSnapshot): void {
    session.value = snapshot
  }

  function invalidateOperations(): void {
    queue.invalidate()
    sessionVersion.value += 1
  }

  /** The connection is over; heartbeats of the session that ended drop what they were doing. */
  function setDisconnected(): void {
    sessionVersion.value += 1
    status.value = 'disconnected'
    connectedNodeId.value = null
    connectedAt.value = null
    persist()
  }

  function setError(): void {
    status.value = 'error'
  }

  function setSwitching(flag: boolean): void {
    isSwitching.value = flag
  }

  function switchedToNode(nodeId: RunningNodeId): void {
    activeNodeId.value = nodeId
    connectedNodeId.value = nodeId
    isSwitching.value = false
    persist()
  }

  /** For what the user asked for: supersedes every earlier session operation. */
  function runSessionOperation<T>(fn: Operation<T>): Promise<T | false> {
    sessionVersion.value += 1
    return queue.run(fn)
  }

  /** For what must happen whatever the user asks next (a disconnect): supersedes, and is never cancelled. */
  function runKeptSessionOperation<T>(fn: Operation<T>): Promise<T> {
    sessionVersion.value += 1
    return queue.runKept(fn)
  }

  /** For what the system does on its own: cancelled by any later user action. */
  function enqueueSessionOperation<T>(fn: Operation<T>): Promise<T | false> {
    return queue.enqueue(fn)
  }

  /** For what the system must learn in turn whatever the user does next: never cancelled. */
  function enqueueKeptSessionOperation<T>(fn: Operation<T>): Promise<T> {
    return queue.enqueueKept(fn)
  }

  /** A connected session stored by an earlier front end, which this one would take up. */
  function hasStoredConnection(): boolean {
    return status.value === 'disconnected' && parseStoredNodeId(localStorage.getItem(STORAGE_KEYS.connectedNodeId)) !== null
  }

  /**
   * Takes up a core that survived a reload of the front end, and a connected session when the
   * system proxy points at our local inbound on `proxyPort` (null: it does not). Returns whether
   * a connected session was restored. The snapshot is assigned without moving `sessionVersion`.
   */
  function restoreFromStorage(coreRunning: boolean, proxyPort: number | null): boolean {
    if (!coreRunning) {
      removeNodeKeys()
      resetTraffic()
      return false
    }
    trafficBaseline = parseBaseline(localStorage.getItem(STORAGE_KEYS.trafficBaseline))
    const active = parseStoredNodeId(localStorage.getItem(STORAGE_KEYS.activeNodeId))
    const connected = parseStoredNodeId(localStorage.getItem(STORAGE_KEYS.connectedNodeId))
    if (active !== null) {
      // A page that opens again finds the full snapshot still in memory; storage holds only part of it.
      const keep = xrayStatus.value === 'running' && session.value !== null && sameId(activeNodeId.value, active)
      facts.core = true
      xrayStatus.value = 'running'
      activeNodeId.value = active
      if (!keep) session.value = parseSnapshot(localStorage.getItem(STORAGE_KEYS.runningSession))
    }
    // Only a front end that knows of no connection takes one up: one that failed to disconnect,
    // or is under way, knows better than what was stored before.
    if (connected === null || status.value !== 'disconnected' || proxyPort === null) return false
    facts.proxy = true
    facts.proxyPort = proxyPort
    status.value = 'connected'
    connectedNodeId.value = connected
    const storedAt = localStorage.getItem(STORAGE_KEYS.connectedAt)
    const at = storedAt ? new Date(storedAt) : null
    connectedAt.value = at && !Number.isNaN(at.getTime()) ? at : new Date()
    return true
  }

  function clearState(): void {
    invalidateOperations()
    resetTraffic()
    setSession(null)
    status.value = 'disconnected'
    xrayStatus.value = 'stopped'
    activeNodeId.value = null
    connectedNodeId.value = null
    connectedAt.value = null
    isSwitching.value = false
    failure.value = null
    serviceEndedReason.value = null
    removeNodeKeys()
  }

  return {
    status,
    xrayStatus,
    activeNodeId,
    connectedNodeId,
    connectedAt,
    isSwitching,
    session,
    sessionVersion,
    facts: readonly(facts),
    failure: readonly(failure),
    error,
    serviceEndedReason: readonly(serviceEndedReason),
    isConnected,
    isConnecting,
    isDisconnecting,
    isXrayRunning,
    isXrayStarting,
    setXrayStarting,
    setXrayRunning,
    setXrayStopped,
    recordCoreStopped,
    recordCoreDied,
    setXrayError,
    setConnecting,
    setDisconnecting,
    setConnected,
    setDisconnected,
    setError,
    setSwitching,
    switchedToNode,
    setSession,
    amendSession,
    recordFacts,
    reportFailure,
    clearFailure,
    noteServiceEnded,
    dismissServiceEnded,
    onIdle,
    invalidateOperations,
    runSessionOperation,
    runKeptSessionOperation,
    enqueueSessionOperation,
    enqueueKeptSessionOperation,
    operationsBusy: () => queue.busy(),
    hasStoredConnection,
    restoreFromStorage,
    clearState,
    resetTraffic,
    trafficToken,
    takeTraffic,
  }
})
