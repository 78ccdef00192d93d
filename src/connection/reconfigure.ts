/**
 * The settings page's two direct reconfigurations of a running core: a new local port and a
 * LAN-sharing change. Neither is a session operation: each stops the core, builds the
 * configuration again for the node it ran and starts it, keeping the connection when it was up.
 * A restart that fails leaves the core stopped and the connection down, with the system proxy
 * cleared so that it does not point at a port nobody listens on.
 */
import { checkPortAvailable, clearProxy, resolveXrayApiPort, setProxy, startXray, stopXray } from '@/bridge/native-commands'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore, type LanShareSettings } from '@/stores/settings'
import { messageOf } from '@/utils/message'
import { LOCAL_HOST } from './core-start'

type Translate = (key: string, values?: Record<string, unknown>) => string

export const LAN_PASSWORD_ALPHABET = 'abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789'
export const LAN_PASSWORD_LENGTH = 16

/** A password for the LAN proxy: 16 symbols of an alphabet without look-alike letters and digits. */
export function generateLanPassword(): string {
  const values = crypto.getRandomValues(new Uint32Array(LAN_PASSWORD_LENGTH))
  return Array.from(values, (value) => LAN_PASSWORD_ALPHABET[value % LAN_PASSWORD_ALPHABET.length]).join('')
}

interface RestartLogs {
  /** Logged with the host's error when the core does not start again. */
  startFailed: string
}

/**
 * Restarts the core for its active node on `port` with the current settings. True when it runs
 * again; on failure the core is marked stopped and the connection down.
 */
async function restartRunningCore(port: number, logs: RestartLogs, wasConnected: boolean): Promise<boolean> {
  const connection = useConnectionStore()
  const servers = useServersStore()
  const debug = useDebugStore()
  const nodeId = connection.activeNodeId!

  const giveUp = async () => {
    connection.setXrayStopped()
    connection.setDisconnected()
    if (wasConnected) await clearProxy()
  }

  await stopXray()
  const apiPort = await resolveXrayApiPort()
  const config = servers.getNodeConfig(nodeId, port, apiPort)
  if (!config) {
    debug.error('无法获取节点配置')
    await giveUp()
    return false
  }
  connection.setXrayStarting()
  const started = await startXray(config, port)
  if (!started.success) {
    debug.error(logs.startFailed, started.error)
    await giveUp()
    return false
  }
  // The running-session snapshot stays: the core runs the same node in the same context.
  connection.setXrayRunning(nodeId)
  return true
}

function coreRunsANode(): boolean {
  const connection = useConnectionStore()
  return connection.isXrayRunning && connection.activeNodeId !== null
}

export interface PortChange {
  /** The text to show under the field; empty when all went well. */
  error: string
  /** The port to put back into the field, when the entered one was refused. */
  resetTo?: number
}

/**
 * Applies a valid new local port (the caller has checked the range and that it differs):
 * refuses a port some program holds, saves it, and moves a running core and, when the
 * connection is up, the system proxy to it.
 */
export async function changeLocalPort(port: number, t: Translate): Promise<PortChange> {
  const connection = useConnectionStore()
  const settings = useSettingsStore()
  const debug = useDebugStore()
  const previous = settings.settings.localPort
  try {
    if (!(await checkPortAvailable(port))) {
      debug.warn(`端口 ${port} 被占用`)
      return { error: t('settings.portOccupied', { port }), resetTo: previous }
    }
    await settings.updateSettings({ localPort: port })
    debug.info(`端口已更改为 ${port}`)
    if (!coreRunsANode()) return { error: '' }

    debug.info('正在应用新端口配置...')
    const wasConnected = connection.isConnected
    if (!(await restartRunningCore(port, { startFailed: '重新启动 xray 失败' }, wasConnected))) return { error: '' }
    debug.info(`xray 已使用新端口 ${port} 重新启动`)
    if (wasConnected) {
      const proxied = await setProxy(LOCAL_HOST, port)
      if (proxied.success) {
        connection.setConnected(connection.activeNodeId)
        debug.info('系统代理已更新')
      } else {
        debug.warn('系统代理更新失败', proxied.error)
        connection.setDisconnected()
      }
    }
    return { error: '' }
  } catch (error) {
    debug.error('更改端口失败', messageOf(error))
    return { error: t('settings.portChangeFailed') }
  }
}

/**
 * Saves a LAN-sharing group (a password is drawn when sharing is on without one) and restarts a
 * running core so its LAN inbounds follow. Returns the group as saved.
 */
export async function applyLanShareChange(patch: Partial<LanShareSettings>): Promise<LanShareSettings> {
  const connection = useConnectionStore()
  const settings = useSettingsStore()
  const debug = useDebugStore()

  const group: LanShareSettings = { ...settings.settings.lanShare, ...patch }
  if (group.enabled && group.password.trim() === '') group.password = generateLanPassword()
  await settings.updateSettings({ lanShare: group })
  debug.info(`局域网共享设置已更新: enabled=${group.enabled} bind=${group.bindAddress}`)
  if (!coreRunsANode()) return group

  try {
    const wasConnected = connection.isConnected
    if (await restartRunningCore(settings.settings.localPort, { startFailed: '重启 xray 失败' }, wasConnected)) {
      if (wasConnected) connection.setConnected(connection.activeNodeId)
      debug.info('局域网共享设置已应用')
    }
  } catch (error) {
    debug.error('应用局域网共享设置失败', messageOf(error))
  }
  return group
}
