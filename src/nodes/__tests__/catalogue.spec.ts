import { describe, expect, it } from 'vitest'
import {
  continentOrderFor,
  groupNodesByContinent,
  latencyDisplay,
  mapNode,
  nodeFlagCode,
  nodeLabel,
  pickRecommendedNode,
  pickRecommendedVideoNode,
  type NodeRecord,
} from '../catalogue'

function node(id: number, over: Partial<NodeRecord> = {}): NodeRecord {
  return { id, name: `n${id}`, country: 'X', tags: [], online: true, youtubeAdfree: false, protocol: 'VLESS', ...over }
}

describe('mapNode', () => {
  it('maps every field of a service entry in order', () => {
    const record = mapNode({
      id: 5,
      node_code: 'jp-1',
      node_name: 'Tokyo 1',
      country_name: 'Japan',
      country_code: 'JP',
      region: 'apac',
      city: 'Tokyo',
      tags: 'fast,,stream,',
      status: 'active',
      health_status: 'healthy',
      server_ip: '203.0.113.5',
      server_port: 443,
      sort_order: 2,
      youtube_adfree: 1,
      stream_boost: { version: 1 },
      relay_latency_ms: 80,
      xray_config: { protocol: 'trojan' },
    })
    expect(Object.keys(record)).toEqual([
      'id', 'code', 'name', 'country', 'countryCode', 'region', 'city', 'tags', 'online', 'status', 'healthStatus',
      'serverIp', 'serverPort', 'sortOrder', 'youtubeAdfree', 'streamBoost', 'relayLatencyMs', 'xrayConfig', 'protocol',
    ])
    expect(record).toMatchObject({ code: 'jp-1', name: 'Tokyo 1', country: 'Japan', tags: ['fast', 'stream'], online: true, youtubeAdfree: true, protocol: 'TROJAN' })
  })

  it.each([
    { entry: { status: 'active', health_status: 'unhealthy' }, online: false },
    { entry: { status: 'active' }, online: true },
    { entry: { status: 'active', health_status: 'degraded' }, online: true },
    { entry: { status: 'maintenance', health_status: 'healthy' }, online: false },
  ])('status $entry.status / health $entry.health_status is online: $online', ({ entry, online }) => {
    expect(mapNode({ id: 1, ...entry }).online).toBe(online)
  })

  it.each([
    { entry: { country_code: 'DE' }, label: undefined, country: 'DE' },
    { entry: {}, label: '未知', country: '未知' },
    { entry: {}, label: undefined, country: 'Unknown' },
  ])('names the country $country without a country name', ({ entry, label, country }) => {
    expect(mapNode({ id: 1, ...entry }, label).country).toBe(country)
  })

  it('keeps the copied fields as sent when they are not text', () => {
    const record = mapNode({
      id: 7,
      node_code: 1042,
      node_name: 88,
      country_code: null,
      region: 3,
      city: false,
      status: 1,
      health_status: { score: 9 },
      server_ip: 167772161,
    })
    expect(record).toMatchObject({
      code: 1042,
      name: 88,
      countryCode: null,
      region: 3,
      city: false,
      status: 1,
      healthStatus: { score: 9 },
      serverIp: 167772161,
      online: false,
    })
    expect([nodeLabel(record), nodeFlagCode(record)]).toEqual(['Unknown', null])
  })

  it('gives empty tags, VLESS and no optional fields for a bare entry', () => {
    const record = mapNode({ id: 1 })
    expect(record).toMatchObject({ tags: [], protocol: 'VLESS', youtubeAdfree: false })
    expect('streamBoost' in record || 'relayLatencyMs' in record || 'latency' in record).toBe(false)
  })
})

describe('recommendation', () => {
  const cases: { name: string; nodes: NodeRecord[]; relay?: boolean; best: number | null; video?: number | null }[] = [
    { name: 'equal lowest latency: the earlier node', nodes: [node(1, { latency: 90 }), node(2, { latency: 40 }), node(3, { latency: 40 })], best: 2 },
    { name: 'no latency anywhere: the first online node', nodes: [node(1, { online: false }), node(2), node(3, { latency: -1 })], best: 2 },
    { name: 'no online node: none', nodes: [node(1, { online: false, latency: 10 })], best: null, video: null },
    { name: 'offline nodes do not compete', nodes: [node(1, { online: false, latency: 1 }), node(2, { latency: 300 })], best: 2 },
    { name: 'failed and zero latencies do not count', nodes: [node(1, { latency: -1 }), node(2, { latency: 0 }), node(3, { latency: 500 })], best: 3 },
    {
      name: 'relay mode ranks by the relay latency',
      relay: true,
      nodes: [node(1, { latency: 10, relayLatencyMs: 200 }), node(2, { latency: 900, relayLatencyMs: 50 })],
      best: 2,
    },
    {
      name: 'the video node is the fastest Stream Boost node',
      nodes: [node(1, { latency: 10 }), node(2, { latency: 80, youtubeAdfree: true }), node(3, { latency: 60, youtubeAdfree: true })],
      best: 1,
      video: 3,
    },
    { name: 'no Stream Boost node: no video node', nodes: [node(1, { latency: 10 })], best: 1, video: null },
  ]

  it.each(cases)('$name', ({ nodes, relay, best, video }) => {
    expect(pickRecommendedNode(nodes, relay ?? false)).toBe(best)
    if (video !== undefined) expect(pickRecommendedVideoNode(nodes, relay ?? false)).toBe(video)
  })
})

describe('labels and flags', () => {
  it.each([
    { over: { country: 'Japan', city: 'Tokyo', countryCode: 'JP' }, label: 'Japan · Tokyo' },
    { over: { country: 'Hong Kong', city: 'Kowloon', countryCode: 'HK' }, label: 'Hong Kong' },
    { over: { country: 'Japan', city: 'japan', countryCode: 'JP' }, label: 'Japan' },
    { over: { country: 'Japan', city: '  ', countryCode: 'JP' }, label: 'Japan' },
    { over: { country: '', name: 'Edge 4' }, label: 'Edge 4' },
    { over: { id: 'auto', isAutoSelect: true, name: '优选节点', country: '自动' }, label: '优选节点' },
  ])('label of $over is "$label"', ({ over, label }) => {
    expect(nodeLabel(node(1, over as Partial<NodeRecord>))).toBe(label)
  })

  it.each([
    { over: { countryCode: 'JP' }, flag: 'jp' },
    { over: { countryCode: 'auto' }, flag: 'auto' },
    { over: { country: '新加坡' }, flag: 'sg' },
    { over: { country: 'Atlantis' }, flag: null },
  ])('flag code of $over is $flag', ({ over, flag }) => {
    expect(nodeFlagCode(node(1, over))).toBe(flag)
  })
})

describe('continent groups', () => {
  const translate = (key: string) => `<${key}>`
  const nodes = [
    node(1, { name: 'Tokyo A', country: 'Japan', city: 'Tokyo', countryCode: 'JP', sortOrder: 2 }),
    node(2, { name: 'Tokyo B', country: 'Japan', city: 'Tokyo', countryCode: 'JP', sortOrder: 1 }),
    node(3, { name: 'Brunei', country: 'Brunei', countryCode: 'BN' }),
    node(4, { name: 'NYC', country: 'United States', city: 'New York', countryCode: 'US', online: false }),
    node(5, { name: 'Frankfurt', country: 'Germany', city: 'Frankfurt', countryCode: 'DE' }),
    node(6, { name: 'Osaka', country: 'Japan', city: 'Osaka', countryCode: 'JP', sortOrder: 0 }),
    node(7, { name: 'HK', country: '香港', city: '' }),
  ]

  const summary = (groups: ReturnType<typeof groupNodesByContinent>) =>
    groups.map((g) => `${g.title}: ${g.nodes.map((n) => n.label).join(' | ')}`)

  it('orders continents by the user’s region, Other last, and replaces twin labels by names', () => {
    expect(summary(groupNodesByContinent(nodes, { regionCode: 'US', translate }))).toEqual([
      '<nodes.continentAmericas>: United States · New York',
      '<nodes.continentEurope>: Germany · Frankfurt',
      '<nodes.continentAsia>: 香港 | Japan · Osaka | Tokyo B | Tokyo A',
      '<nodes.continentOther>: Brunei',
    ])
  })

  it.each([
    { region: 'JP', first: 'AS' },
    { region: 'DE', first: 'EU' },
    { region: 'NZ', first: 'OC' },
    { region: 'KE', first: 'AF' },
    { region: 'AQ', first: 'AS' },
    { region: null, first: 'AS' },
  ])('a user in $region sees $first first', ({ region, first }) => {
    const order = continentOrderFor(region)
    expect(order[0]).toBe(first)
    expect(order.at(-1)).toBe('OTHER')
  })

  it('filters by name, country or city, and names a node without label "Other"', () => {
    const groups = groupNodesByContinent([...nodes, node(8, { name: '', country: '' })], { search: ' OSA ', translate })
    expect(summary(groups)).toEqual(['<nodes.continentAsia>: Japan · Osaka'])
    const all = groupNodesByContinent([node(8, { name: '', country: '' })], { translate })
    expect(all[0]!.nodes[0]!.label).toBe('<errors.other>')
  })
})

describe('latency display', () => {
  it.each<[string, Partial<NodeRecord>, boolean, string, string]>([
    ['fast', { latency: 99 }, false, '99ms', 'success'],
    ['at the first threshold', { latency: 100 }, false, '100ms', 'warning'],
    ['just under the second', { latency: 249 }, false, '249ms', 'warning'],
    ['at the second threshold', { latency: 250 }, false, '250ms', 'danger'],
    ['a failed test', { latency: -1 }, false, '✕', 'danger'],
    ['never measured', {}, false, '—', 'dim'],
    ['zero counts as unmeasured', { latency: 0 }, false, '—', 'dim'],
    ['relay mode reads the relay figure', { latency: 20, relayLatencyMs: 300 }, true, '300ms', 'danger'],
    ['relay mode without a relay figure', { latency: 20 }, true, '—', 'dim'],
  ])('%s', (_, over, relayMode, text, tone) => {
    expect(latencyDisplay(node(1, over), relayMode)).toEqual({ text, tone })
  })
})
