/**
 * The node catalogue as plain functions: node records from the service's entries, effective
 * latencies and the automatic recommendation, flag codes, labels and the continent groups of the
 * node list. The servers store holds the state; everything here only reads what it is given.
 */
import type { Translate } from '@/i18n'
import type { AssemblyNode, ServiceNodeId, StreamBoostRecord } from '@/xray/assembly'

export const AUTO_SELECT_NODE_ID = 'auto'

/** A field copied from the service's entry as sent, text or not. */
export type AsSent = unknown

export interface NodeRecord extends AssemblyNode {
  id: ServiceNodeId
  code?: AsSent
  name?: AsSent
  country: string
  countryCode?: AsSent
  region?: AsSent
  city?: AsSent
  tags: string[]
  online: boolean
  status?: AsSent
  healthStatus?: AsSent
  serverIp?: string
  serverPort?: number
  sortOrder?: number
  youtubeAdfree: boolean
  streamBoost?: StreamBoostRecord | null
  relayLatencyMs?: number
  xrayConfig?: unknown
  protocol: string
  latency?: number
  isAutoSelect?: boolean
  actualNode?: NodeRecord | null
}

export const AUTO_SELECT_NODE: Readonly<NodeRecord> = Object.freeze({
  id: AUTO_SELECT_NODE_ID,
  code: AUTO_SELECT_NODE_ID,
  name: '优选节点',
  country: '自动',
  countryCode: AUTO_SELECT_NODE_ID,
  tags: [],
  online: true,
  youtubeAdfree: false,
  protocol: 'VLESS',
  isAutoSelect: true,
})

/** One entry of the `nodes` list of `/client/config`. */
export type ServiceNode = Record<string, unknown>

/** Labels and ordering read only text; a value of another kind counts as absent there. */
function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined
}

/** The node record for a service entry; `fallbackCountry` names a node without country name or code. */
export function mapNode(entry: ServiceNode, fallbackCountry = 'Unknown'): NodeRecord {
  const xrayConfig = entry.xray_config
  const protocol =
    xrayConfig !== null && typeof xrayConfig === 'object' && typeof (xrayConfig as { protocol?: unknown }).protocol === 'string'
      ? ((xrayConfig as { protocol: string }).protocol).toUpperCase()
      : 'VLESS'
  return {
    id: entry.id as ServiceNodeId,
    code: entry.node_code,
    name: entry.node_name,
    country: text(entry.country_name) || text(entry.country_code) || fallbackCountry,
    countryCode: entry.country_code,
    region: entry.region,
    city: entry.city,
    tags: typeof entry.tags === 'string' ? entry.tags.split(',').filter((tag) => tag !== '') : [],
    online: entry.status === 'active' && entry.health_status !== 'unhealthy',
    status: entry.status,
    healthStatus: entry.health_status,
    serverIp: entry.server_ip as string | undefined,
    serverPort: entry.server_port as number | undefined,
    sortOrder: entry.sort_order as number | undefined,
    youtubeAdfree: Boolean(entry.youtube_adfree),
    ...(entry.stream_boost !== undefined ? { streamBoost: entry.stream_boost as StreamBoostRecord | null } : {}),
    ...(entry.relay_latency_ms !== undefined ? { relayLatencyMs: entry.relay_latency_ms as number } : {}),
    xrayConfig,
    protocol,
  }
}

export function isAutoNode(node: Pick<NodeRecord, 'id' | 'isAutoSelect'> | null | undefined): boolean {
  return Boolean(node) && (node!.isAutoSelect === true || node!.id === AUTO_SELECT_NODE_ID)
}

/** The latency that ranks a node: the service's relay measurement in relay mode, else the local test. */
export function nodeLatencyValue(node: NodeRecord, relayMode: boolean): number | null {
  const value = relayMode ? node.relayLatencyMs : node.latency
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null
}

function pickFastest(candidates: readonly NodeRecord[], relayMode: boolean): ServiceNodeId | null {
  let best: NodeRecord | null = null
  let bestLatency = Infinity
  for (const node of candidates) {
    const latency = nodeLatencyValue(node, relayMode)
    // Strictly smaller: on a tie the earlier node keeps its place.
    if (latency !== null && latency < bestLatency) {
      best = node
      bestLatency = latency
    }
  }
  if (best) return best.id
  return candidates[0]?.id ?? null
}

/** The online node with the lowest effective latency; the first online node when none has one. */
export function pickRecommendedNode(nodes: readonly NodeRecord[], relayMode: boolean): ServiceNodeId | null {
  return pickFastest(
    nodes.filter((node) => node.online),
    relayMode,
  )
}

/** The same choice among the online nodes that serve Stream Boost. */
export function pickRecommendedVideoNode(nodes: readonly NodeRecord[], relayMode: boolean): ServiceNodeId | null {
  return pickFastest(
    nodes.filter((node) => node.online && node.youtubeAdfree),
    relayMode,
  )
}

// ---- flags, labels and continents ----

export const COUNTRY_CODE_BY_NAME: Readonly<Record<string, string>> = {
  中国: 'cn', 香港: 'hk', 台湾: 'tw', 日本: 'jp', 韩国: 'kr', 新加坡: 'sg', 美国: 'us', 英国: 'gb',
  德国: 'de', 法国: 'fr', 加拿大: 'ca', 澳大利亚: 'au', 俄罗斯: 'ru', 印度: 'in', 荷兰: 'nl',
  巴西: 'br', 意大利: 'it', 西班牙: 'es', 土耳其: 'tr', 泰国: 'th', 越南: 'vn', 菲律宾: 'ph',
  马来西亚: 'my', 印度尼西亚: 'id',
}

/** "auto" for the automatic node, else the lower-case country code, else one found by the Chinese name. */
export function nodeFlagCode(node: Partial<NodeRecord> | null | undefined): string | null {
  if (!node) return null
  if (node.isAutoSelect === true || node.countryCode === AUTO_SELECT_NODE_ID) return AUTO_SELECT_NODE_ID
  if (typeof node.countryCode === 'string' && node.countryCode !== '') return node.countryCode.toLowerCase()
  if (typeof node.country === 'string' && Object.hasOwn(COUNTRY_CODE_BY_NAME, node.country)) {
    return COUNTRY_CODE_BY_NAME[node.country]!
  }
  return null
}

// City-states are named by the country alone.
const COUNTRY_ONLY_FLAGS = new Set(['hk', 'mo', 'sg'])

export function nodeLabel(node: NodeRecord | null | undefined): string {
  if (!node) return ''
  if (isAutoNode(node)) return text(node.name) ?? ''
  if (!node.country) return text(node.name) ?? ''
  const city = (text(node.city) ?? '').trim()
  const flag = nodeFlagCode(node)
  if (city === '' || (flag !== null && COUNTRY_ONLY_FLAGS.has(flag)) || city.toLowerCase() === node.country.toLowerCase()) {
    return node.country
  }
  return `${node.country} · ${city}`
}

export type Continent = 'AS' | 'AM' | 'EU' | 'AF' | 'OC' | 'OTHER'

const CONTINENT_CODES: Record<Exclude<Continent, 'OTHER'>, string> = {
  AS: 'cn hk mo tw jp kr sg th vn ph my id in pk bd lk np kh la mm mn kz uz tr ae sa il qa kw bh om jo ge am az',
  AM: 'us ca mx br ar cl co pe ve ec uy py bo pa cr gt do pr jm cu',
  EU: 'gb de fr nl it es pt se no fi dk pl ch at be ie cz hu ro bg gr ua ru is lu sk si hr rs ee lv lt md by mt cy al mk ba me',
  AF: 'za eg ng ke ma tn dz gh et tz ug sn ci cm mu sc',
  OC: 'au nz fj pg nc gu',
}

export const CONTINENT_BY_COUNTRY: Readonly<Record<string, Continent>> = Object.fromEntries(
  Object.entries(CONTINENT_CODES).flatMap(([continent, codes]) =>
    codes.split(' ').map((code) => [code, continent as Continent]),
  ),
)

export const CONTINENT_ORDER: Readonly<Record<Exclude<Continent, 'OTHER'>, readonly Continent[]>> = {
  AS: ['AS', 'AM', 'EU', 'OC', 'AF', 'OTHER'],
  AM: ['AM', 'EU', 'AS', 'OC', 'AF', 'OTHER'],
  EU: ['EU', 'AM', 'AS', 'AF', 'OC', 'OTHER'],
  OC: ['OC', 'AS', 'AM', 'EU', 'AF', 'OTHER'],
  AF: ['AF', 'EU', 'AS', 'AM', 'OC', 'OTHER'],
}

export const CONTINENT_TITLE_KEYS: Readonly<Record<Continent, string>> = {
  AS: 'nodes.continentAsia',
  AM: 'nodes.continentAmericas',
  EU: 'nodes.continentEurope',
  AF: 'nodes.continentAfrica',
  OC: 'nodes.continentOceania',
  OTHER: 'nodes.continentOther',
}

export function continentOf(code: string | null | undefined): Continent {
  if (typeof code !== 'string') return 'OTHER'
  const key = code.toLowerCase()
  return Object.hasOwn(CONTINENT_BY_COUNTRY, key) ? CONTINENT_BY_COUNTRY[key]! : 'OTHER'
}

/** The continents in the order a user in `regionCode` sees them; no region counts as Asia. */
export function continentOrderFor(regionCode: string | null | undefined): readonly Continent[] {
  const continent = continentOf(regionCode)
  return CONTINENT_ORDER[continent === 'OTHER' ? 'AS' : continent]
}

export interface ListedNode {
  node: NodeRecord
  flagCode: string | null
  continent: Continent
  label: string
}

export interface ContinentGroup {
  continent: Continent
  title: string
  nodes: ListedNode[]
}

export interface GroupOptions {
  search?: string
  /** The effective region, which decides the continent order. */
  regionCode?: string | null
  /** Catalog lookup for the continent titles and the "Other" label. */
  translate: Translate
}

/** The node list grouped by continent for the node selector. */
export function groupNodesByContinent(nodes: readonly NodeRecord[], options: GroupOptions): ContinentGroup[] {
  const query = (options.search ?? '').trim().toLowerCase()
  const matches = (value: unknown) => typeof value === 'string' && value.toLowerCase().includes(query)
  const shown = query === '' ? nodes : nodes.filter((n) => matches(n.name) || matches(n.country) || matches(n.city))

  const other = options.translate('errors.other')
  const listed: ListedNode[] = shown.map((node) => {
    const flagCode = nodeFlagCode(node)
    return { node, flagCode, continent: continentOf(flagCode), label: nodeLabel(node) || other }
  })

  const groups: ContinentGroup[] = []
  for (const continent of continentOrderFor(options.regionCode)) {
    const members = listed.filter((item) => item.continent === continent)
    if (members.length === 0) continue
    members.sort(
      (a, b) =>
        (a.flagCode ?? 'zz').localeCompare(b.flagCode ?? 'zz') ||
        (a.node.sortOrder ?? 0) - (b.node.sortOrder ?? 0) ||
        (text(a.node.name) ?? '').localeCompare(text(b.node.name) ?? ''),
    )
    const counts = new Map<string, number>()
    for (const item of members) counts.set(item.label, (counts.get(item.label) ?? 0) + 1)
    // Twin labels within a continent say nothing: show the node names instead.
    for (const item of members) {
      const name = text(item.node.name)
      if ((counts.get(item.label) ?? 0) > 1 && name) item.label = name
    }
    groups.push({ continent, title: options.translate(CONTINENT_TITLE_KEYS[continent]), nodes: members })
  }
  return groups
}

// ---- latency display ----

export type LatencyTone = 'success' | 'warning' | 'danger' | 'dim'

export const LATENCY_GOOD_BELOW_MS = 100
export const LATENCY_FAIR_BELOW_MS = 250

/** "N ms" coloured by the 100 and 250 thresholds, "✕" after a failed test, "—" when unmeasured. */
export function latencyDisplay(node: NodeRecord, relayMode: boolean): { text: string; tone: LatencyTone } {
  const value = nodeLatencyValue(node, relayMode)
  if (value !== null) {
    const tone = value < LATENCY_GOOD_BELOW_MS ? 'success' : value < LATENCY_FAIR_BELOW_MS ? 'warning' : 'danger'
    return { text: `${Math.round(value)}ms`, tone }
  }
  if (node.latency === -1) return { text: '✕', tone: 'danger' }
  return { text: '—', tone: 'dim' }
}
