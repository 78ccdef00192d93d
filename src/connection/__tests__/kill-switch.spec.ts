import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '@/bridge/transport'
import type { NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore, type SessionSnapshot } from '@/stores/connection'
import { FakeHost } from '@/test-support/fake-host'
import { activateKillSwitch, applyKillSwitchSetting, collectKillSwitchIps } from '../kill-switch'

type Servers = Parameters<typeof collectKillSwitchIps>[0]

const node = (serverIp?: string) => ({ id: 1, serverIp }) as unknown as NodeRecord
const video = (address: string) => ({ tag: 'youtube-out', settings: { vnext: [{ address, port: 443 }] } })

function servers(over: Partial<Servers> = {}): Servers {
  return {
    isRelayMode: false,
    cnRelayServers: null,
    selectedNode: null,
    recommendedNode: null,
    recommendedYoutubeNode: null,
    ...over,
  }
}

function session(over: Partial<SessionSnapshot>): SessionSnapshot {
  return { node: { id: 1, serverIp: '203.0.113.1' }, relays: [], youtube: null, context: 'k', ...over }
}

describe('collectKillSwitchIps', () => {
  it.each<[string, Servers, SessionSnapshot | null, string[]]>([
    ['a direct session: its node and its video server', servers(), session({ youtube: video('203.0.113.9') }), ['203.0.113.1', '203.0.113.9']],
    [
      'a relay session: the relays, never the node',
      servers(),
      session({ relays: [{ server_ip: '198.51.100.7' }, { server_ip: '198.51.100.9' }, { server_ip: '198.51.100.7' }], youtube: video('198.51.100.9') }),
      ['198.51.100.7', '198.51.100.9'],
    ],
    ['a session without any address', servers(), session({ node: { id: 1 } }), []],
    [
      'no session in relay mode: the relays and the video node',
      servers({ isRelayMode: true, cnRelayServers: [{ id: 7, server_ip: '198.51.100.7', server_port: 1 }], recommendedYoutubeNode: node('203.0.113.5') }),
      null,
      ['198.51.100.7', '203.0.113.5'],
    ],
    ['no session: the selected node before the recommended one', servers({ selectedNode: node('203.0.113.2'), recommendedNode: node('203.0.113.3') }), null, ['203.0.113.2']],
    ['no session and a selection without address: the recommended node', servers({ selectedNode: node(), recommendedNode: node('203.0.113.3') }), null, ['203.0.113.3']],
  ])('%s', (_, store, snapshot, expected) => {
    expect(collectKillSwitchIps(store, snapshot)).toEqual(expected)
  })
})

describe('activating the kill switch', () => {
  let host: FakeHost
  const debugStore = { info: vi.fn(), warn: vi.fn() }
  const t = (key: string) => `<${key}>`

  beforeEach(() => {
    setActivePinia(createPinia())
    host = new FakeHost()
    setTransport(host)
  })

  const context = (killSwitch: boolean) => ({
    serversStore: servers(),
    settingsStore: { settings: { localPort: 10808, killSwitch } } as never,
    debugStore,
    t,
  })

  it('refuses without an address to allow and leaves the host alone', async () => {
    useConnectionStore().setSession(session({ node: { id: 1 } }))
    expect(await activateKillSwitch(context(true))).toEqual({ ok: false, error: '<errors.ksNoAllowIp>' })
    expect(host.commands('enable_kill_switch')).toEqual([])
  })

  it('loads the running session addresses, and reports a refusal with the host text', async () => {
    useConnectionStore().setSession(session({}))
    host.answer('enable_kill_switch', null)
    expect(await activateKillSwitch(context(true))).toEqual({ ok: true })
    expect(host.argsOf('enable_kill_switch')).toEqual([{ proxyPort: 10808, nodeIps: ['203.0.113.1'] }])

    host.reject('enable_kill_switch', 'pfctl -E 失败')
    expect(await activateKillSwitch(context(true))).toEqual({ ok: false, error: '<errors.ksActivateFailed>：pfctl -E 失败' })
  })

  it('does nothing when the setting is off', async () => {
    useConnectionStore().setSession(session({}))
    expect(await applyKillSwitchSetting(context(false))).toEqual({ ok: true })
    expect(host.calls).toEqual([])
  })
})
