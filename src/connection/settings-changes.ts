/**
 * The settings that change the running tunnel: the kill-switch switch, the local port and LAN
 * sharing. A setting that the core runs with is saved only where the core then runs with it (or
 * no core runs): a change taken over by another operation before its restart leaves the setting
 * as the core has it.
 */
import { checkPortAvailable, resolveXrayApiPort } from '@/bridge/native-commands'
import { t, type Translate } from '@/i18n'
import { buildSessionSnapshot } from '@/stores/client-config'
import { messageOf } from '@/utils/message'
import type { IsCurrent } from '@/utils/operation-queue'
import type { LanShareSettings } from '@/xray/assembly'
import { ensureConfiguration, sessionNodeId } from './core-start'
import { activateKillSwitch, deactivateKillSwitch } from './kill-switch'
import { generateLanPassword } from './lan-password'
import {
  applyKillSwitch,
  coreRecovering,
  endConnection,
  forgetOwed,
  killSwitchContext,
  liftFailedText,
  oweConnection,
  settleSoon,
  stores,
  systemOperation,
  userOperation,
} from './operations'
import { noteFailure, pointProxy, proxyOnCore, runCore, stopCore, tunnelPort } from './steps'

/**
 * The kill-switch switch. Turned on while connected, the rules load now, and a refusal keeps the
 * setting off; turned off, rules that are up are lifted, and a refusal keeps the setting on so
 * the switch can try again. Gives the error to show, or "".
 */
export async function setKillSwitch(wanted: boolean): Promise<string> {
  const { connection, settings, debug } = stores()
  const outcome = await systemOperation(async () => {
    if (wanted && connection.isConnected) {
      const result = await activateKillSwitch(killSwitchContext())
      if (!result.ok) return result.error || t('errors.ksActivateFailed')
    }
    if (!wanted && connection.facts.killSwitch) {
      const result = await deactivateKillSwitch(debug)
      if (!result.ok) {
        noteFailure('liftKillSwitch')
        return liftFailedText(result.error)
      }
    }
    await settings.updateSettings({ killSwitch: wanted })
    return ''
  })
  // Taken over by the user's own action before its turn: the setting is what the user asked.
  if (outcome === false) {
    await settings.updateSettings({ killSwitch: wanted })
    settleSoon()
    return ''
  }
  return outcome
}

interface RestartLogs {
  /** Logged with the host's error when the core does not start again. */
  startFailed: string
}

type Restart = 'restarted' | 'failed' | 'superseded'

/**
 * Restarts the core for its active node on `port` with the current settings. The snapshot is
 * taken anew: on a plan without free choice the node is the one recommended now, and the kill
 * switch follows it. "failed" ends the connection and says why; "superseded" leaves everything to
 * the newer operation.
 */
async function restartRunningCore(port: number, logs: RestartLogs, isCurrent: IsCurrent): Promise<Restart> {
  const { connection, servers, debug } = stores()
  const nodeId = connection.activeNodeId!

  const ready = await ensureConfiguration(isCurrent)
  if (!ready || !isCurrent()) return 'superseded'
  await stopCore()
  const apiPort = await resolveXrayApiPort()
  if (!isCurrent()) return 'superseded'
  const config = servers.getNodeConfig(nodeId, port, apiPort)
  if (!config) {
    debug.error('无法获取节点配置')
    endConnection()
    connection.showError(t('errors.generateNodeConfigFailed'))
    return 'failed'
  }
  const snapshot = buildSessionSnapshot(nodeId, config)
  const started = await runCore(config, port, sessionNodeId(snapshot) ?? nodeId, snapshot)
  if (started.success) return 'restarted'
  if (!isCurrent()) return 'superseded'
  debug.error(logs.startFailed, started.error)
  endConnection()
  connection.showError(started.error || t('errors.startXrayFailed'))
  return 'failed'
}

/**
 * After a restart, a connection that was up follows the core: the system proxy is set to its port
 * unless the host already has it there, and the kill switch is loaded for the node it runs. Gives
 * the error of a proxy step that failed, which ends the connection and is shown, or "".
 */
async function followCore(isCurrent: IsCurrent): Promise<string> {
  const { connection, debug } = stores()
  if (!proxyOnCore()) {
    const proxied = await pointProxy(tunnelPort())
    if (!isCurrent()) return ''
    if (!proxied.success) {
      const error = proxied.error || t('errors.setProxyFailed')
      debug.warn('系统代理更新失败', proxied.error)
      forgetOwed()
      connection.setDisconnected()
      connection.showError(error)
      return error
    }
    debug.info('系统代理已更新')
  }
  connection.setConnected(connection.activeNodeId)
  await applyKillSwitch()
  return ''
}

/** A core runs a node, or one that died is on its way back: either must take up the new setting. */
function coreRunsANode(): boolean {
  const { connection } = stores()
  return (connection.facts.core || coreRecovering()) && connection.activeNodeId !== null
}

export interface PortChange {
  /** The text to show under the field; empty when all went well. */
  error: string
  /** The port to put back into the field, when the entered one was refused or not taken up. */
  resetTo?: number
}

/**
 * Applies a valid new local port (the caller has checked the range and that it differs):
 * refuses a port some program holds, and moves a running core and, when the connection is up,
 * the system proxy to it. The port is saved once the core runs on it, or at once when no core
 * runs; a change taken over before that gives back the port that is saved. A connection that an
 * overtaken restart took down comes back on the port that is saved at the end.
 */
export async function changeLocalPort(port: number, translate: Translate = t): Promise<PortChange> {
  const { connection, settings, debug } = stores()
  const saved = () => ({ error: '', resetTo: settings.settings.localPort })
  const save = async () => {
    await settings.updateSettings({ localPort: port })
    debug.info(`端口已更改为 ${port}`)
  }
  const outcome = await userOperation<PortChange>(async (isCurrent) => {
    const owed = oweConnection()
    try {
      const available = await checkPortAvailable(port)
      if (!isCurrent()) return saved()
      if (!available) {
        debug.warn(`端口 ${port} 被占用`)
        return { error: translate('settings.portOccupied', { port }), resetTo: settings.settings.localPort }
      }
      if (!coreRunsANode()) {
        await save()
        return { error: '' }
      }

      debug.info('正在应用新端口配置...')
      const restart = await restartRunningCore(port, { startFailed: '重新启动 xray 失败' }, isCurrent)
      // Saved where the core now runs on it, or where none runs any more; never beside a core
      // that still runs on the old one (a stop or a start the host refused).
      if (!connection.facts.core || connection.facts.corePort === port) await save()
      if (restart === 'failed') return { error: connection.error, resetTo: settings.settings.localPort }
      if (restart !== 'restarted' || !isCurrent()) return saved()
      debug.info(`xray 已使用新端口 ${port} 重新启动`)
      return { error: owed.connected ? await followCore(isCurrent) : '' }
    } catch (error) {
      debug.error('更改端口失败', messageOf(error))
      if (isCurrent()) forgetOwed()
      return { error: translate('settings.portChangeFailed'), resetTo: settings.settings.localPort }
    }
  })
  return outcome === false ? saved() : outcome
}

/**
 * Saves a LAN-sharing group (a password is drawn when sharing is on without one) and restarts a
 * running core so its LAN inbounds follow. Saved when its turn comes, so that the core runs with
 * it; one taken over before its turn is not saved. Returns the group as saved.
 */
export async function applyLanShareChange(patch: Partial<LanShareSettings>): Promise<LanShareSettings> {
  const { connection, settings, debug } = stores()
  const group: LanShareSettings = { ...settings.settings.lanShare, ...patch }
  if (group.enabled && group.password.trim() === '') group.password = generateLanPassword()

  await userOperation(async (isCurrent) => {
    const owed = oweConnection()
    const previous = settings.settings.lanShare
    await settings.updateSettings({ lanShare: group })
    debug.info(`局域网共享设置已更新: enabled=${group.enabled} bind=${group.bindAddress}`)
    if (!coreRunsANode()) return
    try {
      const port = settings.settings.localPort
      if ((await restartRunningCore(port, { startFailed: '重启 xray 失败' }, isCurrent)) !== 'restarted') {
        // The old core still runs (its stop or the new start refused): the group it has stays.
        if (connection.facts.core) await settings.updateSettings({ lanShare: previous })
        return
      }
      if (!isCurrent()) return
      if (owed.connected) await followCore(isCurrent)
      debug.info('局域网共享设置已应用')
    } catch (error) {
      debug.error('应用局域网共享设置失败', messageOf(error))
      if (isCurrent()) forgetOwed()
    }
  })
  return settings.settings.lanShare
}
