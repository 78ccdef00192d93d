import { beforeEach, describe, expect, it, vi } from 'vitest'
import {
  buildRelayMemberOutbounds,
  buildYoutubeOutbound,
  getNodeConfig,
  getOutboundsForSwitch,
  normalizeSniffing,
  type AssemblySource,
  type RelayServer,
  type XrayObject,
} from '../assembly'

const TG_PATTERNS = ['regexp:(?i)^cdn-telegram[.]org$', 'regexp:(?i)^telesco[.]pe$']
const VIDEO = [
  'domain:youtubei.googleapis.com',
  'domain:youtube.com',
  'domain:googlevideo.com',
  'domain:youtu.be',
  'domain:ytimg.com',
  'domain:ggpht.com',
]
const ACCOUNT = { uuid: '0b8f0d5e-0000-4000-8000-00000000acc1', email: '7_42_0badc0de@user.example' }

const SAMPLE: XrayObject = {
  tag: 'sample',
  protocol: 'vless',
  settings: {
    vnext: [{ address: 'template.invalid', port: 1, users: [{ id: 'tpl', email: 'tpl', encryption: 'none', flow: 'xtls-rprx-vision' }] }],
  },
  streamSettings: { network: 'tcp', security: 'reality', realitySettings: { serverName: 'www.example.com', publicKey: 'pk' } },
}

function template(extra: XrayObject = {}): XrayObject {
  return {
    log: { loglevel: 'warning' },
    dns: { servers: ['1.1.1.1'] },
    inbounds: [
      { tag: 'socks', port: 1080, protocol: 'socks', sniffing: { enabled: true, destOverride: ['http', 'tls'] }, settings: { udp: true } },
      { tag: 'http', port: 1081, protocol: 'http', sniffing: { enabled: true, destOverride: ['http', 'tls'] } },
    ],
    outbounds: [structuredClone(SAMPLE), { tag: 'direct', protocol: 'freedom' }, { tag: 'block', protocol: 'blackhole' }],
    routing: {
      domainStrategy: 'IPIfNonMatch',
      rules: [
        { type: 'field', domain: ['geosite:category-ads-all'], outboundTag: 'block' },
        { type: 'field', domain: ['geosite:openai'], balancerTag: 'proxy-balancer' },
        { type: 'field', network: 'tcp,udp', balancerTag: 'proxy-balancer' },
      ],
      balancers: [{ tag: 'template-balancer', selector: ['x'] }],
    },
    ...extra,
  }
}

const NODE = { id: 12, online: true, serverIp: '203.0.113.12', serverPort: 443, youtubeAdfree: false }
const VIDEO_NODE = { id: 30, online: true, serverIp: '203.0.113.30', serverPort: 8443, youtubeAdfree: true }

const VALID_BOOST = {
  version: 1,
  normal: { uuid: '11111111-2222-4333-8444-555555555555', email: '7_42_0a1b2c3d@normal.quorvane.local' },
  boost: { uuid: '66666666-7777-4888-9999-AAAAAAAAAAAA', email: '7_42_0a1b2c3d@boost.quorvane.local' },
}

function source(over: Partial<AssemblySource> = {}): AssemblySource {
  return {
    nodes: [NODE, VIDEO_NODE],
    recommendedNodeId: 12,
    recommendedYoutubeNodeId: null,
    canFreeSelectNode: true,
    userInfo: ACCOUNT,
    template: template(),
    relays: null,
    routingPresets: null,
    xray: { bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: false },
    lanShare: { enabled: false, bindAddress: '0.0.0.0', username: 'quorvane', password: '' },
    ...over,
  }
}

const quiet = { log: { log: vi.fn(), warn: vi.fn(), error: vi.fn() } }

function build(over: Partial<AssemblySource> = {}, nodeId: number | string = 12, port = 10808, apiPort?: number) {
  const config = getNodeConfig(source(over), nodeId, port, apiPort, quiet)
  expect(config, 'configuration built').not.toBeNull()
  return config!
}

const listens = (config: XrayObject) =>
  config.inbounds.map((i: XrayObject) => `${i.tag} ${i.listen ?? '-'}:${i.port}`)

/** A rule reduced to what routing decides on. */
function rule(r: XrayObject): string {
  const match = r.inboundTag ? `in:${r.inboundTag}` : r.domain ? r.domain.join(',') : r.ip ? r.ip.join(',') : `net:${r.network}`
  return `${match} -> ${r.outboundTag ?? `balancer:${r.balancerTag}`}`
}

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object') {
    for (const item of Object.values(value)) deepFreeze(item)
    Object.freeze(value)
  }
  return value
}

beforeEach(() => {
  vi.clearAllMocks()
})

describe('inbounds', () => {
  const lan = (over: XrayObject) => ({ enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password: 'S3cret', ...over })
  const cases: { name: string; inbounds?: XrayObject[]; lanShare?: XrayObject; port: number; api?: number; expected: string[] }[] = [
    {
      name: 'template without inbounds gets socks and http on loopback',
      inbounds: [],
      port: 10808,
      expected: ['socks 127.0.0.1:10808', 'http 127.0.0.1:10809', 'api 127.0.0.1:10085'],
    },
    {
      name: 'a single inbound takes P and no http inbound is added',
      inbounds: [{ tag: 'mixed', port: 1, protocol: 'socks' }],
      port: 2000,
      api: 2100,
      expected: ['mixed 127.0.0.1:2000', 'api 127.0.0.1:2100'],
    },
    {
      name: 'a third inbound keeps its port and its own listen address',
      inbounds: [
        { tag: 'a', port: 1, protocol: 'socks' },
        { tag: 'b', port: 2, protocol: 'http' },
        { tag: 'c', port: 7777, listen: '10.0.0.1', protocol: 'http' },
      ],
      port: 10808,
      expected: ['a 127.0.0.1:10808', 'b 127.0.0.1:10809', 'c 10.0.0.1:7777', 'api 127.0.0.1:10085'],
    },
    {
      name: 'P that is not positive leaves the template inbounds and adds no LAN inbounds',
      lanShare: lan({}),
      port: 0,
      expected: ['socks -:1080', 'http -:1081', 'api 127.0.0.1:10085'],
    },
    {
      name: 'LAN share adds socks-lan on P+1 and http-lan on P+2',
      lanShare: lan({}),
      port: 10808,
      expected: ['socks 127.0.0.1:10808', 'http 127.0.0.1:10809', 'socks-lan 0.0.0.0:10809', 'http-lan 0.0.0.0:10810', 'api 127.0.0.1:10085'],
    },
    {
      name: 'LAN share with an empty password adds nothing',
      lanShare: lan({ password: '  ' }),
      port: 10808,
      expected: ['socks 127.0.0.1:10808', 'http 127.0.0.1:10809', 'api 127.0.0.1:10085'],
    },
    {
      name: 'LAN share with a blank bind address listens everywhere',
      lanShare: lan({ bindAddress: '  ' }),
      port: 3000,
      expected: ['socks 127.0.0.1:3000', 'http 127.0.0.1:3001', 'socks-lan 0.0.0.0:3001', 'http-lan 0.0.0.0:3002', 'api 127.0.0.1:10085'],
    },
    {
      name: 'a LAN bind address of 127.0.0.1 collides with http and is still produced',
      lanShare: lan({ bindAddress: '127.0.0.1' }),
      port: 10808,
      expected: ['socks 127.0.0.1:10808', 'http 127.0.0.1:10809', 'socks-lan 127.0.0.1:10809', 'http-lan 127.0.0.1:10810', 'api 127.0.0.1:10085'],
    },
    {
      name: "the template's own api inbound keeps its port and A is not used",
      inbounds: [
        { tag: 'socks', port: 1, protocol: 'socks' },
        { tag: 'http', port: 2, protocol: 'http' },
        { tag: 'api', port: 6001, protocol: 'dokodemo-door' },
      ],
      port: 10808,
      api: 10090,
      expected: ['socks 127.0.0.1:10808', 'http 127.0.0.1:10809', 'api -:6001'],
    },
  ]

  it.each(cases)('$name', ({ inbounds, lanShare, port, api, expected }) => {
    const tpl = template(inbounds ? { inbounds } : {})
    const config = build({ template: tpl, ...(lanShare ? { lanShare } : {}) }, 12, port, api)
    expect(listens(config)).toEqual(expected)
  })

  it('builds the default inbounds and the api inbound field by field', () => {
    const config = build({ template: template({ inbounds: undefined }) })
    const sniffing = { enabled: true, destOverride: ['http', 'tls'], routeOnly: true, domainsExcluded: TG_PATTERNS }
    expect(config.inbounds).toEqual([
      { tag: 'socks', port: 10808, listen: '127.0.0.1', protocol: 'socks', sniffing, settings: { auth: 'noauth', udp: true } },
      { tag: 'http', port: 10809, listen: '127.0.0.1', protocol: 'http', sniffing, settings: { allowTransparent: false } },
      { tag: 'api', port: 10085, listen: '127.0.0.1', protocol: 'dokodemo-door', settings: { address: '127.0.0.1' } },
    ])
    expect(quiet.log.warn).toHaveBeenCalledWith('[getNodeConfig] 模板中没有 inbounds，创建默认配置')
  })

  it('gives both LAN inbounds the one trimmed account and the protocol settings', () => {
    const config = build({ lanShare: { enabled: true, bindAddress: ' 0.0.0.0 ', username: ' quorvane ', password: ' pw ' } })
    const [socksLan, httpLan] = config.inbounds.filter((i: XrayObject) => i.tag.endsWith('-lan'))
    const accounts = [{ user: 'quorvane', pass: 'pw' }]
    expect(socksLan).toMatchObject({ protocol: 'socks', settings: { auth: 'password', accounts, udp: true } })
    expect(httpLan).toMatchObject({ protocol: 'http', settings: { accounts, allowTransparent: false } })
    for (const inbound of [socksLan, httpLan]) {
      expect(inbound.sniffing).toEqual({ enabled: true, destOverride: ['http', 'tls'], routeOnly: true, domainsExcluded: TG_PATTERNS })
    }
  })
})

describe('sniffing fix', () => {
  it('replaces a plain messaging-CDN host in any case by the two exact patterns, idempotently', () => {
    const inbound = {
      tag: 'socks',
      protocol: 'socks',
      sniffing: { enabled: true, domainsExcluded: ['keep.example', 'CDN-Telegram.ORG', TG_PATTERNS[1]] },
    }
    const once = normalizeSniffing(inbound)
    expect(once.sniffing).toEqual({ enabled: true, routeOnly: true, domainsExcluded: ['keep.example', TG_PATTERNS[1], TG_PATTERNS[0]] })
    expect(normalizeSniffing(once)).toEqual(once)
    expect(inbound.sniffing.domainsExcluded).toHaveLength(3) // the input is not modified
  })

  it.each([
    { name: 'the api inbound', inbound: { tag: 'api', protocol: 'socks', sniffing: 'bad' } },
    { name: 'another protocol', inbound: { tag: 't', protocol: 'dokodemo-door', sniffing: null } },
    { name: 'no sniffing key', inbound: { tag: 's', protocol: 'socks' } },
  ])('leaves $name unchanged', ({ inbound }) => {
    expect(normalizeSniffing(inbound)).toBe(inbound)
  })

  it.each([
    { sniffing: null, message: 'Invalid sniffing configuration' },
    { sniffing: ['http'], message: 'Invalid sniffing configuration' },
    { sniffing: 'on', message: 'Invalid sniffing configuration' },
    { sniffing: { domainsExcluded: 'a.example' }, message: 'Invalid sniffing.domainsExcluded' },
    { sniffing: { domainsExcluded: ['a.example', 7] }, message: 'Invalid sniffing.domainsExcluded' },
    { sniffing: { domainsExcluded: null }, message: 'Invalid sniffing.domainsExcluded' },
  ])('a template sniffing of $sniffing makes the build raise "$message"', ({ sniffing, message }) => {
    const tpl = template({ inbounds: [{ tag: 'socks', port: 1, protocol: 'socks', sniffing }] })
    expect(() => getNodeConfig(source({ template: tpl }), 12, 10808, 10085, quiet)).toThrow(new TypeError(message))
  })
})

describe('direct mode', () => {
  it('puts the node outbound first, drops sample, and rewrites the balancer to "proxy"', () => {
    const config = build()
    expect(config.outbounds.map((o: XrayObject) => o.tag)).toEqual(['proxy', 'direct', 'block'])
    expect(config.outbounds[0]).toEqual({
      ...SAMPLE,
      tag: 'proxy',
      settings: { vnext: [{ address: '203.0.113.12', port: 443, users: [{ ...SAMPLE.settings.vnext[0].users[0], id: ACCOUNT.uuid, email: ACCOUNT.email }] }] },
    })
    expect(config.routing.balancers).toBeUndefined()
    const openai = config.routing.rules.find((r: XrayObject) => r.domain?.includes('geosite:openai'))
    expect(openai).toEqual({ type: 'field', domain: ['geosite:openai'], outboundTag: 'proxy' })
    expect(config.routing.rules.some((r: XrayObject) => 'balancerTag' in r)).toBe(false)
  })

  it('uses the node’s own normal credentials when its Stream Boost record is valid', () => {
    const config = build({ nodes: [{ ...NODE, streamBoost: VALID_BOOST }] })
    expect(config.outbounds[0].settings.vnext[0].users[0]).toMatchObject({ id: VALID_BOOST.normal.uuid, email: VALID_BOOST.normal.email })
  })

  it('removes every mainland rule whatever bypassChinaMainland says', () => {
    const tpl = template()
    tpl.routing.rules.push({ type: 'field', domain: ['geosite:cn', 'x.example'], outboundTag: 'direct' })
    tpl.routing.rules.push({ type: 'field', ip: ['geoip:cn'], outboundTag: 'direct' })
    const config = build({ template: tpl, xray: { bypassChinaMainland: true } })
    const text = JSON.stringify(config.routing.rules)
    expect(text).not.toContain('geosite:cn')
    expect(text).not.toContain('geoip:cn')
  })

  it('keeps top-level sections it does not handle and never modifies the stored template', () => {
    const tpl = deepFreeze(template({ observatory: { subjectSelector: ['proxy'] } }))
    const config = build({ template: tpl, lanShare: { enabled: true, username: 'u', password: 'p' } })
    expect(config.log).toEqual({ loglevel: 'warning' })
    expect(config.dns).toEqual({ servers: ['1.1.1.1'] })
    expect(config.observatory).toEqual({ subjectSelector: ['proxy'] })
    expect(config.routing.domainStrategy).toBe('IPIfNonMatch')
  })
})

describe('relay mode', () => {
  const relays: RelayServer[] = [
    {
      id: 7,
      server_ip: '198.51.100.7',
      server_port: 7443,
      dialer_config: {
        tag: 'ignored',
        protocol: 'vless',
        settings: { vnext: [{ address: 'x', port: 1, users: [{ id: 'relay-own-id', email: 'relay@own', encryption: 'none' }] }] },
        streamSettings: { network: 'ws', security: 'tls' },
      },
    },
    { id: 9, server_ip: '198.51.100.9', server_port: 9443 },
  ]

  it('chains the node through relays 7 and 9, outbound by outbound, with one balancer', () => {
    const config = build({
      relays,
      xray: { bypassChinaMainland: false, youtubeAdBlock: true },
      nodes: [{ ...NODE, streamBoost: VALID_BOOST }],
    })
    const [proxy7, relay7, proxy9, relay9, ...rest] = config.outbounds
    const node = { address: '203.0.113.12', port: 443 }
    const normalUser = { id: VALID_BOOST.normal.uuid, email: VALID_BOOST.normal.email }

    expect(proxy7.tag).toBe('proxy-7')
    expect(proxy7.settings.vnext[0]).toMatchObject({ ...node, users: [normalUser] })
    expect(proxy7.streamSettings).toEqual({ ...SAMPLE.streamSettings, sockopt: { dialerProxy: 'relay-7' } })

    expect(relay7).toEqual({
      tag: 'relay-7',
      protocol: 'vless',
      settings: { vnext: [{ address: '198.51.100.7', port: 7443, users: [{ id: 'relay-own-id', email: 'relay@own', encryption: 'none' }] }] },
      streamSettings: { network: 'ws', security: 'tls' },
    })

    expect(proxy9.tag).toBe('proxy-9')
    expect(proxy9.settings.vnext[0]).toMatchObject({ ...node, users: [normalUser] })
    expect(proxy9.streamSettings.sockopt).toEqual({ dialerProxy: 'relay-9' })

    expect(relay9).toEqual({
      tag: 'relay-9',
      protocol: 'vless',
      settings: { vnext: [{ address: '198.51.100.9', port: 9443, users: [{ id: ACCOUNT.uuid, email: ACCOUNT.email, encryption: 'none' }] }] },
      streamSettings: { network: 'tcp', security: 'none' },
    })

    expect(rest.map((o: XrayObject) => o.tag)).toEqual(['direct', 'block', 'youtube-out'])
    const youtube = rest[2]
    expect(youtube.settings.vnext[0]).toMatchObject({ ...node, users: [{ id: VALID_BOOST.boost.uuid, email: VALID_BOOST.boost.email }] })
    expect(youtube.streamSettings.sockopt).toEqual({ dialerProxy: 'relay-7' })

    expect(config.routing.balancers).toEqual([{ tag: 'proxy-balancer', selector: ['proxy-'], strategy: { type: 'random' } }])
  })

  it('fills the account into a dialer_config user that has no id', () => {
    const [relay] = structuredClone(relays)
    relay!.dialer_config!.settings.vnext[0].users[0] = { encryption: 'none' }
    const config = build({ relays: [relay!] })
    expect(config.outbounds[1].settings.vnext[0].users[0]).toEqual({ encryption: 'none', id: ACCOUNT.uuid, email: ACCOUNT.email })
  })

  it('puts the mainland rules right after the video rule, once each, with bypassChinaMainland', () => {
    const tpl = template()
    tpl.routing.rules.push({ type: 'field', ip: ['geoip:cn'], outboundTag: 'direct' })
    const config = build({ template: tpl, relays, xray: { bypassChinaMainland: true } })
    expect(config.routing.rules.map(rule)).toEqual([
      'in:api -> api',
      'geoip:private -> direct',
      `${VIDEO.join(',')} -> balancer:proxy-balancer`,
      'geosite:cn -> direct',
      'geoip:cn -> direct',
      'geosite:category-ads-all -> block',
      'geosite:openai -> balancer:proxy-balancer',
      'net:tcp,udp -> balancer:proxy-balancer',
    ])
  })

  it('switch outbounds move every chain to the new node; relay members come relay first', () => {
    const src = source({ relays })
    const switched = getOutboundsForSwitch(src, 30)!
    expect(switched.map((o) => [o.tag, o.settings.vnext[0].address, o.streamSettings.sockopt.dialerProxy])).toEqual([
      ['proxy-7', '203.0.113.30', 'relay-7'],
      ['proxy-9', '203.0.113.30', 'relay-9'],
    ])
    expect(buildRelayMemberOutbounds(src, relays[1]!, 12).map((o) => o.tag)).toEqual(['relay-9', 'proxy-9'])
  })

  it.each([
    { name: 'direct mode', over: { relays: [] } },
    { name: 'unknown node', over: {}, node: 99 },
    { name: 'no account', over: { userInfo: null } },
    { name: 'no template', over: { template: null } },
    { name: 'no sample outbound', over: { template: { outbounds: [{ tag: 'direct' }] } } },
  ])('switch outbounds are null for $name', ({ over, node }) => {
    expect(getOutboundsForSwitch(source({ relays, ...over }), node ?? 30)).toBeNull()
  })

  it('relay members are empty when the node, account or sample is missing', () => {
    expect(buildRelayMemberOutbounds(source({ relays }), relays[0]!, 99)).toEqual([])
    expect(buildRelayMemberOutbounds(source({ relays, userInfo: null }), relays[0]!, 12)).toEqual([])
    expect(buildRelayMemberOutbounds(source({ relays, template: { outbounds: [] } }), relays[0]!, 12)).toEqual([])
  })
})

describe('routing rules', () => {
  const presets = {
    streaming_services: {
      netflix: { name: 'Netflix', domains: ['geosite:netflix'] },
      spotify: { name: 'Spotify', rules: [{ type: 'field', ip: ['203.0.113.0/24'], outboundTag: 'direct' }] },
      empty: { name: 'Nothing' },
    },
  }

  it('ordinary mode with Stream Boost in direct mode: private, CDN direct, video to youtube-out, template rules, presets before the catch-all', () => {
    const config = build({
      routingPresets: presets,
      xray: { youtubeAdBlock: true },
      recommendedYoutubeNodeId: 30,
    })
    expect(config.routing.rules.map(rule)).toEqual([
      'in:api -> api',
      'geoip:private -> direct',
      'domain:googlevideo.com -> direct',
      `${VIDEO.filter((d) => d !== 'domain:googlevideo.com').join(',')} -> youtube-out`,
      'geosite:category-ads-all -> block',
      'geosite:openai -> proxy',
      'geosite:netflix -> proxy',
      '203.0.113.0/24 -> direct',
      'net:tcp,udp -> proxy',
    ])
  })

  it('appends static preset rules at the end when there is no catch-all, with the balancer in relay mode', () => {
    const tpl = template()
    tpl.routing.rules = [{ type: 'field', domain: ['geosite:category-ads-all'], outboundTag: 'block' }]
    const config = build({ template: tpl, routingPresets: presets, relays: [{ id: 1, server_ip: '198.51.100.1', server_port: 1 }] })
    expect(config.routing.rules.slice(-2).map(rule)).toEqual(['geosite:netflix -> balancer:proxy-balancer', '203.0.113.0/24 -> direct'])
    expect(quiet.log.log).toHaveBeenCalledWith('[applyXraySettings] 注入 2 条 static 预设规则')
  })

  it('takes the video domains from the youtube preset and skips presets that are not static', () => {
    const config = build({
      routingPresets: {
        presets: {
          youtube: {
            name: 'YouTube',
            rules: [
              { type: 'field', domain: ['domain:yt.example'], outboundTag: 'proxy' },
              { type: 'field', ip: ['192.0.2.4'], outboundTag: 'direct' },
              { type: 'field', port: '443', outboundTag: 'direct' },
            ],
          },
          dyn: { kind: 'dynamic', rules: [{ type: 'field', domain: ['domain:dyn.example'], outboundTag: 'proxy' }] },
        },
      },
    })
    expect(config.routing.rules.map(rule)).toEqual([
      'in:api -> api',
      'geoip:private -> direct',
      'domain:yt.example -> proxy',
      'geosite:category-ads-all -> block',
      'geosite:openai -> proxy',
      'domain:yt.example -> proxy',
      '192.0.2.4 -> direct',
      'net:tcp,udp -> proxy',
    ])
  })

  it.each([
    {
      name: 'direct mode with Stream Boost',
      over: { xray: { youtubeOnlyProxy: true, youtubeAdBlock: true, bypassChinaMainland: true }, recommendedYoutubeNodeId: 30 },
      expected: [
        'in:api -> api',
        'geoip:private -> direct',
        'domain:googlevideo.com -> direct',
        `${VIDEO.filter((d) => d !== 'domain:googlevideo.com').join(',')} -> youtube-out`,
        'net:tcp,udp -> direct',
      ],
    },
    {
      name: 'relay mode without Stream Boost',
      over: { xray: { youtubeOnlyProxy: true, bypassChinaMainland: true }, relays: [{ id: 3, server_ip: '198.51.100.3', server_port: 3 }] },
      expected: ['in:api -> api', 'geoip:private -> direct', `${VIDEO.join(',')} -> balancer:proxy-balancer`, 'net:tcp,udp -> direct'],
    },
  ])('video-only mode, $name: nothing but the video rules and a final direct rule', ({ over, expected }) => {
    const config = build({ ...over, routingPresets: presets } as Partial<AssemblySource>)
    expect(config.routing.rules.map(rule)).toEqual(expected)
  })

  it('adds no second API rule and always switches the outbound statistics on', () => {
    const tpl = template({ api: { tag: 'api', services: ['StatsService'] }, stats: { x: 1 }, policy: { system: { statsOutboundUplink: false }, levels: { 0: {} } } })
    tpl.routing.rules.push({ type: 'field', inboundTag: ['api'], outboundTag: 'api' })
    const config = build({ template: tpl })
    expect(config.routing.rules.filter((r: XrayObject) => r.outboundTag === 'api')).toHaveLength(1)
    expect(config.api).toEqual({ tag: 'api', services: ['StatsService'] })
    expect(config.stats).toEqual({ x: 1 })
    expect(config.policy).toEqual({ system: { statsOutboundUplink: true, statsOutboundDownlink: true }, levels: { 0: {} } })
  })

  it('creates api, stats and policy when the template has none', () => {
    const config = build({ template: { outbounds: [structuredClone(SAMPLE)] } })
    expect(config.api).toEqual({ tag: 'api', services: ['HandlerService', 'StatsService'] })
    expect(config.stats).toEqual({})
    expect(config.policy).toEqual({ system: { statsOutboundUplink: true, statsOutboundDownlink: true } })
  })
})

describe('Stream Boost', () => {
  const withBoost = (streamBoost: unknown, over: Partial<AssemblySource> = {}) =>
    source({ nodes: [{ ...NODE, youtubeAdfree: true, streamBoost: streamBoost as never }], recommendedYoutubeNodeId: 12, xray: { youtubeAdBlock: true }, ...over })

  const set = (patch: (r: typeof VALID_BOOST) => void) => {
    const record = structuredClone(VALID_BOOST)
    patch(record)
    return record
  }

  it.each([
    { name: 'version 2', record: set((r) => (r.version = 2)) },
    { name: 'version "1" as text', record: set((r) => ((r as { version: unknown }).version = '1')) },
    { name: 'equal UUIDs in different case', record: set((r) => (r.boost.uuid = r.normal.uuid.toUpperCase())) },
    { name: 'a UUID that is not 8-4-4-4-12', record: set((r) => (r.boost.uuid = '66666666-7777-4888-9999-AAAAAAAAAAA')) },
    { name: 'an e-mail with seven hex digits', record: set((r) => (r.normal.email = '7_42_0a1b2c3@normal.quorvane.local')) },
    { name: 'an e-mail with upper-case hex', record: set((r) => (r.boost.email = '7_42_0A1B2C3D@boost.quorvane.local')) },
    { name: 'the boost label in the normal e-mail', record: set((r) => (r.normal.email = '7_42_0a1b2c3d@boost.quorvane.local')) },
    { name: 'another pseudo-domain', record: set((r) => (r.boost.email = '7_42_0a1b2c3d@boost.quorvane.localx')) },
    { name: 'no record', record: undefined },
  ])('on the selected node with $name: no youtube-out, the video rule goes to the proxy', ({ record }) => {
    const config = getNodeConfig(withBoost(record), 12, 10808, 10085, quiet)!
    expect(config.outbounds.some((o: XrayObject) => o.tag === 'youtube-out')).toBe(false)
    expect(config.routing.rules.map(rule)[3]).toMatch(/-> proxy$/)
  })

  it('on the selected node with a valid record: youtube-out with the boost credentials', () => {
    const youtube = buildYoutubeOutbound(withBoost(VALID_BOOST), 12)
    expect(youtube).toMatchObject({
      tag: 'youtube-out',
      settings: { vnext: [{ address: '203.0.113.12', port: 443, users: [{ id: VALID_BOOST.boost.uuid, email: VALID_BOOST.boost.email }] }] },
    })
  })

  it('a distinct recommended video node without a record is used with the account credentials', () => {
    const youtube = buildYoutubeOutbound(source({ recommendedYoutubeNodeId: 30, xray: { youtubeAdBlock: true } }), 12)
    expect(youtube?.settings.vnext[0]).toMatchObject({ address: '203.0.113.30', port: 8443, users: [{ id: ACCOUNT.uuid, email: ACCOUNT.email }] })
  })

  it.each([
    { name: 'Stream Boost off', over: { xray: { youtubeAdBlock: false } } },
    { name: 'the video node is not listed', over: { recommendedYoutubeNodeId: 77 } },
    { name: 'no account', over: { userInfo: null } },
    { name: 'no sample', over: { template: { outbounds: [] } } },
  ])('no video outbound with $name', ({ over }) => {
    expect(buildYoutubeOutbound(source({ recommendedYoutubeNodeId: 30, xray: { youtubeAdBlock: true }, ...over }), 12)).toBeNull()
  })
})

describe('missing data', () => {
  it.each([
    { name: 'auto without a recommendation', over: { recommendedNodeId: null }, node: 'auto', message: '[getNodeConfig] 优选节点未设置推荐节点' },
    { name: 'an offline node', over: { nodes: [{ ...NODE, online: false }] }, node: 12, message: '[getNodeConfig] 缺少必要数据' },
    { name: 'an unknown node', over: {}, node: 99, message: '[getNodeConfig] 缺少必要数据' },
    { name: 'no account', over: { userInfo: null }, node: 12, message: '[getNodeConfig] 缺少必要数据' },
    { name: 'no template', over: { template: null }, node: 12, message: '[getNodeConfig] 缺少必要数据' },
    { name: 'no sample outbound', over: { template: template({ outbounds: [{ tag: 'direct' }] }) }, node: 12, message: '模板中缺少 sample outbound' },
  ])('gives null for $name', ({ over, node, message }) => {
    expect(getNodeConfig(source(over as Partial<AssemblySource>), node, 10808, 10085, quiet)).toBeNull()
    expect(quiet.log.error).toHaveBeenCalledWith(message, ...(message.startsWith('[') ? [expect.anything()] : []))
  })

  it('resolves "auto" through a refreshed recommendation when none is set yet', () => {
    const config = getNodeConfig(source({ recommendedNodeId: null }), 'auto', 10808, 10085, {
      ...quiet,
      refreshRecommendation: () => 30,
    })
    expect(config?.outbounds[0].settings.vnext[0].address).toBe('203.0.113.30')
  })

  it('builds the recommended node when the plan cannot pick nodes', () => {
    const config = build({ canFreeSelectNode: false, recommendedNodeId: 30 }, 12)
    expect(config.outbounds[0].settings.vnext[0].address).toBe('203.0.113.30')
    expect(quiet.log.warn).toHaveBeenCalledWith('[getNodeConfig] 会员无自选权限，强制使用优选节点')
  })
})
