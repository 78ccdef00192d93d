/**
 * The node catalogue: the node list with measured latencies, the user's choice and favourites,
 * the automatic recommendation, and the rest of the service's client configuration (account
 * credentials, Xray template, relay servers, membership rights, routing presets).
 *
 * A fetched configuration belongs to one context key (session, account, device, manual and
 * effective region). Every asynchronous step compares its ticket, the key or the node-list
 * revision before it writes, so a late answer for another context never lands. The fetch is in
 * `client-config.ts`, the latency test in `latency.ts`.
 */
import { defineStore } from 'pinia'
import { computed, ref, shallowRef, toRaw } from 'vue'
import { XRAY_API_PORT_DEFAULT } from '@/bridge/native-commands'
import {
  AUTO_SELECT_NODE,
  AUTO_SELECT_NODE_ID,
  pickRecommendedNode,
  pickRecommendedVideoNode,
  type NodeRecord,
  type ServiceNode,
} from '@/nodes/catalogue'
import { normalizeCountryCode } from '@/utils/country'
import { findById, sameId } from '@/utils/same-id'
import {
  buildRelayMemberOutbounds as relayMembersFromSource,
  buildYoutubeOutbound as youtubeFromSource,
  getNodeConfig as nodeConfigFromSource,
  getOutboundsForSwitch as switchOutboundsFromSource,
  type AssemblySource,
  type ServiceNodeId,
  type RelayServer,
  type XrayObject,
} from '@/xray/assembly'
import { parseStoredNodeId } from './connection'
import { useSettingsStore } from './settings'
import { useUserStore } from './user'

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


function readFavorites(text: string | null): ServiceNodeId[] {
  if (text === null) return []
  try {
    const parsed: unknown = JSON.parse(text)
    if (!Array.isArray(parsed)) return []
    return parsed.filter((id): id is ServiceNodeId => (typeof id === 'number' && Number.isFinite(id)) || (typeof id === 'string' && id !== ''))
  } catch {
    return []
  }
}

export const useServersStore = defineStore('servers', () => {
  const nodes = ref<NodeRecord[]>([])
  const selectedNodeId = ref<ServiceNodeId | null>(null)
  const lastConnectedNodeId = ref<ServiceNodeId | null>(null)
  const favoriteNodeIds = ref<ServiceNodeId[]>([])
  const recommendedNodeId = ref<ServiceNodeId | null>(null)
  const recommendedYoutubeNodeId = ref<ServiceNodeId | null>(null)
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

  const findNode = (id: unknown): NodeRecord | undefined => findById(nodes.value, id)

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

  function selectNode(id: ServiceNodeId): void {
    if (id !== AUTO_SELECT_NODE_ID && !canFreeSelectNode.value) {
      console.warn('[selectNode] auto_only 用户尝试选择手动节点，强制切回优选')
      selectedNodeId.value = AUTO_SELECT_NODE_ID
    } else {
      selectedNodeId.value = id
    }
    saveSelection()
  }

  function setLastConnectedNode(id: ServiceNodeId | null): void {
    lastConnectedNodeId.value = id
    saveSelection()
  }

  function toggleFavorite(id: ServiceNodeId): void {
    const list = favoriteNodeIds.value
    favoriteNodeIds.value = list.some((f) => sameId(f, id)) ? list.filter((f) => !sameId(f, id)) : [...list, id]
    saveSelection()
  }

  const isFavorite = (id: ServiceNodeId): boolean => favoriteNodeIds.value.some((f) => sameId(f, id))

  function updateNodeLatency(id: ServiceNodeId, latency: number): void {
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
    // Builds run in actions, not effects: the plain list spares a proxy per node on each search.
    get nodes() {
      return toRaw(nodes.value)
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
  function getNodeConfig(nodeId: ServiceNodeId, localPort: number, apiPort: number = XRAY_API_PORT_DEFAULT): XrayObject | null {
    return nodeConfigFromSource(source, nodeId, localPort, apiPort, {
      refreshRecommendation: () => {
        updateRecommendedNode()
        return recommendedNodeId.value
      },
    })
  }

  const getOutboundsForSwitch = (nodeId: ServiceNodeId): XrayObject[] | null => switchOutboundsFromSource(source, nodeId)
  const buildRelayMemberOutbounds = (relay: RelayServer, nodeId: ServiceNodeId): XrayObject[] =>
    relayMembersFromSource(source, relay, nodeId)
  const buildYoutubeOutbound = (mainNodeId: ServiceNodeId): XrayObject | null => youtubeFromSource(source, mainNodeId)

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

/** What a configuration depends on: session, account, device, manual and effective region. */
export function contextParts(): unknown[] {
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
