import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeHost } from '@/test-support/fake-host'
import * as commands from '../native-commands'
import { setTransport, startHostTransport } from '../transport'

let host: FakeHost

beforeEach(() => {
  host = new FakeHost()
  setTransport(host)
})

afterEach(() => {
  setTransport(null)
})

type Behaviour = 'answers' | 'rejects' | 'not found'

/** Installs the host's side of `cmd` for one behaviour. */
function arrange(cmd: string, behaviour: Behaviour, value: unknown): void {
  if (behaviour === 'answers') host.answer(cmd, value)
  else if (behaviour === 'rejects') host.reject(cmd, 'boom from host')
}

const failureText = (cmd: string, behaviour: Behaviour) =>
  behaviour === 'rejects' ? 'boom from host' : `Command ${cmd} not found`

interface Case {
  call: () => Promise<unknown>
  cmd: string
  args: Record<string, unknown>
  value: unknown
}

const outcomeCases: Record<string, Case> = {
  startVpn: { call: () => commands.startVpn({ inbounds: [] }, 10808), cmd: 'start_vpn', args: { config: '{"inbounds":[]}', localPort: 10808 }, value: null },
  stopVpn: { call: () => commands.stopVpn(), cmd: 'stop_vpn', args: {}, value: null },
  startXray: { call: () => commands.startXray({ log: {} }, 1080), cmd: 'start_xray', args: { config: '{"log":{}}', localPort: 1080 }, value: null },
  stopXray: { call: () => commands.stopXray(), cmd: 'stop_xray', args: {}, value: null },
  restartXrayProcess: { call: () => commands.restartXrayProcess(), cmd: 'restart_xray_process', args: {}, value: null },
  setProxy: { call: () => commands.setProxy('127.0.0.1', 10808), cmd: 'set_proxy', args: { host: '127.0.0.1', port: 10808 }, value: null },
  clearProxy: { call: () => commands.clearProxy(), cmd: 'clear_proxy', args: {}, value: null },
  removeAndAddOutbounds: {
    call: () => commands.removeAndAddOutbounds(['relay-1'], [{ tag: 'relay-2' }]),
    cmd: 'apply_relay_delta',
    args: { removeTagsJson: '["relay-1"]', addOutboundsJson: '[{"tag":"relay-2"}]' },
    value: null,
  },
  enableKillSwitch: {
    call: () => commands.enableKillSwitch(10808, ['203.0.113.7']),
    cmd: 'enable_kill_switch',
    args: { proxyPort: 10808, nodeIps: ['203.0.113.7'] },
    value: null,
  },
  disableKillSwitch: { call: () => commands.disableKillSwitch(), cmd: 'disable_kill_switch', args: {}, value: null },
}

const valueCases: Record<string, Case & { fallback: unknown }> = {
  getMachineId: { call: () => commands.getMachineId(), cmd: 'get_machine_id', args: {}, value: 'abc123', fallback: null },
  getHostname: { call: () => commands.getHostname(), cmd: 'get_hostname', args: {}, value: 'studio', fallback: 'Desktop' },
  writeLog: { call: () => commands.writeLog('[x] line'), cmd: 'write_log', args: { line: '[x] line' }, value: null, fallback: undefined },
  getLogPath: { call: () => commands.getLogPath(), cmd: 'get_log_path', args: {}, value: '/logs/tervanox.log', fallback: null },
  getVersion: { call: () => commands.getVersion(), cmd: 'get_version', args: {}, value: '1.0.13', fallback: 'unknown' },
  getPlatform: { call: () => commands.getPlatform(), cmd: 'get_platform', args: {}, value: 'macos', fallback: 'unknown' },
  checkPortAvailable: { call: () => commands.checkPortAvailable(10808), cmd: 'check_port_available', args: { port: 10808 }, value: true, fallback: false },
  isSystemProxyEnabled: { call: () => commands.isSystemProxyEnabled(), cmd: 'is_system_proxy_enabled', args: {}, value: false, fallback: null },
  getSystemProxyInfo: {
    call: () => commands.getSystemProxyInfo(),
    cmd: 'get_system_proxy_info',
    args: {},
    value: { enable: true, host: '127.0.0.1', port: 10808 },
    fallback: null,
  },
  getExitIp: { call: () => commands.getExitIp(10808), cmd: 'get_exit_ip', args: { localPort: 10808 }, value: '198.51.100.9', fallback: null },
  updateTray: {
    call: () => commands.updateTray({ status: 'S', toggle: 'T', nodes: 'N', show: 'W', quit: 'Q' }),
    cmd: 'update_tray',
    args: { status: 'S', toggle: 'T', nodes: 'N', show: 'W', quit: 'Q' },
    value: null,
    fallback: null,
  },
  checkXrayHealth: { call: () => commands.checkXrayHealth(), cmd: 'check_xray_health', args: { wasRunning: true }, value: 'crashed', fallback: 'stopped' },
  isVpnRunning: { call: () => commands.isVpnRunning(), cmd: 'is_vpn_running', args: {}, value: true, fallback: false },
  isKillSwitchActive: { call: () => commands.isKillSwitchActive(), cmd: 'is_kill_switch_active', args: {}, value: true, fallback: false },
  askVpnRunning: { call: () => commands.askVpnRunning(), cmd: 'is_vpn_running', args: {}, value: false, fallback: null },
  askKillSwitchActive: { call: () => commands.askKillSwitchActive(), cmd: 'is_kill_switch_active', args: {}, value: false, fallback: null },
  getApiBaseUrl: { call: () => commands.getApiBaseUrl(), cmd: 'get_api_base_url', args: {}, value: 'https://a.example/api/v1', fallback: null },
  probeEndpoints: { call: () => commands.probeEndpoints(), cmd: 'probe_endpoints', args: {}, value: [{ url: 'https://a' }], fallback: [] },
  reportApiFailure: { call: () => commands.reportApiFailure('https://a'), cmd: 'report_api_failure', args: { url: 'https://a' }, value: null, fallback: undefined },
  getEndpointList: { call: () => commands.getEndpointList(), cmd: 'get_endpoint_list', args: {}, value: [{ url: 'https://a' }], fallback: [] },
  refreshRemoteEndpoints: { call: () => commands.refreshRemoteEndpoints(), cmd: 'refresh_remote_endpoints', args: {}, value: null, fallback: undefined },
  quitApp: { call: () => commands.quitApp(), cmd: 'quit_app', args: {}, value: null, fallback: undefined },
}

const latencyCases: Record<string, Case> = {
  probeTunnel: { call: () => commands.probeTunnel(10808), cmd: 'probe_tunnel', args: { localPort: 10808 }, value: 142 },
  testNodeLatency: { call: () => commands.testNodeLatency('203.0.113.7', 443), cmd: 'test_node_latency', args: { address: '203.0.113.7', port: 443 }, value: 38 },
}

const throwingCases: Record<string, Case> = {
  checkClientVersion: { call: () => commands.checkClientVersion(), cmd: 'check_client_version', args: {}, value: { status: 'ok' } },
  checkAppUpdate: { call: () => commands.checkAppUpdate(), cmd: 'check_app_update', args: {}, value: null },
  installAppUpdate: { call: () => commands.installAppUpdate(), cmd: 'install_app_update', args: {}, value: null },
}

const behaviours: Behaviour[] = ['answers', 'rejects', 'not found']

describe('outcome wrappers', () => {
  for (const [name, c] of Object.entries(outcomeCases)) {
    it.each(behaviours)(`${name} when the host %s`, async (behaviour) => {
      arrange(c.cmd, behaviour, c.value)
      const result = await c.call()
      expect(host.calls).toEqual([{ cmd: c.cmd, args: c.args }])
      expect(result).toEqual(
        behaviour === 'answers' ? { success: true } : { success: false, error: failureText(c.cmd, behaviour) },
      )
    })
  }
})

describe('value-or-default wrappers', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })

  for (const [name, c] of Object.entries(valueCases)) {
    it.each(behaviours)(`${name} when the host %s`, async (behaviour) => {
      arrange(c.cmd, behaviour, c.value)
      const result = await c.call()
      expect(host.calls).toEqual([{ cmd: c.cmd, args: c.args }])
      const expected = behaviour === 'answers' ? (c.fallback === undefined ? undefined : c.value) : c.fallback
      expect(result).toEqual(expected)
    })
  }

  it('getMachineId writes its failure to the console', async () => {
    host.reject('get_machine_id', 'ioreg failed')
    await commands.getMachineId()
    expect(console.error).toHaveBeenCalledWith('获取机器ID失败:', 'ioreg failed')
  })

  it('checkXrayHealth passes wasRunning when given', async () => {
    host.answer('check_xray_health', 'stopped')
    await commands.checkXrayHealth(false)
    expect(host.argsOf('check_xray_health')).toEqual([{ wasRunning: false }])
  })
})

describe('latency wrappers', () => {
  for (const [name, c] of Object.entries(latencyCases)) {
    it.each(behaviours)(`${name} when the host %s`, async (behaviour) => {
      arrange(c.cmd, behaviour, c.value)
      const result = await c.call()
      expect(host.calls).toEqual([{ cmd: c.cmd, args: c.args }])
      expect(result).toEqual(
        behaviour === 'answers'
          ? { success: true, latency: c.value }
          : { success: false, error: failureText(c.cmd, behaviour) },
      )
    })
  }
})

describe('throwing wrappers', () => {
  for (const [name, c] of Object.entries(throwingCases)) {
    it.each(behaviours)(`${name} when the host %s`, async (behaviour) => {
      arrange(c.cmd, behaviour, c.value)
      const result = c.call()
      if (behaviour === 'answers') await expect(result).resolves.toEqual(c.value)
      else await expect(result).rejects.toBe(failureText(c.cmd, behaviour))
      expect(host.calls).toEqual([{ cmd: c.cmd, args: c.args }])
    })
  }
})

describe('special wrappers', () => {
  it.each(behaviours)('findAvailablePort when the host %s', async (behaviour) => {
    arrange('find_available_port', behaviour, 10090)
    const result = await commands.findAvailablePort(10086)
    expect(host.argsOf('find_available_port')).toEqual([{ startPort: 10086 }])
    expect(result).toEqual(
      behaviour === 'answers' ? 10090 : { success: false, error: failureText('find_available_port', behaviour) },
    )
  })

  it.each([
    ['counters', '{"upload":12,"download":34}', { upload: 12, download: 34 }],
    ['text that is not JSON', 'not json', { upload: 0, download: 0 }],
    ['an empty text', '', { upload: 0, download: 0 }],
    ['JSON that is not an object', '[1,2]', { upload: 0, download: 0 }],
    ['a value that is not text', 42, { upload: 0, download: 0 }],
  ])('getXrayStats reads %s', async (_label, text, expected) => {
    host.answer('get_xray_stats', text)
    expect(await commands.getXrayStats()).toEqual(expected)
  })

  it.each<Behaviour>(['rejects', 'not found'])('getXrayStats reads zero traffic when the host %s', async (behaviour) => {
    arrange('get_xray_stats', behaviour, null)
    expect(await commands.getXrayStats()).toEqual({ upload: 0, download: 0 })
  })

  it('removeAndAddOutbounds sends "[]" for missing lists', async () => {
    host.answer('apply_relay_delta', null)
    await commands.removeAndAddOutbounds()
    await commands.removeAndAddOutbounds(null, [{ tag: 'a' }])
    expect(host.argsOf('apply_relay_delta')).toEqual([
      { removeTagsJson: '[]', addOutboundsJson: '[]' },
      { removeTagsJson: '[]', addOutboundsJson: '[{"tag":"a"}]' },
    ])
  })
})

describe('when the host bridge itself is unavailable', () => {
  const unavailable = expect.stringMatching(/^host bridge unavailable: /)
  let originalQt: Window['qt']

  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    originalQt = window.qt
    delete window.qt
    setTransport(null)
    startHostTransport()
  })

  afterEach(() => {
    window.qt = originalQt
  })

  it.each(Object.entries(outcomeCases))('%s settles as a failed outcome', async (_name, c) => {
    await expect(c.call()).resolves.toEqual({ success: false, error: unavailable })
  })

  it.each(Object.entries(valueCases))('%s settles with its default', async (_name, c) => {
    await expect(c.call()).resolves.toEqual(c.fallback)
  })

  it.each(Object.entries(latencyCases))('%s settles as a failed measurement', async (_name, c) => {
    await expect(c.call()).resolves.toEqual({ success: false, error: unavailable })
  })

  it.each(Object.entries(throwingCases))('%s rejects with the reason', async (_name, c) => {
    await expect(c.call()).rejects.toEqual(unavailable)
  })

  it('the special wrappers settle in their own way', async () => {
    await expect(commands.findAvailablePort(10086)).resolves.toEqual({ success: false, error: unavailable })
    await expect(commands.getXrayStats()).resolves.toEqual({ upload: 0, download: 0 })
    await expect(commands.resolveXrayApiPort()).resolves.toBe(10085)
  })
})

describe('resolveXrayApiPort', () => {
  it.each([
    ['10085 is free', true, 10099, 10085, false],
    ['10085 is taken, a port is found', false, 10093, 10093, true],
    ['10085 is taken and the search gives 0', false, 0, 10085, true],
    ['10085 is taken and the search fails', false, 'fails', 10085, true],
  ] as const)('%s', async (_label, free, found, port, searched) => {
    host.answer('check_port_available', free)
    if (found === 'fails') host.reject('find_available_port', 'no port')
    else host.answer('find_available_port', found)

    expect(await commands.resolveXrayApiPort()).toBe(port)
    expect(host.argsOf('check_port_available')).toEqual([{ port: 10085 }])
    expect(host.argsOf('find_available_port')).toEqual(searched ? [{ startPort: 10086 }] : [])
  })
})
