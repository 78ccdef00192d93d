/**
 * One wrapper per host command. Each fixes the command name, its argument names and what the
 * caller gets when the command fails, in one of four styles:
 *
 * - outcome: `{ success: true }` or `{ success: false, error }`; never rejects;
 * - value or default: the command's value, or a fixed default when the call rejects;
 * - latency: `{ success: true, latency }` or `{ success: false, error }`; never rejects;
 * - throwing: the command's value; the rejection reaches the caller unchanged.
 *
 * A command the host does not know yet rejects with "Command <name> not found" and so lands
 * in the same failure branch as any other error.
 */
import { getTransport } from './transport'

export const XRAY_API_PORT_DEFAULT = 10085

export type Outcome = { success: true } | { success: false; error: string }
export type LatencyResult = { success: true; latency: number } | { success: false; error: string }

/** Cumulative traffic counters of a core, in bytes. */
export interface TrafficCounters {
  upload: number
  download: number
}

export interface SystemProxyInfo {
  enable: boolean
  host: string
  port: number
}

export interface TrayLabels {
  status: string
  toggle: string
  nodes: string
  show: string
  quit: string
}

export interface EndpointInfo {
  url: string
  region: string
  priority: number
}

export interface EndpointStatus extends EndpointInfo {
  state: 'closed' | 'open' | 'half_open'
  latency_ms: number | null
  consecutive_failures: number
}

export interface VersionCheckResult {
  status: 'ok' | 'update_available' | 'force_update' | string
  current_version: string
  latest_version: string
  min_version: string
  update_url: string
  changelog: string
  force_message: string
}

export interface AppUpdateInfo {
  version: string
  notes: string
}

export type XrayHealth = 'running' | 'crashed' | 'stopped'

type Args = Record<string, unknown>

/** The transport rejects with the host's text; anything else is turned into text. */
function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}

function call<T>(command: string, args: Args = {}): Promise<T> {
  return getTransport().invoke<T>(command, args)
}

async function outcome(command: string, args?: Args): Promise<Outcome> {
  try {
    await call<unknown>(command, args)
    return { success: true }
  } catch (reason) {
    return { success: false, error: errorText(reason) }
  }
}

async function valueOr<T, D>(command: string, fallback: D, args?: Args): Promise<T | D> {
  try {
    return await call<T>(command, args)
  } catch {
    return fallback
  }
}

async function latency(command: string, args: Args): Promise<LatencyResult> {
  try {
    return { success: true, latency: await call<number>(command, args) }
  } catch (reason) {
    return { success: false, error: errorText(reason) }
  }
}

function configText(config: unknown): string {
  return typeof config === 'string' ? config : JSON.stringify(config)
}

export async function getMachineId(): Promise<string | null> {
  try {
    return await call<string>('get_machine_id')
  } catch (reason) {
    console.error('获取机器ID失败:', reason)
    return null
  }
}

export const getHostname = (): Promise<string> => valueOr<string, string>('get_hostname', 'Desktop')

export const probeTunnel = (localPort: number): Promise<LatencyResult> =>
  latency('probe_tunnel', { localPort })

export async function writeLog(line: string): Promise<void> {
  await valueOr<null, undefined>('write_log', undefined, { line })
}

export const getLogPath = (): Promise<string | null> => valueOr<string, null>('get_log_path', null)

export const testNodeLatency = (address: string, port: number): Promise<LatencyResult> =>
  latency('test_node_latency', { address, port })

export const getVersion = (): Promise<string> => valueOr<string, string>('get_version', 'unknown')

export const getPlatform = (): Promise<string> => valueOr<string, string>('get_platform', 'unknown')

export const startVpn = (config: unknown, localPort: number): Promise<Outcome> =>
  outcome('start_vpn', { config: configText(config), localPort })

export const checkPortAvailable = (port: number): Promise<boolean> =>
  valueOr<boolean, boolean>('check_port_available', false, { port })

export const isSystemProxyEnabled = (): Promise<boolean | null> =>
  valueOr<boolean, null>('is_system_proxy_enabled', null)

export const getSystemProxyInfo = (): Promise<SystemProxyInfo | null> =>
  valueOr<SystemProxyInfo, null>('get_system_proxy_info', null)

export const getExitIp = (localPort: number): Promise<string | null> =>
  valueOr<string, null>('get_exit_ip', null, { localPort })

export const updateTray = (labels: TrayLabels): Promise<null> =>
  valueOr<null, null>('update_tray', null, { ...labels })

/** The port found, or `{ success: false, error }`: callers take only a number above 0 as a port. */
export async function findAvailablePort(
  startPort: number,
): Promise<number | { success: false; error: string }> {
  try {
    return await call<number>('find_available_port', { startPort })
  } catch (reason) {
    return { success: false, error: errorText(reason) }
  }
}

export const stopVpn = (): Promise<Outcome> => outcome('stop_vpn')

export const startXray = (config: unknown, localPort: number): Promise<Outcome> =>
  outcome('start_xray', { config: configText(config), localPort })

export const stopXray = (): Promise<Outcome> => outcome('stop_xray')

export const checkXrayHealth = (wasRunning = true): Promise<XrayHealth> =>
  valueOr<XrayHealth, XrayHealth>('check_xray_health', 'stopped', { wasRunning })

export const restartXrayProcess = (): Promise<Outcome> => outcome('restart_xray_process')

export const isVpnRunning = (): Promise<boolean> => valueOr<boolean, boolean>('is_vpn_running', false)

/** Whether a core runs, for a decision that must not take a failed question for "no": null then. */
export const askVpnRunning = (): Promise<boolean | null> => valueOr<boolean, null>('is_vpn_running', null)

export const setProxy = (host: string, port: number): Promise<Outcome> =>
  outcome('set_proxy', { host, port })

export const clearProxy = (): Promise<Outcome> => outcome('clear_proxy')

/** Zero traffic whenever the counters cannot be had: no core, a command error, text that is not JSON. */
export async function getXrayStats(): Promise<TrafficCounters> {
  const zero = { upload: 0, download: 0 }
  let text: unknown
  try {
    text = await call<string>('get_xray_stats')
  } catch {
    return zero
  }
  if (typeof text !== 'string') return zero
  try {
    const parsed: unknown = JSON.parse(text)
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return zero
    return parsed as TrafficCounters
  } catch {
    return zero
  }
}

export const removeAndAddOutbounds = (
  removeTags?: readonly string[] | null,
  addOutbounds?: readonly unknown[] | null,
): Promise<Outcome> =>
  outcome('apply_relay_delta', {
    removeTagsJson: JSON.stringify(removeTags ?? []),
    addOutboundsJson: JSON.stringify(addOutbounds ?? []),
  })

export const enableKillSwitch = (proxyPort: number, nodeIps: readonly string[]): Promise<Outcome> =>
  outcome('enable_kill_switch', { proxyPort, nodeIps: [...nodeIps] })

export const disableKillSwitch = (): Promise<Outcome> => outcome('disable_kill_switch')

export const isKillSwitchActive = (): Promise<boolean> =>
  valueOr<boolean, boolean>('is_kill_switch_active', false)

/** Whether the kill switch is up, or null when the host could not say. */
export const askKillSwitchActive = (): Promise<boolean | null> => valueOr<boolean, null>('is_kill_switch_active', null)

export const getApiBaseUrl = (): Promise<string | null> => valueOr<string, null>('get_api_base_url', null)

export const probeEndpoints = (): Promise<EndpointStatus[]> =>
  valueOr<EndpointStatus[], EndpointStatus[]>('probe_endpoints', [])

export async function reportApiFailure(url: string): Promise<void> {
  await valueOr<null, undefined>('report_api_failure', undefined, { url })
}

export const getEndpointList = (): Promise<EndpointInfo[]> =>
  valueOr<EndpointInfo[], EndpointInfo[]>('get_endpoint_list', [])

export async function refreshRemoteEndpoints(): Promise<void> {
  await valueOr<null, undefined>('refresh_remote_endpoints', undefined)
}

export const checkClientVersion = (): Promise<VersionCheckResult> =>
  call<VersionCheckResult>('check_client_version')

export const checkAppUpdate = (): Promise<AppUpdateInfo | null> =>
  call<AppUpdateInfo | null>('check_app_update')

export const installAppUpdate = (): Promise<null> => call<null>('install_app_update')

export async function quitApp(): Promise<void> {
  await valueOr<null, undefined>('quit_app', undefined)
}

/** The port for the core's API inbound: 10085 when free, else the next free one from 10086. */
export async function resolveXrayApiPort(): Promise<number> {
  if (await checkPortAvailable(XRAY_API_PORT_DEFAULT)) return XRAY_API_PORT_DEFAULT
  const found = await findAvailablePort(XRAY_API_PORT_DEFAULT + 1)
  if (typeof found === 'number' && found > 0) return found
  // Nothing free was found: the core then reports the clash itself when it starts.
  return XRAY_API_PORT_DEFAULT
}
