import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '@/api/api-client'
import { setTransport } from '@/bridge/transport'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { FakeService, ok } from '@/test-support/fake-service'
import { registerTunnelFeature } from '@/test-support/tunnel-feature'
import { registerFeatures, resetFeatures } from '@/stores/features'
import { runStartupSequence } from '../startup'

let host: FakeHost
let files: FakeStoreFiles
let service: FakeService
let steps: string[]
let nodeCount: number

function registerAll(countryCode = ''): void {
  const settings = useSettingsStore()
  settings.settings = { ...settings.settings, countryCode, language: 'zh-CN' }
  vi.spyOn(settings, 'loadSettings').mockImplementation(async () => void steps.push('loadSettings'))
  vi.spyOn(settings, 'initCountrySettings').mockImplementation(async () => {
    steps.push('initCountrySettings')
    return 'JP'
  })
  registerTunnelFeature()
  registerFeatures({
    servers: async () => ({
      loadFromStorage: () => void steps.push('servers.loadFromStorage'),
      nodeCount: () => nodeCount,
      setLoading: (flag: boolean) => void steps.push(`setLoading(${flag})`),
      isRelayMode: () => true,
      fetchClientConfig: async (label: string) => {
        steps.push(`fetchClientConfig(${label})`)
        return { nodeCount: 12, relayCount: 2 }
      },
      testAllNodeLatencies: async () => void steps.push('testAllNodeLatencies'),
      clearState: () => void steps.push('servers.clearState'),
    }),
    announcements: {
      fetchAnnouncements: async (language: string) => void steps.push(`fetchAnnouncements(${language})`),
      unreadCount: () => 0,
    },
  })
}

function logMessages(): string[] {
  return useDebugStore().logs.map((entry) => entry.message).reverse()
}

beforeEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  setActivePinia(createPinia())
  steps = []
  nodeCount = 0
  host = new FakeHost()
  files = new FakeStoreFiles().install(host)
  host
    .answer('write_log', null)
    .answer('is_vpn_running', false)
    .answer('refresh_remote_endpoints', null)
    .answer('get_api_base_url', 'https://api.example/api/v1')
    .answer('check_client_version', { status: 'ok' })
  setTransport(host)
  wireApiSession()
  service = new FakeService()
  service.install()
  api.clearCachedBaseUrl()
  for (const channel of ['log', 'error'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
})

afterEach(() => {
  setTransport(null)
  resetFeatures()
  vi.unstubAllGlobals()
})

describe('start-up sequence', () => {
  it('restores the session and a running core, refreshes endpoints and policy, then loads the account', async () => {
    registerAll()
    files.saved.set('auth.bin', { access_token: 'tok', refresh_token: 'r' })
    localStorage.setItem('activeNodeId', '17')
    localStorage.setItem('connectedNodeId', '17')
    host.answer('is_vpn_running', true)
    host.answer('get_system_proxy_info', { enable: true, host: '127.0.0.1', port: 10808 })
    service
      .on('GET /user/profile', ok({ id: 5, email: 'a@example.com' }))
      .on('GET /membership/status', ok({ membership: { is_active: true }, traffic_used: 1, traffic_limit: 10 }))
    // A base cached before start-up is dropped after the endpoint refresh.
    api._cachedBaseUrl = 'https://stale.example/api/v1'

    await runStartupSequence()

    const user = useUserStore()
    expect(useConnectionStore().status).toBe('connected')
    expect(user.authReady).toBe(true)
    expect(user.profile).toEqual({ id: 5, email: 'a@example.com' })
    expect(user.membership).toMatchObject({ traffic_limit: 10 })
    expect(useReleaseStore().policy).toEqual({ status: 'ok' })
    expect(host.commands('is_vpn_running', 'refresh_remote_endpoints', 'check_client_version')).toEqual([
      'is_vpn_running',
      'refresh_remote_endpoints',
      'check_client_version',
    ])
    expect(service.requests.every((r) => r.url.startsWith('https://api.example/'))).toBe(true)
    expect(steps).toEqual([
      'loadSettings',
      'servers.loadFromStorage',
      'initCountrySettings',
      'setLoading(true)',
      'fetchClientConfig(Unknown)',
      'setLoading(false)',
      'fetchAnnouncements(zh-CN)',
      'testAllNodeLatencies',
    ])
    expect(logMessages()).toEqual([
      '已恢复连接状态',
      '正在检测用户所在地区...',
      '检测到用户所在地区: JP',
      '正在加载节点列表...',
      '已加载 12 个节点',
    ])
    expect(useDebugStore().logs[0]!.data).toBe('{\n  "isRelayMode": true,\n  "relayCount": 2\n}')
  })

  it('skips detection with a manual region and node loading with nodes present', async () => {
    registerAll('US')
    nodeCount = 3
    files.saved.set('auth.bin', { access_token: 'tok' })
    service.on('GET /user/profile', ok({ id: 5 })).on('GET /membership/status', ok({}))

    await runStartupSequence()

    expect(steps).toEqual(['loadSettings', 'servers.loadFromStorage', 'fetchAnnouncements(zh-CN)', 'testAllNodeLatencies'])
  })

  it('asks the service nothing for a signed-out user', async () => {
    registerAll()
    await runStartupSequence()
    expect(service.requests).toEqual([])
    expect(steps).toEqual(['loadSettings', 'servers.loadFromStorage', 'initCountrySettings'])
    expect(useUserStore().authReady).toBe(true)
  })

  it('keeps what succeeded and skips nodes and announcements when an account request fails', async () => {
    registerAll('US')
    files.saved.set('auth.bin', { access_token: 'tok' })
    service
      .on('GET /user/profile', ok({ id: 5 }))
      .on('GET /membership/status', { status: 400, body: { success: false, error: { code: 'NO_MEMBERSHIP' } } })

    await runStartupSequence()

    expect(useUserStore().profile).toEqual({ id: 5 })
    expect(steps).toEqual(['loadSettings', 'servers.loadFromStorage'])
    expect(console.error).toHaveBeenCalledWith('初始化用户信息失败:', expect.objectContaining({ code: 'NO_MEMBERSHIP' }))
  })

  it('drops the account answers when the session changed meanwhile', async () => {
    registerAll('US')
    files.saved.set('auth.bin', { access_token: 'tok' })
    let release!: () => void
    const held = new Promise<void>((resolve) => (release = resolve))
    service.on('GET /user/profile', { after: held, ...ok({ id: 5 }) }).on('GET /membership/status', ok({ traffic_used: 1 }))
    const user = useUserStore()

    const running = runStartupSequence()
    await vi.waitFor(() => expect(service.requests.map((r) => r.path)).toContain('/user/profile'))
    await user.setAuth({ user: { id: 99 }, tokens: { access_token: 'other', refresh_token: 'r2' } })
    release()
    await running

    expect(user.profile).toEqual({ id: 99 })
    expect(user.membership).toBeNull()
    expect(steps).toEqual(['loadSettings', 'servers.loadFromStorage'])
  })

  it('runs without the feature stores and survives a host without the newer commands', async () => {
    host.forget('is_vpn_running').forget('refresh_remote_endpoints').forget('check_client_version')
    await runStartupSequence()
    expect(useUserStore().authReady).toBe(true)
    expect(useReleaseStore().policy).toBeNull()
    expect(useConnectionStore().status).toBe('disconnected')
  })
})
