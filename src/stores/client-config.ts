/**
 * The client configuration of the servers store: its fetch for the current context,
 * the running-session snapshot of a core started from it, the account refresh after sign-in, and
 * the catalogue as the shell's start-up and logout see it (loaded after start-up).
 */
import { type ApiEnvelope } from '@/api/api-client'
import { clientApi } from '@/api/endpoints'
import { features, type ServersFeature } from '@/stores/features'
import { getVersion } from '@/bridge/native-commands'
import { currentLocale } from '@/i18n'
import { AUTO_SELECT_NODE_ID, mapNode } from '@/nodes/catalogue'
import { normalizeCountryCode } from '@/utils/country'
import { isPlainObject } from '@/utils/plain-object'
import { findById } from '@/utils/same-id'
import { cloneJson, type ServiceNodeId, type XrayObject } from '@/xray/assembly'
import { useConnectionStore, type SessionSnapshot } from './connection'
import { testAllNodeLatencies } from './latency'
import { configContextKey, contextParts, useServersStore, type ClientConfigData } from './servers'
import { useSettingsStore } from './settings'
import { refreshProfileAndMembership } from './user'

/** Service refusals that empty the catalogue. */
const REFUSALS = new Set(['NO_MEMBERSHIP', 'NO_RELAY_AVAILABLE', 'NO_RELAY_PATH_AVAILABLE'])

function errorCode(error: unknown): string | undefined {
  if (error !== null && typeof error === 'object' && 'code' in error) {
    const code = (error as { code: unknown }).code
    return typeof code === 'string' ? code : undefined
  }
  return undefined
}

// Told whenever a fetch has put the configuration of the current context into the store.
const arrivals = new Set<() => void>()

/**
 * Calls `listener` whenever a fetch has put the configuration of the current context into the
 * store, whoever fetched it: the session owner, which sits above the stores, takes it up.
 */
export function onConfigurationApplied(listener: () => void): void {
  arrivals.add(listener)
}

/**
 * Fetches `/client/config` for the current context and applies it. Null when superseded, when
 * the answer carries no data, or when the service refuses for lack of membership; the two relay
 * refusals and every other error are raised.
 */
export async function fetchClientConfig(fallbackCountry = 'Unknown'): Promise<ClientConfigData | null> {
  const store = useServersStore()
  const settings = useSettingsStore()
  const connection = useConnectionStore()

  store.configRequest += 1
  const ticket = store.configRequest
  const accountPart = JSON.stringify(contextParts().slice(0, 5))

  if (!normalizeCountryCode(settings.settings.countryCode)) {
    await settings.initCountrySettings()
    if (store.configRequest !== ticket || JSON.stringify(contextParts().slice(0, 5)) !== accountPart) return null
  }

  const key = configContextKey()
  const isCurrent = () => store.configRequest === ticket && configContextKey() === key

  if (store.configContext !== key) {
    store.setNodes([])
    store.setCnRelayServers(null)
    store.configContext = null
  }

  const region = settings.effectiveCountryCode
  // Without any region, a fetch through the tunnel would get the node's country's configuration.
  if (!region && connection.isConnected) return null

  try {
    const version = await getVersion()
    if (!isCurrent()) return null
    const answer = (await clientApi.getConfig(region, version, settings.settings.language, { isCurrent })) as ApiEnvelope<ClientConfigData>
    if (!isCurrent()) return null
    if (!answer || answer.success === false || !isPlainObject(answer.data)) return null
    const data = answer.data

    const previous = new Map(store.nodes.map((node) => [String(node.id), node]))
    store.noMembership = false
    store.setUserInfo(data.user ?? null)
    store.setClientTemplate(data.client_template ?? null)
    store.setCnRelayServers(data.cn_relay_servers ?? null)
    store.setMembershipInfo(data.membership ?? null)
    store.setRoutingPresets(data.routing_presets ?? null)
    store.configContext = key
    const keepLatency = !store.isRelayMode
    const list = (Array.isArray(data.nodes) ? data.nodes : []).map((entry) => {
      const node = mapNode(entry, fallbackCountry)
      const before = previous.get(String(node.id))
      // An unchanged node keeps its measurement, so a refetch does not force a new test.
      if (keepLatency && before && before.latency !== undefined && before.serverIp === node.serverIp && before.serverPort === node.serverPort) {
        node.latency = before.latency
      }
      return node
    })
    store.setNodes(list)
    for (const listener of arrivals) listener()
    return data
  } catch (error) {
    if (!isCurrent()) return null
    const code = errorCode(error)
    if (code && REFUSALS.has(code)) {
      store.setMembershipInfo(null)
      store.setCnRelayServers(null)
      store.setNodes([])
      store.configContext = null
      store.noMembership = code === 'NO_MEMBERSHIP'
      if (code === 'NO_MEMBERSHIP') return null
    }
    throw error
  }
}

/** The running-session snapshot for a core started with `config` for `nodeId` (or "auto"). */
export function buildSessionSnapshot(nodeId: ServiceNodeId, config: XrayObject | null): SessionSnapshot {
  const store = useServersStore()
  const node =
    nodeId === AUTO_SELECT_NODE_ID || !store.canFreeSelectNode
      ? store.recommendedNode
      : (findById(store.nodes, nodeId) ?? null)
  const outbounds: unknown = store.clientTemplate?.config?.outbounds
  const sample = Array.isArray(outbounds) ? (outbounds.find((o) => isPlainObject(o) && o.tag === 'sample') ?? null) : null
  const started: unknown = config?.outbounds
  const youtube = Array.isArray(started) ? (started.find((o) => isPlainObject(o) && o.tag === 'youtube-out') ?? null) : null
  return cloneJson({
    node,
    relays: store.cnRelayServers ?? [],
    sample,
    user: store.userInfo,
    youtube,
    context: store.configContext,
  }) as unknown as SessionSnapshot
}

/** After sign-in: profile and membership, then the client configuration and the announcements. */
export async function refreshAccountData(fallbackCountry = 'Unknown'): Promise<void> {
  if (!(await refreshProfileAndMembership())) return
  await fetchClientConfig(fallbackCountry)
  await features().announcements?.fetchAnnouncements(useSettingsStore().settings.language || currentLocale())
}

/** The node catalogue as the shell's start-up and logout see it. */
export function serversFeature(): ServersFeature {
  return {
    loadFromStorage: () => useServersStore().loadFromStorage(),
    nodeCount: () => useServersStore().nodes.length,
    setLoading: (loading) => useServersStore().setLoading(loading),
    isRelayMode: () => useServersStore().isRelayMode,
    async fetchClientConfig(label) {
      const data = await fetchClientConfig(label)
      if (!data) return null
      const store = useServersStore()
      return { nodeCount: store.nodes.length, relayCount: store.cnRelayServers?.length ?? 0 }
    },
    testAllNodeLatencies: () => testAllNodeLatencies(),
    clearState: () => useServersStore().clearState(),
  }
}
