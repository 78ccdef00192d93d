import { describe, expect, it } from 'vitest'
import { applyLocale, t } from '@/i18n'
import { AUTO_SELECT_NODE, type NodeRecord } from '@/nodes/catalogue'
import {
  connectedNode,
  formatElapsed,
  membershipRequirement,
  namedNode,
  proxyModeOf,
  rawDisplayState,
  statusView,
  trayLabels,
  type DisplayState,
} from '../home'

describe('display state', () => {
  it.each([
    ['connected', 'starting', 'connected'],
    ['disconnecting', 'running', 'disconnecting'],
    ['connecting', 'running', 'connecting'],
    ['error', 'running', 'error'],
    ['disconnected', 'running', 'proxyReady'],
    ['disconnected', 'starting', 'starting'],
    ['disconnected', 'error', 'disconnected'],
  ] as const)('status %s with core %s shows %s', (status, xray, shown) => {
    expect(rawDisplayState(status, xray)).toBe(shown)
  })

  it.each<[DisplayState, 'stopped' | 'error', string]>([
    ['connected', 'stopped', 'success'],
    ['starting', 'stopped', 'warning'],
    ['error', 'stopped', 'danger'],
    ['proxyReady', 'stopped', 'primary'],
    ['disconnected', 'stopped', 'dim'],
    ['disconnected', 'error', 'danger'],
  ])('the dot of %s (core %s) is %s', (shown, xray, tone) => {
    expect(statusView(shown, xray).tone).toBe(tone)
  })
})

describe('elapsed time', () => {
  const since = new Date('2025-01-01T00:00:00Z')
  it.each([
    [null, 0, '00:00:00'],
    [since, since.getTime() + 59_999, '00:00:59'],
    [since, since.getTime() + 3_661_000, '01:01:01'],
    [since, since.getTime() + 100 * 3_600_000, '100:00:00'],
    [since, since.getTime() - 5_000, '00:00:00'],
  ])('%s + %i ms reads %s', (start, now, text) => {
    expect(formatElapsed(start, now)).toBe(text)
  })
})

describe('proxy mode', () => {
  const xray = (bypassChinaMainland: boolean, youtubeOnlyProxy: boolean) => ({ bypassChinaMainland, youtubeOnlyProxy, youtubeAdBlock: false })
  it.each([
    [xray(true, true), true, 'videoOnly'],
    [xray(true, false), true, 'smart'],
    [xray(true, false), false, 'global'],
    [xray(false, false), true, 'global'],
  ])('%o for a China user %s is %s', (settings, china, mode) => {
    expect(proxyModeOf(settings, china)).toBe(mode)
  })
})

describe('membership requirement', () => {
  it.each([
    ['no membership at all', true, null, null, 'home.needMembership'],
    ['an expired membership', false, { is_active: false }, null, 'home.membershipExpired'],
    ['traffic used up', false, { is_active: true, traffic_used: 10, traffic_limit: 10 }, null, 'home.trafficExhausted'],
    ['the heartbeat figures are newer', false, { is_active: true, traffic_used: 1, traffic_limit: 10 }, { traffic_used: 12, traffic_limit: 10 }, 'home.trafficExhausted'],
    ['no limit', false, { is_active: true, traffic_used: 99, traffic_limit: 0 }, null, null],
    ['traffic left', false, { is_active: true, traffic_used: 9, traffic_limit: 10 }, null, null],
    ['nothing known yet', false, null, null, null],
  ])('%s', (_, none, membership, traffic, reasonKey) => {
    expect(membershipRequirement(none, membership, traffic)).toEqual({ required: reasonKey !== null, reasonKey })
  })
})

describe('tray labels', () => {
  const tokyo = { id: 4, name: 'JP 4', country: 'Japan', city: 'Tokyo', countryCode: 'JP' } as NodeRecord

  it.each([
    ['en', 'connected', tokyo, '● Connected · Japan · Tokyo', 'Disconnect'],
    ['en', 'connected', { ...AUTO_SELECT_NODE }, `● Connected · ${'nodes.bestNode'}`, 'Disconnect'],
    ['en', 'connected', null, '● Connected', 'Disconnect'],
    ['en', 'connecting', tokyo, '… Connecting', 'Connect'],
    ['en', 'proxyReady', tokyo, '○ Not connected', 'Connect'],
    ['zh-CN', 'connected', tokyo, '● 已连接 · Japan · Tokyo', '断开连接'],
    ['zh-CN', 'disconnected', null, '○ 未连接', '连接'],
  ] as const)('%s, %s: %s', async (locale, shown, node, status, toggle) => {
    expect(await applyLocale(locale)).toBe(true)
    const labels = trayLabels({ shown, xrayStatus: 'running', selectedNode: node as NodeRecord | null }, (key) => t(key))
    expect(labels.status).toBe(status.replace('nodes.bestNode', t('nodes.bestNode')))
    expect(labels.toggle).toBe(toggle)
    expect([labels.nodes, labels.show, labels.quit]).toEqual(
      locale === 'en' ? ['Select node…', 'Show window', 'Quit Quorvane'] : ['选择节点…', '显示主窗口', '退出 Quorvane'],
    )
    await applyLocale('en')
  })
})

describe('the node the page names', () => {
  const node = (id: number, serverIp = `203.0.113.${id}`): NodeRecord =>
    ({ id, name: `Node ${id}`, country: 'Japan', online: true, youtubeAdfree: false, protocol: 'VLESS', serverIp, serverPort: 443, tags: [] })
  const auto = (actual: NodeRecord | null) => ({ ...AUTO_SELECT_NODE, tags: [], actualNode: actual }) as NodeRecord
  const session = (started: NodeRecord | null) => ({ node: started as unknown as Record<string, unknown>, relays: [], context: 'k' })

  it.each<{ label: string; selected: NodeRecord | null; running: NodeRecord | null; named: NodeRecord }>([
    { label: 'not connected: the selection', selected: node(2), running: null, named: node(2) },
    { label: 'connected on the selection', selected: node(1), running: node(1), named: node(1) },
    { label: 'connected on another node', selected: node(11), running: node(1), named: node(1) },
    { label: 'a node of the same id elsewhere', selected: node(1, '198.51.100.1'), running: node(1), named: node(1) },
    { label: 'no selection that resolves', selected: null, running: node(1), named: node(1) },
    { label: 'the automatic choice on its node', selected: auto(node(1)), running: node(1), named: auto(node(1)) },
    { label: 'the automatic choice moved elsewhere', selected: auto(node(11)), running: node(1), named: auto(node(1)) },
    { label: 'the automatic choice with no node yet', selected: auto(null), running: node(1), named: auto(node(1)) },
  ])('$label', ({ selected, running, named }) => {
    expect(namedNode(selected, running)).toEqual(named)
  })

  it('takes the connected node from the catalogue while it lists it unchanged, else as the core was started', () => {
    const started = { ...node(1), latency: 80 }
    const listed = { ...node(1), latency: 30 }
    expect(connectedNode(true, session(started), [listed])).toBe(listed)
    expect(connectedNode(true, session(started), [node(1, '198.51.100.1')])).toEqual(started)
    expect(connectedNode(true, session(started), [])).toEqual(started)
    expect(connectedNode(false, session(started), [listed])).toBeNull()
    expect(connectedNode(true, session(null), [listed])).toBeNull()
    expect(connectedNode(true, null, [listed])).toBeNull()
  })
})
