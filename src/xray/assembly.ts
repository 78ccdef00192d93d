/**
 * Builds the whole Xray core configuration from the service's template, one node, the account
 * and the user's routing settings, plus the outbound pieces of a live node switch and of a relay
 * change. Everything here is a pure function over plain data: the servers store hands in its
 * state (`AssemblySource`) and gets a new object back; the template is never modified.
 */
import { XRAY_API_PORT_DEFAULT } from '@/bridge/native-commands'
import {
  CREDENTIAL_PSEUDO_DOMAIN,
  DEFAULT_VIDEO_DOMAINS,
  MESSAGING_CDN_EXCLUSIONS,
  MESSAGING_CDN_HOSTS,
  VIDEO_CDN_DOMAIN,
} from '@/constants/hosts'
import { isPlainObject } from '@/utils/plain-object'
import { findById, sameId } from '@/utils/same-id'

/** A piece of Xray configuration: plain JSON data as the service sends it. */
export type XrayObject = Record<string, any>

/** A node or relay id as the service sends it: a number, or text. */
export type ServiceNodeId = number | string

export interface Credentials {
  uuid: string
  email: string
}

export interface StreamBoostRecord {
  version?: unknown
  normal?: Partial<Credentials> | null
  boost?: Partial<Credentials> | null
}

/** The node fields the assembly reads. */
export interface AssemblyNode {
  id: ServiceNodeId
  online?: boolean
  serverIp?: string
  serverPort?: number
  youtubeAdfree?: boolean
  streamBoost?: StreamBoostRecord | null
}

/** One relay server as the service sends it. */
export interface RelayServer {
  id: ServiceNodeId
  server_ip: string
  server_port: number
  dialer_config?: XrayObject | null
}

export interface XrayRoutingSettings {
  bypassChinaMainland?: boolean
  youtubeOnlyProxy?: boolean
  youtubeAdBlock?: boolean
}

/** The LAN-sharing group of the user's settings; the assembly takes any part of it, a missing field as unset. */
export interface LanShareSettings {
  enabled: boolean
  bindAddress: string
  username: string
  password: string
}

/** What a build reads; the servers store passes live getters, tests plain objects. */
export interface AssemblySource {
  readonly nodes: readonly AssemblyNode[]
  readonly recommendedNodeId: ServiceNodeId | null
  readonly recommendedYoutubeNodeId: ServiceNodeId | null
  readonly canFreeSelectNode: boolean
  /** The account's credentials (`user` of the client configuration). */
  readonly userInfo: Partial<Credentials> | null
  /** `client_template.config`. */
  readonly template: XrayObject | null
  /** `cn_relay_servers`; a non-empty list means relay mode. */
  readonly relays: readonly RelayServer[] | null
  readonly routingPresets: XrayObject | null
  readonly xray?: XrayRoutingSettings | null
  readonly lanShare?: Partial<LanShareSettings> | null
}

export interface AssemblyLog {
  log(...args: unknown[]): void
  warn(...args: unknown[]): void
  error(...args: unknown[]): void
}

export interface AssemblyHooks {
  /** Recomputes the recommendation and gives the new recommended id (step 2 of a build). */
  refreshRecommendation?: () => ServiceNodeId | null
  log?: AssemblyLog
}

export const AUTO_NODE_ID = 'auto'
export const LAN_SOCKS_PORT_OFFSET = 1
export const LAN_HTTP_PORT_OFFSET = 2
export const PROXY_BALANCER_TAG = 'proxy-balancer'
const LOOPBACK = '127.0.0.1'
const ANY_ADDRESS = '0.0.0.0'

export const PROXY_BALANCER: Readonly<XrayObject> = {
  tag: PROXY_BALANCER_TAG,
  selector: ['proxy-'],
  strategy: { type: 'random' },
}

export const RULE_SETS: Readonly<{ privateBypass: XrayObject[]; cnBypass: XrayObject[] }> = {
  privateBypass: [{ type: 'field', ip: ['geoip:private'], outboundTag: 'direct' }],
  cnBypass: [
    { type: 'field', domain: ['geosite:cn'], outboundTag: 'direct' },
    { type: 'field', ip: ['geoip:cn'], outboundTag: 'direct' },
  ],
}

const DEFAULT_SNIFFING: Readonly<XrayObject> = { enabled: true, destOverride: ['http', 'tls'] }

// ---- plain-data helpers ----

/** Deep copy of JSON data; same result as a JSON round trip for what the service sends. */
export function cloneJson<T>(value: T): T {
  if (value === null || typeof value !== 'object') return value
  if (Array.isArray(value)) {
    const out = new Array<unknown>(value.length)
    for (let i = 0; i < value.length; i++) out[i] = cloneJson(value[i])
    return out as T
  }
  const out: XrayObject = {}
  for (const key of Object.keys(value)) {
    const item = (value as XrayObject)[key]
    if (item !== undefined) out[key] = cloneJson(item)
  }
  return out as T
}

function listHas(list: unknown, entry: string): boolean {
  return Array.isArray(list) && list.includes(entry)
}

function accountOf(userInfo: Partial<Credentials> | null | undefined): Credentials | null {
  if (!isPlainObject(userInfo)) return null
  return { uuid: userInfo.uuid as string, email: userInfo.email as string }
}

function sampleOf(template: XrayObject | null | undefined): XrayObject | null {
  const outbounds = isPlainObject(template) ? template.outbounds : undefined
  if (!Array.isArray(outbounds)) return null
  return outbounds.find((o: unknown) => isPlainObject(o) && o.tag === 'sample') ?? null
}

export function isRelayMode(relays: readonly RelayServer[] | null | undefined): relays is readonly RelayServer[] {
  return Array.isArray(relays) && relays.length > 0
}

/** `obj[key]` as an object, created when missing or not an object. */
function objectAt(obj: XrayObject, key: string): XrayObject {
  if (!isPlainObject(obj[key])) obj[key] = {}
  return obj[key] as XrayObject
}

// ---- Stream Boost credentials ----

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i
const escapedDomain = CREDENTIAL_PSEUDO_DOMAIN.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
const CREDENTIAL_EMAIL = {
  normal: new RegExp(`^\\d+_\\d+_[0-9a-f]{8}@normal\\.${escapedDomain}$`),
  boost: new RegExp(`^\\d+_\\d+_[0-9a-f]{8}@boost\\.${escapedDomain}$`),
}

/** Whether a node's Stream Boost record can be used at all. */
export function validStreamBoost(record: unknown): record is { version: 1; normal: Credentials; boost: Credentials } {
  if (!isPlainObject(record) || record.version !== 1) return false
  const { normal, boost } = record
  if (!isPlainObject(normal) || !isPlainObject(boost)) return false
  if (typeof normal.uuid !== 'string' || typeof boost.uuid !== 'string') return false
  if (!UUID.test(normal.uuid) || !UUID.test(boost.uuid)) return false
  if (normal.uuid.toLowerCase() === boost.uuid.toLowerCase()) return false
  return (
    typeof normal.email === 'string' &&
    typeof boost.email === 'string' &&
    CREDENTIAL_EMAIL.normal.test(normal.email) &&
    CREDENTIAL_EMAIL.boost.test(boost.email)
  )
}

/** The node's own `normal` or `boost` credentials, or the account's when its record is not valid. */
export function nodeCredentials(
  node: AssemblyNode,
  fallback: Credentials,
  kind: 'normal' | 'boost',
): Credentials {
  const record = node.streamBoost
  if (!validStreamBoost(record)) return fallback
  return record[kind]
}

// ---- outbounds ----

/** A node outbound from the template's `sample`: only tag, address, port and user change. */
export function cloneSampleOutbound(
  sample: XrayObject,
  tag: string,
  address: string | undefined,
  port: number | undefined,
  uuid: string,
  email: string,
): XrayObject {
  const out = cloneJson(sample)
  out.tag = tag
  const entry = out.settings?.vnext?.[0]
  if (isPlainObject<XrayObject>(entry)) {
    entry.address = address
    entry.port = port
    const user = entry.users?.[0]
    if (isPlainObject(user)) {
      user.id = uuid
      user.email = email
    }
  }
  return out
}

/** `proxy-<relay id>`: the node, reached through `relay-<relay id>`. */
export function buildRelayProxyOutbound(
  relay: RelayServer,
  node: AssemblyNode,
  sample: XrayObject,
  credentials: Credentials,
): XrayObject {
  const own = nodeCredentials(node, credentials, 'normal')
  const out = cloneSampleOutbound(sample, `proxy-${relay.id}`, node.serverIp, node.serverPort, own.uuid, own.email)
  objectAt(objectAt(out, 'streamSettings'), 'sockopt').dialerProxy = `relay-${relay.id}`
  return out
}

/** The relay's own outbound: its `dialer_config`, else plain VLESS over TCP without TLS. */
export function buildRelayDialerOutbound(relay: RelayServer, tag: string, credentials: Credentials): XrayObject {
  if (isPlainObject<XrayObject>(relay.dialer_config)) {
    const out = cloneJson(relay.dialer_config)
    out.tag = tag
    const entry = out.settings?.vnext?.[0]
    if (isPlainObject<XrayObject>(entry)) {
      entry.address = relay.server_ip
      entry.port = relay.server_port
      const user = entry.users?.[0]
      // A relay that names its own user keeps it.
      if (isPlainObject(user) && (user.id === undefined || user.id === null || user.id === '')) {
        user.id = credentials.uuid
        user.email = credentials.email
      }
    }
    return out
  }
  return {
    tag,
    protocol: 'vless',
    settings: {
      vnext: [
        {
          address: relay.server_ip,
          port: relay.server_port,
          users: [{ id: credentials.uuid, email: credentials.email, encryption: 'none' }],
        },
      ],
    },
    streamSettings: { network: 'tcp', security: 'none' },
  }
}

/** The two outbounds a relay change adds: `relay-<id>`, then `proxy-<id>`. */
export function relayMemberOutbounds(
  relay: RelayServer,
  node: AssemblyNode,
  sample: XrayObject,
  credentials: Credentials,
): XrayObject[] {
  return [
    buildRelayDialerOutbound(relay, `relay-${relay.id}`, credentials),
    buildRelayProxyOutbound(relay, node, sample, credentials),
  ]
}

/** `proxy-<id1>`, `relay-<id1>`, `proxy-<id2>`, ... in relay order. */
export function buildRelayOutbounds(
  relays: readonly RelayServer[],
  node: AssemblyNode,
  sample: XrayObject,
  credentials: Credentials,
): XrayObject[] {
  const out: XrayObject[] = []
  for (const relay of relays) {
    out.push(buildRelayProxyOutbound(relay, node, sample, credentials))
    out.push(buildRelayDialerOutbound(relay, `relay-${relay.id}`, credentials))
  }
  return out
}

export interface YoutubeOutboundInput {
  xray: XrayRoutingSettings | null | undefined
  mainNodeId: ServiceNodeId
  recommendedYoutubeNodeId: ServiceNodeId | null
  nodes: readonly AssemblyNode[]
  sample: XrayObject | null
  userInfo: Partial<Credentials> | null
  relays: readonly RelayServer[] | null
}

/** The Stream Boost outbound `youtube-out`, or null when Stream Boost cannot be used. */
export function youtubeOutbound(input: YoutubeOutboundInput): XrayObject | null {
  if (input.xray?.youtubeAdBlock !== true) return null
  const recommended = input.recommendedYoutubeNodeId
  const targetId =
    recommended !== null && recommended !== undefined && !sameId(recommended, input.mainNodeId)
      ? recommended
      : input.mainNodeId
  const target = findById(input.nodes, targetId)
  const account = accountOf(input.userInfo)
  if (!target || !input.sample || !account) return null
  if (sameId(targetId, input.mainNodeId) && !validStreamBoost(target.streamBoost)) return null
  const boost = nodeCredentials(target, account, 'boost')
  const out = cloneSampleOutbound(input.sample, 'youtube-out', target.serverIp, target.serverPort, boost.uuid, boost.email)
  if (isRelayMode(input.relays)) {
    objectAt(objectAt(out, 'streamSettings'), 'sockopt').dialerProxy = `relay-${input.relays[0]!.id}`
  }
  return out
}

// ---- inbounds ----

/**
 * Forces route-only sniffing on socks and http inbounds and keeps the messaging CDN out of it by
 * exact patterns. Running it twice gives the same result.
 */
export function normalizeSniffing<T>(inbound: T): T {
  if (!isPlainObject(inbound)) return inbound
  if (inbound.tag === 'api' || (inbound.protocol !== 'socks' && inbound.protocol !== 'http')) return inbound
  if (!('sniffing' in inbound)) return inbound
  const sniffing: unknown = inbound.sniffing
  if (!isPlainObject(sniffing)) throw new TypeError('Invalid sniffing configuration')
  const excluded: unknown = sniffing.domainsExcluded === undefined ? [] : sniffing.domainsExcluded
  if (!Array.isArray(excluded) || excluded.some((entry) => typeof entry !== 'string')) {
    throw new TypeError('Invalid sniffing.domainsExcluded')
  }
  const plainHosts = MESSAGING_CDN_HOSTS.map((host) => host.toLowerCase())
  const list = (excluded as string[]).filter((entry) => !plainHosts.includes(entry.toLowerCase()))
  for (const pattern of MESSAGING_CDN_EXCLUSIONS) if (!list.includes(pattern)) list.push(pattern)
  return { ...inbound, sniffing: { ...sniffing, routeOnly: true, domainsExcluded: list } }
}

/** A LAN-share setting as the core gets it: trimmed, and empty when it is not text. */
export function lanShareValue(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

/** The LAN-share inbounds `socks-lan` (P+1) and `http-lan` (P+2); none when incomplete. */
export function buildLanShareInbounds(lanShare: Partial<LanShareSettings> | null | undefined, localPort: unknown): XrayObject[] {
  if (!lanShare || lanShare.enabled !== true) return []
  const user = lanShareValue(lanShare.username)
  const pass = lanShareValue(lanShare.password)
  if (!user || !pass || typeof localPort !== 'number' || !(localPort > 0)) return []
  const listen = lanShareValue(lanShare.bindAddress) || ANY_ADDRESS
  const accounts = [{ user, pass }]
  return [
    {
      tag: 'socks-lan',
      listen,
      port: localPort + LAN_SOCKS_PORT_OFFSET,
      protocol: 'socks',
      sniffing: cloneJson(DEFAULT_SNIFFING),
      settings: { auth: 'password', accounts, udp: true },
    },
    {
      tag: 'http-lan',
      listen,
      port: localPort + LAN_HTTP_PORT_OFFSET,
      protocol: 'http',
      sniffing: cloneJson(DEFAULT_SNIFFING),
      settings: { accounts: cloneJson(accounts), allowTransparent: false },
    },
  ].map(normalizeSniffing)
}

function defaultInbounds(localPort: number): XrayObject[] {
  return [
    {
      tag: 'socks',
      port: localPort,
      listen: LOOPBACK,
      protocol: 'socks',
      sniffing: cloneJson(DEFAULT_SNIFFING),
      settings: { auth: 'noauth', udp: true },
    },
    {
      tag: 'http',
      port: localPort + 1,
      listen: LOOPBACK,
      protocol: 'http',
      sniffing: cloneJson(DEFAULT_SNIFFING),
      settings: { allowTransparent: false },
    },
  ]
}

// ---- routing ----

export interface RoutingPreset {
  name?: string
  kind?: string
  rules?: XrayObject[]
  metadata?: unknown
}

/** The service's routing presets as one map from key to preset. */
export function normalizeRoutingPresets(presets: unknown): Record<string, RoutingPreset> {
  if (!isPlainObject(presets)) return {}
  if (presets.presets !== undefined && presets.presets !== null) {
    return isPlainObject(presets.presets) ? (presets.presets as Record<string, RoutingPreset>) : {}
  }
  if (!isPlainObject(presets.streaming_services)) return {}
  const out: Record<string, RoutingPreset> = {}
  for (const [key, service] of Object.entries(presets.streaming_services as Record<string, XrayObject>)) {
    if (!isPlainObject<XrayObject>(service)) continue
    const rules =
      service.domains !== undefined
        ? [{ type: 'field', domain: service.domains, outboundTag: 'proxy' }]
        : Array.isArray(service.rules)
          ? service.rules
          : []
    const preset: RoutingPreset = { name: service.name, rules }
    if (service.extra_config !== undefined) preset.metadata = service.extra_config
    out[key] = preset
  }
  return out
}

/** The video domains: the `domain` entries of the `youtube` preset, else the built-in list. */
export function videoDomainsFrom(presets: Record<string, RoutingPreset>): string[] {
  const rules = presets.youtube?.rules
  const domains: string[] = []
  if (Array.isArray(rules)) {
    for (const rule of rules) if (isPlainObject(rule) && Array.isArray(rule.domain)) domains.push(...rule.domain)
  }
  return domains.length > 0 ? domains : [...DEFAULT_VIDEO_DOMAINS]
}

type Target = { outboundTag: string } | { balancerTag: string }

function proxyTarget(relayMode: boolean): Target {
  return relayMode ? { balancerTag: PROXY_BALANCER_TAG } : { outboundTag: 'proxy' }
}

function isMainlandRule(rule: unknown): boolean {
  return isPlainObject(rule) && (listHas(rule.domain, 'geosite:cn') || listHas(rule.ip, 'geoip:cn'))
}

function isPrivateRule(rule: unknown): boolean {
  return isPlainObject(rule) && listHas(rule.ip, 'geoip:private')
}

/** A rule that sends everything left: no domain, ip or port, with a network or to "direct". */
function isCatchAll(rule: unknown): boolean {
  if (!isPlainObject(rule)) return false
  if (rule.domain !== undefined || rule.ip !== undefined || rule.port !== undefined) return false
  return rule.network !== undefined || rule.outboundTag === 'direct'
}

/** Copies of the static presets' domain and ip rules, "proxy" turned into the proxy target. */
export function collectStaticPresetRules(presets: Record<string, RoutingPreset>, relayMode: boolean): XrayObject[] {
  const out: XrayObject[] = []
  for (const preset of Object.values(presets)) {
    if (!isPlainObject(preset) || (preset.kind ?? 'static') !== 'static' || !Array.isArray(preset.rules)) continue
    for (const rule of preset.rules) {
      if (!isPlainObject(rule) || (rule.domain === undefined && rule.ip === undefined)) continue
      const copy = cloneJson(rule)
      if (copy.outboundTag === 'proxy') {
        delete copy.outboundTag
        Object.assign(copy, proxyTarget(relayMode))
      }
      out.push(copy)
    }
  }
  return out
}

export interface RoutingContext {
  xray: XrayRoutingSettings | null | undefined
  relayMode: boolean
  routingPresets: unknown
  /** Builds `youtube-out` for the node being configured; only asked with Stream Boost on. */
  youtubeOutbound: () => XrayObject | null
  log?: AssemblyLog
}

/** Puts the user's routing settings into `config.routing.rules` (may append `youtube-out`). */
export function applyXraySettings(config: XrayObject, context: RoutingContext): void {
  const log = context.log ?? console
  const xray = context.xray ?? {}
  const relayMode = context.relayMode
  const routing = objectAt(config, 'routing')
  let rules: XrayObject[] = Array.isArray(routing.rules) ? routing.rules : []

  if (!rules.some(isPrivateRule)) rules.unshift(cloneJson(RULE_SETS.privateBypass[0]!))

  rules = rules.filter((rule) => !isMainlandRule(rule))
  if (relayMode && xray.bypassChinaMainland === true) {
    rules.unshift(...cloneJson(RULE_SETS.cnBypass))
    log.log('[applyXraySettings] 已启用绕过大陆网站规则')
  }

  const presets = normalizeRoutingPresets(context.routingPresets)
  const videoDomains = videoDomainsFrom(presets)

  let videoTarget = proxyTarget(relayMode)
  const streamBoost = xray.youtubeAdBlock === true
  if (streamBoost) {
    const youtube = context.youtubeOutbound()
    if (youtube) {
      if (!Array.isArray(config.outbounds)) config.outbounds = []
      config.outbounds.push(youtube)
      videoTarget = { outboundTag: 'youtube-out' }
    }
  }

  // Outside relay mode the video CDN is reached directly; Stream Boost serves the rest.
  const cdnDirect = streamBoost && !relayMode
  const head: XrayObject[] = [cloneJson(RULE_SETS.privateBypass[0]!)]
  if (cdnDirect) head.push({ type: 'field', domain: [VIDEO_CDN_DOMAIN], outboundTag: 'direct' })
  head.push({
    type: 'field',
    domain: cdnDirect ? videoDomains.filter((domain) => domain !== VIDEO_CDN_DOMAIN) : videoDomains,
    ...videoTarget,
  })

  const videoOnly = xray.youtubeOnlyProxy === true
  if (videoOnly) {
    routing.rules = [...head, { type: 'field', network: 'tcp,udp', outboundTag: 'direct' }]
    return
  }
  const result = [...head, ...rules.filter((rule) => !isPrivateRule(rule))]

  const presetRules = collectStaticPresetRules(presets, relayMode)
  if (presetRules.length > 0) {
    const at = result.findIndex(isCatchAll)
    if (at < 0) result.push(...presetRules)
    else result.splice(at, 0, ...presetRules)
    log.log(`[applyXraySettings] 注入 ${presetRules.length} 条 static 预设规则`)
  }
  routing.rules = result
}

/** The statistics and API section the host reads traffic counters and changes outbounds through. */
export function ensureStatsApi(config: XrayObject, apiPort: number = XRAY_API_PORT_DEFAULT): void {
  if (!Array.isArray(config.inbounds)) config.inbounds = []
  if (!config.inbounds.some((inbound: unknown) => isPlainObject(inbound) && inbound.tag === 'api')) {
    config.inbounds.push({
      tag: 'api',
      port: apiPort,
      listen: LOOPBACK,
      protocol: 'dokodemo-door',
      settings: { address: LOOPBACK },
    })
  }
  if (config.api === undefined || config.api === null) config.api = { tag: 'api', services: ['HandlerService', 'StatsService'] }
  if (config.stats === undefined || config.stats === null) config.stats = {}
  const system = objectAt(objectAt(config, 'policy'), 'system')
  system.statsOutboundUplink = true
  system.statsOutboundDownlink = true

  const routing = objectAt(config, 'routing')
  if (!Array.isArray(routing.rules)) routing.rules = []
  const hasApiRule = routing.rules.some(
    (rule: unknown) => isPlainObject(rule) && rule.outboundTag === 'api' && listHas(rule.inboundTag, 'api'),
  )
  if (!hasApiRule) routing.rules.unshift({ type: 'field', inboundTag: ['api'], outboundTag: 'api' })
}

// ---- whole configurations ----

function withoutSample(outbounds: unknown): XrayObject[] {
  return (outbounds as XrayObject[]).filter((outbound) => !(isPlainObject(outbound) && outbound.tag === 'sample'))
}

export function assembleDirectConfig(
  config: XrayObject,
  node: AssemblyNode,
  sample: XrayObject,
  account: Credentials,
): void {
  const own = nodeCredentials(node, account, 'normal')
  const proxy = cloneSampleOutbound(sample, 'proxy', node.serverIp, node.serverPort, own.uuid, own.email)
  config.outbounds = [proxy, ...withoutSample(config.outbounds)]
  const routing = config.routing
  if (!isPlainObject(routing)) return
  if (Array.isArray(routing.rules)) {
    for (const rule of routing.rules) {
      if (isPlainObject(rule) && rule.balancerTag === PROXY_BALANCER_TAG) {
        delete rule.balancerTag
        rule.outboundTag = 'proxy'
      }
    }
  }
  delete routing.balancers
}

export function assembleRelayConfig(
  config: XrayObject,
  relays: readonly RelayServer[],
  node: AssemblyNode,
  sample: XrayObject,
  account: Credentials,
): void {
  config.outbounds = [...buildRelayOutbounds(relays, node, sample, account), ...withoutSample(config.outbounds)]
  objectAt(config, 'routing').balancers = [cloneJson(PROXY_BALANCER)]
}

/**
 * The complete configuration for a node id (or "auto"), local port P and API port A; null when
 * something it needs is missing. Raises a TypeError for a malformed `sniffing` section.
 */
export function getNodeConfig(
  source: AssemblySource,
  nodeId: ServiceNodeId,
  localPort: number,
  apiPort: number = XRAY_API_PORT_DEFAULT,
  hooks: AssemblyHooks = {},
): XrayObject | null {
  const log = hooks.log ?? console
  let id: ServiceNodeId = nodeId
  if (id !== AUTO_NODE_ID && !source.canFreeSelectNode) {
    log.warn('[getNodeConfig] 会员无自选权限，强制使用优选节点')
    id = AUTO_NODE_ID
  }
  if (id === AUTO_NODE_ID) {
    let recommended = source.recommendedNodeId
    if ((recommended === null || recommended === undefined) && source.nodes.length > 0 && hooks.refreshRecommendation) {
      recommended = hooks.refreshRecommendation()
    }
    if (recommended === null || recommended === undefined) {
      log.error('[getNodeConfig] 优选节点未设置推荐节点', {
        recommendedNodeId: recommended ?? null,
        nodeCount: source.nodes.length,
        onlineCount: source.nodes.filter((node) => node.online).length,
      })
      return null
    }
    id = recommended
  }

  const node = findById(source.nodes, id)
  const account = accountOf(source.userInfo)
  const template = source.template
  if (!node || !node.online || !account || !isPlainObject<XrayObject>(template)) {
    log.error('[getNodeConfig] 缺少必要数据', {
      nodeId: id,
      hasNode: Boolean(node),
      online: Boolean(node?.online),
      hasUser: Boolean(account),
      hasTemplate: isPlainObject(template),
    })
    return null
  }

  const config = cloneJson(template)

  if (typeof localPort === 'number' && localPort > 0) {
    if (!Array.isArray(config.inbounds) || config.inbounds.length === 0) {
      log.warn('[getNodeConfig] 模板中没有 inbounds，创建默认配置')
      config.inbounds = defaultInbounds(localPort)
    } else {
      if (isPlainObject(config.inbounds[0])) config.inbounds[0].port = localPort
      if (isPlainObject(config.inbounds[1])) config.inbounds[1].port = localPort + 1
    }
    for (const inbound of config.inbounds) {
      if (isPlainObject(inbound) && inbound.tag !== 'api' && (inbound.listen === undefined || inbound.listen === null)) {
        inbound.listen = LOOPBACK
      }
    }
    config.inbounds.push(...buildLanShareInbounds(source.lanShare, localPort))
  }
  config.inbounds = (Array.isArray(config.inbounds) ? config.inbounds : []).map(normalizeSniffing)

  const sample = sampleOf(config)
  if (!sample) {
    log.error('模板中缺少 sample outbound')
    return null
  }

  const relays = source.relays
  const relayMode = isRelayMode(relays)
  if (relayMode) assembleRelayConfig(config, relays, node, sample, account)
  else assembleDirectConfig(config, node, sample, account)

  applyXraySettings(config, {
    xray: source.xray,
    relayMode,
    routingPresets: source.routingPresets,
    youtubeOutbound: () =>
      youtubeOutbound({
        xray: source.xray,
        mainNodeId: node.id,
        recommendedYoutubeNodeId: source.recommendedYoutubeNodeId,
        nodes: source.nodes,
        sample,
        userInfo: source.userInfo,
        relays,
      }),
    log,
  })

  ensureStatsApi(config, apiPort)
  return config
}

/** The `proxy-<relay id>` outbounds that move every relay chain to another node; null outside relay mode. */
export function getOutboundsForSwitch(source: AssemblySource, nodeId: ServiceNodeId): XrayObject[] | null {
  const node = findById(source.nodes, nodeId)
  const account = accountOf(source.userInfo)
  const relays = source.relays
  const sample = sampleOf(source.template)
  if (!node || !account || !isRelayMode(relays) || !sample) return null
  return relays.map((relay) => buildRelayProxyOutbound(relay, node, sample, account))
}

/** `relay-<id>` and `proxy-<id>` for one relay and a node of the catalogue; empty when data is missing. */
export function buildRelayMemberOutbounds(source: AssemblySource, relay: RelayServer, nodeId: ServiceNodeId): XrayObject[] {
  const node = findById(source.nodes, nodeId)
  const account = accountOf(source.userInfo)
  const sample = sampleOf(source.template)
  if (!node || !account || !sample) return []
  return relayMemberOutbounds(relay, node, sample, account)
}

/** `youtube-out` for a main node of the catalogue, or null. */
export function buildYoutubeOutbound(source: AssemblySource, mainNodeId: ServiceNodeId): XrayObject | null {
  return youtubeOutbound({
    xray: source.xray,
    mainNodeId,
    recommendedYoutubeNodeId: source.recommendedYoutubeNodeId,
    nodes: source.nodes,
    sample: sampleOf(source.template),
    userInfo: source.userInfo,
    relays: source.relays,
  })
}
