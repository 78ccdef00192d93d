/**
 * The node catalogue: the node list with measured latencies, the user's choice and favourites,
 * the automatic recommendation, and the rest of the service's client configuration (account
 * credentials, Xray template, relay servers, membership rights, routing presets).
 *
 * A fetched configuration belongs to one context key (session, account, device, manual and
 * effective region). Every asynchronous step compares its ticket, the key or the node-list
 * revision before it writes, so a late answer for another context never lands.
 */
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { clientApi, userApi } from '@/api/endpoints'
import { type ApiEnvelope } from '@/api/api-client'
import { features, type ServersFeature } from '@/app/features'
import { getVersion, testNodeLatency, XRAY_API_PORT_DEFAULT } from '@/bridge/native-commands'
import { currentLocale } from '@/i18n'
import {
  AUTO_SELECT_NODE,
  AUTO_SELECT_NODE_ID,
  mapNode,
  pickRecommendedNode,
  pickRecommendedVideoNode,
  type NodeRecord,
  type ServiceNode,
} from '@/nodes/catalogue'
import { normalizeCountryCode } from '@/utils/country'
import {
  buildRelayMemberOutbounds as relayMembersFromSource,
  buildYoutubeOutbound as youtubeFromSource,
  cloneJson,
  getNodeConfig as nodeConfigFromSource,
  getOutboundsForSwitch as switchOutboundsFromSource,
  isPlainObject,
  type AssemblySource,
  type NodeId,
  type RelayServer,
  type XrayObject,
} from '@/xray/assembly'
import { parseStoredNodeId, useConnectionStore, type SessionSnapshot } from './connection'
import { useSettingsStore } from './settings'
import type { UserProfile } from '@/api/session'
import { useUserStore, type Membership } from './user'

export * from '@/nodes/catalogue'
export { relayMemberOutbounds, LAN_HTTP_PORT_OFFSET, LAN_SOCKS_PORT_OFFSET } from '@/xray/assembly'

export interface UserInfo {
  uuid?: string
  email?: string
  [key: string]: unknown
}

export interface ClientTemplate {
  config?: XrayObject
  [key: string]: unknown
}

export interface MembershipInfo {
  node_selection_mode?: string
  is_active?: boolean
  traffic_limit?: number
  traffic_used?: number
  level_name?: string
  expires_at?: string | null
  [key: string]: unknown
}

/** The `data` of `/client/config`. */
export interface ClientConfigData {
  user?: UserInfo | null
  client_template?: ClientTemplate | null
  cn_relay_servers?: RelayServer[] | null
  membership?: MembershipInfo | null
  routing_presets?: XrayObject | null
  nodes?: ServiceNode[] | null
  [key: string]: unknown
}

export const SELECTION_KEYS = {
  selectedNodeId: 'selectedNodeId',
  lastConnectedNodeId: 'lastConnectedNodeId',
  favoriteNodeIds: 'favoriteNodeIds',
} as const

export const LATENCY_TEST_DEADLINE_MS = 5000
export const LATENCY_TEST_WORKERS = 8

/** Service refusals that empty the catalogue. */
const REFUSALS = new Set(['NO_MEMBERSHIP', 'NO_RELAY_AVAILABLE', 'NO_RELAY_PATH_AVAILABLE'])

function sameId(a: unknown, b: unknown): boolean {
  return a === b || (a != null && b != null && String(a) === String(b))
}

function readFavorites(text: string | null): NodeId[] {
  if (text === null) return []
  try {
    const parsed: unknown = JSON.parse(text)
    if (!Array.isArray(parsed)) return []
    return parsed.filter((id): id is NodeId => (typeof id === 'number' && Number.isFinite(id)) || (typeof id === 'string' && id !== ''))
  } catch {
    return []
  }
}

export const useServersStore = defineStore('servers', () => {
  const nodes = ref<NodeRecord[]>([])
  const selectedNodeId = ref<NodeId | null>(null)
  const lastConnectedNodeId = ref<NodeId | null>(null)
  const favoriteNodeIds = ref<NodeId[]>([])
  const recommendedNodeId = ref<NodeId | null>(null)
  const recommendedYoutubeNodeId = ref<NodeId | null>(null)
  // Service payloads are only ever replaced whole; no deep reactivity needed.
  const userInfo = shallowRef<UserInfo | null>(null)
  const clientTemplate = shallowRef<ClientTemplate | null>(null)
  const cnRelayServers = shallowRef<RelayServer[] | null>(null)
  const membershipInfo = shallowRef<MembershipInfo | null>(null)
  const noMembership = ref(false)
  const routingPresets = shallowRef<XrayObject | null>(null)
  const configContext = ref<string | null>(null)
  const configRequest = ref(0)
  const configRevision = ref(0)
  const isTestingAll = ref(false)
  const isLoading = ref(false)

  const findNode = (id: unknown): NodeRecord | undefined => nodes.value.find((node) => sameId(node.id, id))

  const onlineNodes = computed(() => nodes.value.filter((node) => node.online))
  const recommendedNode = computed(() => findNode(recommendedNodeId.value) ?? null)
  const recommendedYoutubeNode = computed(() => findNode(recommendedYoutubeNodeId.value) ?? null)
  const canFreeSelectNode = computed(() => membershipInfo.value?.node_selection_mode === 'free_select')
  const isRelayMode = computed(() => Array.isArray(cnRelayServers.value) && cnRelayServers.value.length > 0)
  const selectedNode = computed<NodeRecord | null>(() => {
    const id = selectedNodeId.value
    if (id === null) return null
    if (id === AUTO_SELECT_NODE_ID) {
      const actual = recommendedNode.value
      return { ...AUTO_SELECT_NODE, tags: [], latency: actual?.latency, actualNode: actual }
    }
    return findNode(id) ?? null
  })

  function saveSelection(): void {
    localStorage.setItem(SELECTION_KEYS.selectedNodeId, selectedNodeId.value === null ? '' : String(selectedNodeId.value))
    localStorage.setItem(
      SELECTION_KEYS.lastConnectedNodeId,
      lastConnectedNodeId.value === null ? '' : String(lastConnectedNodeId.value),
    )
    localStorage.setItem(SELECTION_KEYS.favoriteNodeIds, JSON.stringify(favoriteNodeIds.value))
  }

  function updateRecommendedNode(): void {
    recommendedNodeId.value = pickRecommendedNode(onlineNodes.value, isRelayMode.value)
    recommendedYoutubeNodeId.value = pickRecommendedVideoNode(onlineNodes.value, isRelayMode.value)
  }

  function setNodes(list: NodeRecord[]): void {
    configRevision.value += 1
    isTestingAll.value = false
    nodes.value = list
    updateRecommendedNode()
  }

  function selectNode(id: NodeId): void {
    if (id !== AUTO_SELECT_NODE_ID && !canFreeSelectNode.value) {
      console.warn('[selectNode] auto_only 用户尝试选择手动节点，强制切回优选')
      selectedNodeId.value = AUTO_SELECT_NODE_ID
    } else {
      selectedNodeId.value = id
    }
    saveSelection()
  }

  function setLastConnectedNode(id: NodeId | null): void {
    lastConnectedNodeId.value = id
    saveSelection()
  }

  function toggleFavorite(id: NodeId): void {
    const list = favoriteNodeIds.value
    favoriteNodeIds.value = list.some((f) => sameId(f, id)) ? list.filter((f) => !sameId(f, id)) : [...list, id]
    saveSelection()
  }

  const isFavorite = (id: NodeId): boolean => favoriteNodeIds.value.some((f) => sameId(f, id))

  function updateNodeLatency(id: NodeId, latency: number): void {
    const node = findNode(id)
    if (node) node.latency = latency
  }

  function setLoading(loading: boolean): void {
    isLoading.value = loading
  }

  function setUserInfo(value: UserInfo | null): void {
    userInfo.value = value
  }

  function setClientTemplate(value: ClientTemplate | null): void {
    clientTemplate.value = value
  }

  function setRoutingPresets(value: XrayObject | null): void {
    routingPresets.value = value
  }

  function setCnRelayServers(value: RelayServer[] | null): void {
    cnRelayServers.value = value
    // Relay mode ranks by the service's relay latencies instead of local tests.
    updateRecommendedNode()
  }

  function setMembershipInfo(value: MembershipInfo | null): void {
    membershipInfo.value = value
    if (value?.node_selection_mode !== 'free_select' && selectedNodeId.value !== null && selectedNodeId.value !== AUTO_SELECT_NODE_ID) {
      selectedNodeId.value = AUTO_SELECT_NODE_ID
      saveSelection()
    }
  }

  function loadFromStorage(): void {
    selectedNodeId.value = parseStoredNodeId(localStorage.getItem(SELECTION_KEYS.selectedNodeId))
    lastConnectedNodeId.value = parseStoredNodeId(localStorage.getItem(SELECTION_KEYS.lastConnectedNodeId))
    favoriteNodeIds.value = readFavorites(localStorage.getItem(SELECTION_KEYS.favoriteNodeIds))
    if (selectedNodeId.value === null && lastConnectedNodeId.value !== null) selectedNodeId.value = lastConnectedNodeId.value
  }

  function clearState(): void {
    configRequest.value += 1
    configRevision.value += 1
    nodes.value = []
    selectedNodeId.value = null
    lastConnectedNodeId.value = null
    favoriteNodeIds.value = []
    recommendedNodeId.value = null
    recommendedYoutubeNodeId.value = null
    userInfo.value = null
    clientTemplate.value = null
    cnRelayServers.value = null
    membershipInfo.value = null
    noMembership.value = false
    routingPresets.value = null
    configContext.value = null
    isTestingAll.value = false
    isLoading.value = false
    for (const key of Object.values(SELECTION_KEYS)) localStorage.removeItem(key)
  }

  // ---- configuration assembly over the live state ----

  const settingsStore = useSettingsStore()
  const source: AssemblySource = {
    get nodes() {
      return nodes.value
    },
    get recommendedNodeId() {
      return recommendedNodeId.value
    },
    get recommendedYoutubeNodeId() {
      return recommendedYoutubeNodeId.value
    },
    get canFreeSelectNode() {
      return canFreeSelectNode.value
    },
    get userInfo() {
      return userInfo.value as AssemblySource['userInfo']
    },
    get template() {
      return clientTemplate.value?.config ?? null
    },
    get relays() {
      return cnRelayServers.value
    },
    get routingPresets() {
      return routingPresets.value
    },
    get xray() {
      return settingsStore.settings.xray
    },
    get lanShare() {
      return settingsStore.settings.lanShare
    },
  }

  /** The whole core configuration for a node id or "auto"; null when it cannot be built. */
  function getNodeConfig(nodeId: NodeId, localPort: number, apiPort: number = XRAY_API_PORT_DEFAULT): XrayObject | null {
    return nodeConfigFromSource(source, nodeId, localPort, apiPort, {
      refreshRecommendation: () => {
        updateRecommendedNode()
        return recommendedNodeId.value
      },
    })
  }

  const getOutboundsForSwitch = (nodeId: NodeId): XrayObject[] | null => switchOutboundsFromSource(source, nodeId)
  const buildRelayMemberOutbounds = (relay: RelayServer, nodeId: NodeId): XrayObject[] =>
    relayMembersFromSource(source, relay, nodeId)
  const buildYoutubeOutbound = (mainNodeId: NodeId): XrayObject | null => youtubeFromSource(source, mainNodeId)

  return {
    nodes,
    selectedNodeId,
    lastConnectedNodeId,
    favoriteNodeIds,
    recommendedNodeId,
    recommendedYoutubeNodeId,
    userInfo,
    clientTemplate,
    cnRelayServers,
    membershipInfo,
    noMembership,
    routingPresets,
    configContext,
    configRequest,
    configRevision,
    isTestingAll,
    isLoading,
    selectedNode,
    onlineNodes,
    recommendedNode,
    recommendedYoutubeNode,
    canFreeSelectNode,
    isRelayMode,
    setNodes,
    selectNode,
    setLastConnectedNode,
    toggleFavorite,
    isFavorite,
    updateNodeLatency,
    updateRecommendedNode,
    setLoading,
    setUserInfo,
    setClientTemplate,
    setRoutingPresets,
    setCnRelayServers,
    setMembershipInfo,
    loadFromStorage,
    clearState,
    getNodeConfig,
    getOutboundsForSwitch,
    buildRelayMemberOutbounds,
    buildYoutubeOutbound,
  }
})

// ---- module operations ----

function contextParts(): unknown[] {
  const user = useUserStore()
  const settings = useSettingsStore()
  const profile = user.profile as { id?: unknown } | null
  return [
    user.sessionEpoch,
    profile?.id ?? null,
    user.deviceDbId ?? null,
    user.xrayUuid ?? null,
    normalizeCountryCode(settings.settings.countryCode),
    settings.effectiveCountryCode ?? null,
  ]
}

/** The context a fetched configuration belongs to: session, account, device, manual and effective region. */
export function configContextKey(): string {
  return JSON.stringify(contextParts())
}

function errorCode(error: unknown): string | undefined {
  if (error !== null && typeof error === 'object' && 'code' in error) {
    const code = (error as { code: unknown }).code
    return typeof code === 'string' ? code : undefined
  }
  return undefined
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
export function buildSessionSnapshot(nodeId: NodeId, config: XrayObject | null): SessionSnapshot {
  const store = useServersStore()
  const node =
    nodeId === AUTO_SELECT_NODE_ID || !store.canFreeSelectNode
      ? store.recommendedNode
      : (store.nodes.find((n) => sameId(n.id, nodeId)) ?? null)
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

function probeUntil(node: NodeRecord, deadline: number): Promise<number> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const expired = new Promise<number>((resolve) => {
    timer = setTimeout(() => resolve(-1), Math.max(0, deadline - Date.now()))
  })
  const probe = testNodeLatency(node.serverIp!, node.serverPort!).then(
    (result) => (result.success && Number.isFinite(result.latency) && result.latency > 0 ? result.latency : -1),
    () => -1,
  )
  return Promise.race([probe, expired]).finally(() => clearTimeout(timer))
}

/**
 * Measures every online node, at most eight at a time and all within one 5-second deadline.
 * Not in relay mode, not while connected or connecting, and never twice at once.
 */
export async function testAllNodeLatencies(): Promise<void> {
  const store = useServersStore()
  const connection = useConnectionStore()
  if (store.isRelayMode || connection.isConnected || connection.isConnecting || store.isTestingAll) return

  const revision = store.configRevision
  const key = configContextKey()
  const isCurrent = () =>
    store.configRevision === revision &&
    configContextKey() === key &&
    !store.isRelayMode &&
    !connection.isConnected &&
    !connection.isConnecting

  store.isTestingAll = true
  try {
    const candidates = store.onlineNodes.filter((node) => node.serverIp && node.serverPort)
    const deadline = Date.now() + LATENCY_TEST_DEADLINE_MS
    let next = 0
    const worker = async () => {
      while (isCurrent() && Date.now() < deadline && next < candidates.length) {
        const node = candidates[next++]!
        const latency = await probeUntil(node, deadline)
        if (isCurrent()) store.updateNodeLatency(node.id, latency)
      }
    }
    await Promise.all(Array.from({ length: Math.min(LATENCY_TEST_WORKERS, candidates.length) }, worker))
    if (isCurrent()) {
      store.updateRecommendedNode()
      if (store.selectedNodeId === null && store.recommendedNodeId !== null) store.selectNode(AUTO_SELECT_NODE_ID)
    }
  } finally {
    if (store.configRevision === revision) store.isTestingAll = false
  }
}

/** After sign-in: profile and membership, then the client configuration and the announcements. */
export async function refreshAccountData(fallbackCountry = 'Unknown'): Promise<void> {
  const user = useUserStore()
  const epoch = user.sessionEpoch
  const [profile, membership] = await Promise.allSettled([
    userApi.getProfile() as Promise<ApiEnvelope<UserProfile>>,
    userApi.getMembershipStatus() as Promise<ApiEnvelope<Membership>>,
  ])
  if (user.sessionEpoch !== epoch) return
  if (profile.status === 'fulfilled' && profile.value?.data) user.setUser(profile.value.data)
  if (membership.status === 'fulfilled' && membership.value?.data) user.setMembership(membership.value.data)
  for (const result of [profile, membership]) if (result.status === 'rejected') throw result.reason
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
