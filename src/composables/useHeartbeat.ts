/**
 * The heartbeat of a connected session: at once and then every minute it checks the core's
 * health (restarting a crashed core), reports the traffic since the last beat to the service and
 * carries out the answer: new traffic figures, a forced disconnect, a new relay set applied to
 * the running core, a configuration refresh, an announcement.
 *
 * A beat belongs to the session version it started under: when the version moves (a new
 * session, a disconnect) or the store leaves "connected", it drops what it was doing, except the
 * service's forced disconnect, which ends the session whatever happened meanwhile. Changes to
 * the core are the session owner's, which runs them behind any user action and yields to it.
 */
import { onScopeDispose } from 'vue'
import { clientApi } from '@/api/endpoints'
import { type ApiEnvelope } from '@/api/api-client'
import { checkXrayHealth, getVersion, getXrayStats } from '@/bridge/native-commands'
import { applyRelayChange, coreSurvived, recoverCrashedCore } from '@/connection/session'
import type { useConnectionStore } from '@/stores/connection'
import type { useDebugStore } from '@/stores/debug'
import { relayMemberOutbounds } from '@/xray/assembly'
import { type useServersStore } from '@/stores/servers'
import type { useSettingsStore } from '@/stores/settings'
import type { useUserStore } from '@/stores/user'
import { messageOf } from '@/utils/message'
import { isPlainObject } from '@/utils/plain-object'
import { sameId } from '@/utils/same-id'
import { cloneJson, type Credentials, type RelayServer, type XrayObject } from '@/xray/assembly'

export const HEARTBEAT_INTERVAL_MS = 60_000

export interface HeartbeatOptions {
  connectionStore: ReturnType<typeof useConnectionStore>
  serversStore: ReturnType<typeof useServersStore>
  userStore: ReturnType<typeof useUserStore>
  settingsStore: ReturnType<typeof useSettingsStore>
  debugStore: ReturnType<typeof useDebugStore>
  onForceDisconnect(reason: string): void
  onAnnouncement(announcement: unknown): void
  onConfigUpdated(): void | Promise<void>
  /** Restarts the connected core of session `version` with a fresh configuration. */
  onRebuildRestart(version: number): void | Promise<void>
  startTunnelProbe(): void
  stopTunnelProbe(): void
}

/** The `data` of a heartbeat answer, as far as it is used. */
export interface HeartbeatAnswer {
  traffic_used?: unknown
  traffic_limit?: unknown
  force_disconnect?: unknown
  disconnect_reason?: unknown
  relay_delta?: unknown
  config_updated?: unknown
  announcement?: unknown
}

export interface RelayDeltaPlan {
  relays: RelayServer[]
  removeTags: string[]
  addOutbounds: XrayObject[]
  youtube: XrayObject | null
  added: number
  removed: number
}

/** A relay the core can chain through: it needs an id for its tags and an address to dial. */
function isUsableRelay(entry: unknown): entry is RelayServer {
  if (!isPlainObject(entry)) return false
  const { id, server_ip: address } = entry
  const hasId = (typeof id === 'number' && Number.isFinite(id)) || (typeof id === 'string' && id.trim() !== '')
  return hasId && typeof address === 'string' && address.trim() !== ''
}

const isRelayId = (id: unknown): boolean => (typeof id === 'number' && Number.isFinite(id)) || typeof id === 'string'

/**
 * What a relay change does to a running session: the resulting relay list, the outbound tags to
 * remove and the outbounds to add. The relay set never becomes empty: the last removal is kept.
 */
export function planRelayDelta(
  session: { relays: unknown[]; node: unknown; sample?: unknown; user?: unknown; youtube?: unknown },
  delta: { add: unknown[]; remove: unknown[] },
  onLastMemberKept: () => void,
): RelayDeltaPlan {
  const present = session.relays as RelayServer[]
  const presentIds = new Set(present.map((relay) => String(relay.id)))
  const removeIds = delta.remove.map(String).filter((id, index, list) => presentIds.has(id) && list.indexOf(id) === index)
  const added = delta.add.filter(isUsableRelay).filter((relay) => !presentIds.has(String(relay.id)))
  const kept = () => present.filter((relay) => !removeIds.includes(String(relay.id)))
  if (removeIds.length > 0 && kept().length + added.length === 0) {
    removeIds.pop()
    onLastMemberKept()
  }
  const relays = [...kept(), ...added]
  const removeTags = removeIds.flatMap((id) => [`proxy-${id}`, `relay-${id}`])
  const credentials = session.user as Credentials
  const addOutbounds = added.flatMap((relay) =>
    relayMemberOutbounds(relay, session.node as never, session.sample as XrayObject, credentials),
  )
  let youtube: XrayObject | null = null
  const firstBefore = present[0]?.id
  const firstAfter = relays[0]?.id
  if (isPlainObject(session.youtube) && relays.length > 0 && !sameId(firstBefore, firstAfter)) {
    youtube = cloneJson(session.youtube)
    youtube.streamSettings = isPlainObject(youtube.streamSettings) ? youtube.streamSettings : {}
    const stream = youtube.streamSettings as XrayObject
    stream.sockopt = isPlainObject(stream.sockopt) ? stream.sockopt : {}
    ;(stream.sockopt as XrayObject).dialerProxy = `relay-${firstAfter}`
    removeTags.push('youtube-out')
    addOutbounds.push(youtube)
  }
  return { relays, removeTags, addOutbounds, youtube, added: delta.add.length, removed: removeIds.length }
}

function reasonOf(data: HeartbeatAnswer): string {
  return typeof data.disconnect_reason === 'string' ? data.disconnect_reason : ''
}

export function useHeartbeat(options: HeartbeatOptions) {
  const { connectionStore: connection, serversStore: servers, userStore: user, settingsStore: settings, debugStore: debug } =
    options

  let timer: ReturnType<typeof setInterval> | undefined
  let inFlight = false
  // Moves with every stop, so a start whose first beat outlived a stop starts no timers, and a
  // start after that stop is not mistaken for the one still sending its first beat.
  let run = 0
  let startingRun: number | null = null

  /** The account's traffic figures, which hold whatever became of the session the beat was sent for. */
  function applyFigures(data: HeartbeatAnswer): void {
    const figures: Record<string, number> = {}
    for (const key of ['traffic_used', 'traffic_limit'] as const) {
      const value = data[key]
      if (typeof value === 'number' && Number.isFinite(value)) figures[key] = value
    }
    if (Object.keys(figures).length > 0) user.setMembership({ ...(user.membership ?? {}), ...figures })
  }

  function applyAnswer(data: HeartbeatAnswer, version: number): void {
    applyFigures(data)
    if (data.force_disconnect === true) {
      options.onForceDisconnect(reasonOf(data))
      return
    }
    if (data.relay_delta !== undefined && data.relay_delta !== null) void applyRelayDelta(data.relay_delta, version)
    if (data.config_updated === true && connection.isConnected) void options.onConfigUpdated()
    if (isPlainObject(data.announcement)) options.onAnnouncement(data.announcement)
  }

  async function sendHeartbeat(): Promise<void> {
    if (inFlight || !connection.isConnected) return
    inFlight = true
    const version = connection.sessionVersion
    const epoch = user.sessionEpoch
    const isBeatCurrent = () => connection.sessionVersion === version && connection.isConnected
    try {
      // Asked of every core the host was left with, also one whose last restart went wrong.
      if (connection.facts.core) {
        const health = await checkXrayHealth(true)
        if (!isBeatCurrent()) return
        if (health === 'running') coreSurvived()
        if (health === 'crashed') {
          const outcome = await recoverCrashedCore(isBeatCurrent)
          if (outcome === 'stopped') stopHeartbeat()
          if (outcome !== 'restarted') return
        }
      }

      const core = connection.trafficToken()
      const stats = await getXrayStats()
      if (!isBeatCurrent()) return
      const traffic = connection.takeTraffic(stats, core)

      const clientVersion = await getVersion()
      if (!isBeatCurrent()) return
      const relays = connection.session?.relays ?? []
      const body = {
        device_id: user.deviceId,
        connected_node_id: connection.connectedNodeId,
        ...(relays.length > 0 ? { active_relay_ids: relays.map((relay) => (relay as RelayServer).id) } : {}),
        client_version: clientVersion,
        upload: traffic.upload,
        download: traffic.download,
        lang: settings.settings.language,
      }
      const answer = (await clientApi.heartbeat(body)) as ApiEnvelope<unknown> | null
      const data = answer?.success && isPlainObject(answer.data) ? (answer.data as HeartbeatAnswer) : null
      if (!isBeatCurrent()) {
        // The service's word stands although the session moved on while it was asked (a pick, a
        // restart, a disconnect): its figures, and its end of the session. Only a sign-out voids it.
        if (!data || user.sessionEpoch !== epoch) return
        applyFigures(data)
        if (data.force_disconnect === true) options.onForceDisconnect(reasonOf(data))
        return
      }
      if (data) applyAnswer(data, version)
    } catch (error) {
      if (isBeatCurrent()) debug.error('心跳失败', messageOf(error))
    } finally {
      inFlight = false
    }
  }

  async function applyRelayDelta(delta: unknown, version: number = connection.sessionVersion): Promise<void> {
    if (!isPlainObject(delta)) return
    // Entries the core could not chain through are dropped before anything is asked of it.
    const add = Array.isArray(delta.add) ? delta.add.filter(isUsableRelay) : []
    const remove = Array.isArray(delta.remove) ? delta.remove.filter(isRelayId) : []
    if (add.length === 0 && remove.length === 0) return

    const change = await applyRelayChange(version, (session) =>
      planRelayDelta(session, { add, remove }, () => debug.warn('成员归零保护：保留最后一个入口不删')),
    )
    if (change !== 'rebuild' || connection.sessionVersion !== version) return
    await options.onConfigUpdated()
    if (
      connection.sessionVersion === version &&
      connection.isConnected &&
      servers.configContext === connection.session?.context
    ) {
      await options.onRebuildRestart(version)
    }
  }

  // Set when the page that owns this heartbeat is gone: nothing may start supervision after it.
  let disposed = false

  async function startHeartbeat(): Promise<void> {
    if (disposed) return
    if (timer !== undefined) {
      // A restart while connected can stop the probe on its way (a tick that saw "connecting")
      // while the beat timer lives on; the tunnel must not stay unwatched.
      if (connection.isConnected) options.startTunnelProbe()
      return
    }
    if (startingRun === run) return
    const own = run
    startingRun = own
    try {
      await sendHeartbeat()
    } finally {
      if (startingRun === own) startingRun = null
    }
    if (own !== run || timer !== undefined || !connection.isConnected) return
    options.startTunnelProbe()
    timer = setInterval(() => {
      if (!connection.isConnected) {
        stopHeartbeat()
        return
      }
      void sendHeartbeat()
    }, HEARTBEAT_INTERVAL_MS)
  }

  function stopHeartbeat(): void {
    run += 1
    options.stopTunnelProbe()
    clearInterval(timer)
    timer = undefined
  }

  onScopeDispose(() => {
    disposed = true
    stopHeartbeat()
  })

  return { startHeartbeat, stopHeartbeat, sendHeartbeat, applyRelayDelta }
}
