import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '@/api/api-client'
import { registerFeatures, resetFeatures } from '@/stores/features'
import { setTransport } from '@/bridge/transport'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { configData, SAMPLE, serviceNode } from '@/test-support/client-config'
import { FakeService, ok, type ServiceAnswer } from '@/test-support/fake-service'
import { useConnectionStore } from '../connection'
import { buildSessionSnapshot, fetchClientConfig, refreshAccountData } from '../client-config'
import { configContextKey, SELECTION_KEYS, useServersStore } from '../servers'
import { testAllNodeLatencies } from '../latency'
import { resetGeoIpCache, TRUSTED_COUNTRY_KEY, useSettingsStore } from '../settings'
import { useUserStore } from '../user'

let host: FakeHost
let service: FakeService

const refusal = (code: string): ServiceAnswer => ({ status: 403, body: { success: false, error: { code, message: `refused: ${code}` } } })

/** A fresh start (nothing stored), then a sign-in, as in the application. */
async function signIn(): Promise<void> {
  await useUserStore().restoreSession()
  await useUserStore().setAuth({
    user: { id: 501, email: 'u@example.test' },
    tokens: { access_token: 'opaque-token', refresh_token: 'r' },
    device: { device_id: 'dev', id: 77, xray_uuid: 'xu-1' },
  })
}

const configRequests = () => service.requests.filter((r) => r.path === '/client/config')

function gate() {
  let open!: () => void
  const opened = new Promise<void>((resolve) => (open = resolve))
  return { opened, open }
}

beforeEach(async () => {
  localStorage.clear()
  setActivePinia(createPinia())
  host = new FakeHost()
  new FakeStoreFiles().install(host)
  host.answer('get_api_base_url', 'https://svc.example/api/v1')
  host.answer('get_version', '1.0.13')
  setTransport(host)
  wireApiSession()
  service = new FakeService()
  service.install()
  service.on('GET /client/geoip', ok({ country_code: 'JP' }))
  service.on('GET /client/config', ok(configData()))
  api.clearCachedBaseUrl()
  resetGeoIpCache()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  await signIn()
})

afterEach(() => {
  setTransport(null)
  resetFeatures()
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('fetchClientConfig', () => {
  it('asks for the detected region, version and language and applies the answer under the context key', async () => {
    const store = useServersStore()
    const data = await fetchClientConfig('未知')
    expect(data?.membership).toEqual({ node_selection_mode: 'free_select', is_active: true })
    expect(configRequests().map((r) => r.url)).toEqual([
      'https://svc.example/api/v1/client/config?country_code=JP&client_version=1.0.13&lang=en',
    ])
    expect(store.nodes.map((n) => [n.id, n.online])).toEqual([[1, true], [2, true], [3, false]])
    expect(store.configContext).toBe(configContextKey())
    expect(JSON.parse(configContextKey())).toEqual([1, 501, 77, 'xu-1', null, 'JP'])
    expect(store.recommendedNodeId).toBe(1)
    // The stores together build a configuration for a fetched node.
    expect(store.getNodeConfig(2, 10808)?.outbounds[0].settings.vnext[0].address).toBe('203.0.113.2')
  })

  it('keeps the latency of unchanged nodes on a refetch in direct mode; a node with a new port loses it', async () => {
    const store = useServersStore()
    await fetchClientConfig()
    store.updateNodeLatency(1, 40)
    store.updateNodeLatency(2, 60)
    service.on('GET /client/config', ok(configData({ nodes: [serviceNode(1), serviceNode(2, { server_port: 8443 })] })))
    await fetchClientConfig()
    expect(store.nodes.map((n) => n.latency)).toEqual([40, undefined])
  })

  it('drops a late answer after a region switch; the next fetch empties the list first', async () => {
    const store = useServersStore()
    const settings = useSettingsStore()
    await fetchClientConfig()
    expect(store.nodes).toHaveLength(3)

    const late = gate()
    service.on('GET /client/config', { ...ok(configData({ nodes: [serviceNode(40)] })), after: late.opened })
    const first = fetchClientConfig()
    await vi.waitFor(() => expect(configRequests()).toHaveLength(2))

    settings.setCountryCode('US')
    let listAtStart: number | undefined
    service.on('GET /client/config', () => {
      listAtStart = store.nodes.length
      return ok(configData({ nodes: [serviceNode(50), serviceNode(51)] }))
    })
    await fetchClientConfig()
    expect(listAtStart).toBe(0)
    expect(configRequests()[2]!.url).toContain('country_code=US')

    late.open()
    expect(await first).toBeNull()
    expect(store.nodes.map((n) => n.id)).toEqual([50, 51])
    expect(store.configContext).toBe(configContextKey())
  })

  it('gives up when the manual region changes while the region is being detected', async () => {
    const detection = gate()
    service.on('GET /client/geoip', { ...ok({ country_code: 'JP' }), after: detection.opened })
    const fetching = fetchClientConfig()
    await vi.waitFor(() => expect(service.requests.some((r) => r.path === '/client/geoip')).toBe(true))
    useSettingsStore().setCountryCode('DE')
    detection.open()
    expect(await fetching).toBeNull()
    expect(configRequests()).toHaveLength(0)
  })

  it('gives null without asking when no region is known and the tunnel is up', async () => {
    service.on('GET /client/geoip', { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } })
    useConnectionStore().setConnected(2)
    expect(await fetchClientConfig()).toBeNull()
    expect(configRequests()).toHaveLength(0)
  })

  it.each([
    { code: 'NO_MEMBERSHIP', raises: false, noMembership: true },
    { code: 'NO_RELAY_AVAILABLE', raises: true, noMembership: false },
    { code: 'NO_RELAY_PATH_AVAILABLE', raises: true, noMembership: false },
  ])('a $code refusal empties the catalogue', async ({ code, raises, noMembership }) => {
    const store = useServersStore()
    await fetchClientConfig()
    service.on('GET /client/config', refusal(code))
    const outcome = fetchClientConfig().then(
      (value) => ({ value }),
      (error: { code?: string }) => ({ error: error.code }),
    )
    expect(await outcome).toEqual(raises ? { error: code } : { value: null })
    expect({
      nodes: store.nodes.length,
      relays: store.cnRelayServers,
      membership: store.membershipInfo,
      context: store.configContext,
      noMembership: store.noMembership,
    }).toEqual({ nodes: 0, relays: null, membership: null, context: null, noMembership })
  })

  it('raises any other error and keeps the configuration it had', async () => {
    const store = useServersStore()
    await fetchClientConfig()
    const context = store.configContext
    service.on('GET /client/config', refusal('MAINTENANCE'))
    await expect(fetchClientConfig()).rejects.toMatchObject({ code: 'MAINTENANCE' })
    expect([store.nodes.length, store.configContext, store.membershipInfo?.node_selection_mode]).toEqual([3, context, 'free_select'])
  })
})

describe('selection and storage', () => {
  it.each([
    { stored: { selectedNodeId: 'abc' }, selected: null },
    { stored: { selectedNodeId: '12' }, selected: 12 },
    { stored: { selectedNodeId: 'auto' }, selected: 'auto' },
    { stored: { selectedNodeId: '', lastConnectedNodeId: '7' }, selected: 7 },
    { stored: { selectedNodeId: '0', lastConnectedNodeId: 'x' }, selected: null },
  ])('restores selection $selected from $stored', ({ stored, selected }) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value)
    const store = useServersStore()
    store.loadFromStorage()
    expect(store.selectedNodeId).toBe(selected)
  })

  it('reads a malformed favourites list as empty and writes all three keys on a change', () => {
    localStorage.setItem(SELECTION_KEYS.favoriteNodeIds, '{oops')
    const store = useServersStore()
    store.loadFromStorage()
    expect(store.favoriteNodeIds).toEqual([])
    store.toggleFavorite(4)
    store.toggleFavorite(9)
    store.toggleFavorite(4)
    expect([
      localStorage.getItem(SELECTION_KEYS.selectedNodeId),
      localStorage.getItem(SELECTION_KEYS.lastConnectedNodeId),
      localStorage.getItem(SELECTION_KEYS.favoriteNodeIds),
    ]).toEqual(['', '', '[9]'])
    expect([store.isFavorite(9), store.isFavorite(4)]).toEqual([true, false])
  })

  it('forces "auto" for a plan without free choice, on selecting and on receiving the plan', () => {
    const store = useServersStore()
    store.setMembershipInfo({ node_selection_mode: 'free_select' })
    store.selectNode(5)
    expect(localStorage.getItem(SELECTION_KEYS.selectedNodeId)).toBe('5')
    store.setMembershipInfo({ node_selection_mode: 'auto_only' })
    expect([store.selectedNodeId, localStorage.getItem(SELECTION_KEYS.selectedNodeId)]).toEqual(['auto', 'auto'])
    store.selectNode(6)
    expect(store.selectedNodeId).toBe('auto')
    expect(console.warn).toHaveBeenCalledWith('[selectNode] auto_only 用户尝试选择手动节点，强制切回优选')
  })

  it('shows the automatic choice with the recommended node behind it', async () => {
    const store = useServersStore()
    await fetchClientConfig()
    store.updateNodeLatency(2, 30)
    store.updateRecommendedNode()
    store.selectNode('auto')
    expect(store.selectedNode).toMatchObject({ id: 'auto', isAutoSelect: true, latency: 30, actualNode: { id: 2 } })
  })

  it('clearState empties everything and removes the stored keys', async () => {
    const store = useServersStore()
    await fetchClientConfig()
    store.selectNode(2)
    const request = store.configRequest
    store.clearState()
    expect([store.nodes.length, store.selectedNodeId, store.userInfo, store.clientTemplate, store.configContext]).toEqual([0, null, null, null, null])
    expect(store.configRequest).toBe(request + 1)
    expect(Object.values(SELECTION_KEYS).map((key) => localStorage.getItem(key))).toEqual([null, null, null])
  })
})

describe('testAllNodeLatencies', () => {
  function fillNodes(count: number) {
    const store = useServersStore()
    store.setNodes(
      Array.from({ length: count }, (_, i) => ({
        id: i + 1,
        country: 'JP',
        tags: [],
        online: true,
        youtubeAdfree: false,
        protocol: 'VLESS',
        serverIp: `10.0.0.${i + 1}`,
        serverPort: 443,
        latency: 900 + i,
      })),
    )
    return store
  }

  it('runs eight probes at a time within one 5-second deadline', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const store = fillNodes(20)
    const started: string[] = []
    host.on('test_node_latency', ({ address }) => {
      started.push(String(address))
      const octet = Number(String(address).split('.')[3])
      return new Promise((resolve) => setTimeout(() => resolve(100 + octet), 3000))
    })

    const run = testAllNodeLatencies()
    await vi.advanceTimersByTimeAsync(0)
    expect(started).toHaveLength(8)
    expect(store.isTestingAll).toBe(true)
    await vi.advanceTimersByTimeAsync(3000)
    expect(started).toHaveLength(16)
    await vi.advanceTimersByTimeAsync(2000)
    await run

    expect(store.nodes.map((n) => n.latency)).toEqual([
      ...Array.from({ length: 8 }, (_, i) => 101 + i),
      ...Array(8).fill(-1),
      916, 917, 918, 919,
    ])
    expect([store.isTestingAll, store.recommendedNodeId, store.selectedNodeId]).toEqual([false, 1, 'auto'])
  })

  it('records failed, refused and non-positive probes as -1 and skips nodes it cannot reach', async () => {
    const store = useServersStore()
    store.setNodes([
      { id: 1, country: 'JP', tags: [], online: true, youtubeAdfree: false, protocol: 'VLESS', serverIp: '10.0.0.1', serverPort: 1 },
      { id: 2, country: 'JP', tags: [], online: true, youtubeAdfree: false, protocol: 'VLESS', serverIp: '10.0.0.2', serverPort: 2 },
      { id: 3, country: 'JP', tags: [], online: true, youtubeAdfree: false, protocol: 'VLESS', serverIp: '10.0.0.3', serverPort: 3 },
      { id: 4, country: 'JP', tags: [], online: true, youtubeAdfree: false, protocol: 'VLESS', serverIp: '', serverPort: 4 },
      { id: 5, country: 'JP', tags: [], online: false, youtubeAdfree: false, protocol: 'VLESS', serverIp: '10.0.0.5', serverPort: 5 },
    ])
    const answers: Record<string, () => unknown> = {
      '10.0.0.1': () => {
        throw '连接超时'
      },
      '10.0.0.2': () => 0,
      '10.0.0.3': () => 55,
    }
    host.on('test_node_latency', ({ address }) => answers[String(address)]!())
    await testAllNodeLatencies()
    expect(store.nodes.map((n) => n.latency)).toEqual([-1, -1, 55, undefined, undefined])
    expect(host.argsOf('test_node_latency').map((a) => a.address)).toEqual(['10.0.0.1', '10.0.0.2', '10.0.0.3'])
    expect(store.recommendedNodeId).toBe(3)
  })

  it.each([
    { name: 'in relay mode', prepare: () => useServersStore().setCnRelayServers([{ id: 1, server_ip: '1.1.1.1', server_port: 1 }]) },
    { name: 'while connected', prepare: () => useConnectionStore().setConnected(1) },
    { name: 'while connecting', prepare: () => useConnectionStore().setConnecting() },
  ])('does nothing $name', async ({ prepare }) => {
    fillNodes(3)
    prepare()
    host.answer('test_node_latency', 10)
    await testAllNodeLatencies()
    expect(host.commands('test_node_latency')).toEqual([])
  })

  it('stops writing as soon as a new node list arrives, and leaves the flag to a newer test', async () => {
    const store = fillNodes(2)
    const firstAnswers = gate()
    host.on('test_node_latency', () => firstAnswers.opened.then(() => 12))
    const first = testAllNodeLatencies()
    await vi.waitFor(() => expect(host.commands('test_node_latency')).toHaveLength(2))

    // The same ids in a new list: the old test must not write into it.
    store.setNodes([1, 2].map((id) => ({ id, country: 'JP', tags: [], online: true, youtubeAdfree: false, protocol: 'VLESS', serverIp: `10.1.0.${id}`, serverPort: 9 })))
    const secondAnswers = gate()
    host.on('test_node_latency', () => secondAnswers.opened.then(() => 34))
    const second = testAllNodeLatencies()
    await vi.waitFor(() => expect(host.commands('test_node_latency')).toHaveLength(4))

    firstAnswers.open()
    await first
    expect([store.nodes.map((n) => n.latency), store.isTestingAll, store.selectedNodeId]).toEqual([[undefined, undefined], true, null])
    secondAnswers.open()
    await second
    expect([store.nodes.map((n) => n.latency), store.isTestingAll]).toEqual([[34, 34], false])
  })
})

describe('session snapshot and account refresh', () => {
  it('names the recommended node for "auto" and is a deep copy', async () => {
    const store = useServersStore()
    await fetchClientConfig()
    const config = store.getNodeConfig('auto', 10808)
    const snapshot = buildSessionSnapshot('auto', { ...config, outbounds: [...config!.outbounds, { tag: 'youtube-out', protocol: 'vless' }] })
    store.updateNodeLatency(1, 5)
    expect(snapshot).toEqual({
      node: expect.objectContaining({ id: 1, serverIp: '203.0.113.1' }),
      relays: [],
      sample: SAMPLE,
      user: { uuid: 'acc-uuid', email: 'acc@example.test' },
      youtube: { tag: 'youtube-out', protocol: 'vless' },
      context: configContextKey(),
    })
    expect(snapshot.node.latency).toBeUndefined()
  })

  it('stores profile and membership, then fetches the configuration and the announcements', async () => {
    const fetchAnnouncements = vi.fn(async () => {})
    registerFeatures({ announcements: { fetchAnnouncements, unreadCount: () => 0 } })
    localStorage.setItem(TRUSTED_COUNTRY_KEY, JSON.stringify({ code: 'JP', at: Date.now() }))
    await useSettingsStore().loadSettings()
    service.on('GET /user/profile', ok({ id: 501, email: 'u@example.test', nickname: 'U' }))
    service.on('GET /membership/status', ok({ traffic_used: 1 }))
    await refreshAccountData()
    const user = useUserStore()
    expect([user.profile?.nickname, user.membership?.traffic_used]).toEqual(['U', 1])
    expect(useServersStore().nodes).toHaveLength(3)
    expect(fetchAnnouncements).toHaveBeenCalledWith('en')
  })
})
