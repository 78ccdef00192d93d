/**
 * The settings that change the running tunnel: the kill-switch switch, the local port, LAN sharing
 * and the routing settings (the proxy mode, Stream Boost). A setting the user makes is saved at
 * once and stands: a running core restarts with it, keeping the connection, and when another
 * change overtakes that restart, the core that runs at the end is built with it all the same
 * (`debt.ts`). What cannot be taken up is said on the home page, and under its field.
 */
import { checkPortAvailable } from '@/bridge/native-commands'
import { t, type Translate } from '@/i18n'
import { messageOf } from '@/utils/message'
import type { LanShareSettings } from '@/xray/assembly'
import { coreRecovering } from './crash'
import { oweConnection, paid, payOwed, restartOwesCore } from './debt'
import { activateKillSwitch, deactivateKillSwitch, killSwitchContext, liftFailedText } from './kill-switch'
import { generateLanPassword } from './lan-password'
import { systemOperation, userOperation } from './operations'
import { stores } from './owner'
import { settleSoon } from './settling'
import { killSwitchMayHold, noteFailure } from './steps'

/**
 * The kill-switch switch. Turned on while connected, the rules load now, and a refusal keeps the
 * setting off; turned off, rules that are up are lifted, and a refusal keeps the setting on so
 * the switch can try again. Gives the error to show, or "".
 */
export async function setKillSwitch(wanted: boolean): Promise<string> {
  const { connection, settings, debug } = stores()
  const outcome = await systemOperation('killSwitch', async () => {
    if (wanted && connection.isConnected) {
      const result = await activateKillSwitch(killSwitchContext())
      if (!result.ok) return result.error || t('errors.ksActivateFailed')
    }
    if (!wanted && killSwitchMayHold()) {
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
  applying: string
  applied: string
  /** Logged with the error when the core does not take the settings up. */
  failed: string
}

/**
 * Restarts a running core (or one that a restart under way owes, or that a crash restart is
 * bringing back) with the settings just saved, keeping the connection. Overtaken, it leaves the
 * debt to the operation that overtook it, which builds the core with these settings too. Gives
 * the error that was shown when they could not be taken up, or "".
 */
async function restartWithSettings(logs: RestartLogs): Promise<string> {
  const { debug } = stores()
  const error = await userOperation('restart', async (isCurrent) => {
    const owed = oweConnection()
    if (paid(owed)) return ''
    debug.info(logs.applying)
    const failed = await payOwed(owed, isCurrent, logs.failed)
    if (!failed && isCurrent()) debug.info(logs.applied)
    return failed
  })
  return error === false ? '' : error
}

export interface PortChange {
  /** The text to show under the field; empty when all went well. */
  error: string
  /** The port to put back into the field, when the entered one was refused. */
  resetTo?: number
}

/**
 * Applies a valid new local port (the caller has checked the range and that it differs): refuses
 * a port some program holds, saves it, and moves a running core and, when the connection is up,
 * the system proxy to it.
 */
export async function changeLocalPort(port: number, translate: Translate = t): Promise<PortChange> {
  const { settings, debug } = stores()
  try {
    // Asked before anything is saved: a port some program holds is refused with nothing changed.
    if (!(await checkPortAvailable(port))) {
      debug.warn(`端口 ${port} 被占用`)
      return { error: translate('settings.portOccupied', { port }), resetTo: settings.settings.localPort }
    }
    await settings.updateSettings({ localPort: port })
    debug.info(`端口已更改为 ${port}`)
    const error = await restartWithSettings({
      applying: '正在应用新端口配置...',
      applied: `xray 已使用新端口 ${port} 重新启动`,
      failed: '重新启动 xray 失败',
    })
    return { error }
  } catch (error) {
    debug.error('更改端口失败', messageOf(error))
    return { error: translate('settings.portChangeFailed'), resetTo: settings.settings.localPort }
  }
}

/**
 * Saves a LAN-sharing group (a password is drawn when sharing is on without one) and restarts a
 * running core so its LAN inbounds follow. Gives the error that was shown when the core could not
 * take it up, or "".
 */
export async function applyLanShareChange(patch: Partial<LanShareSettings>): Promise<{ error: string }> {
  const { settings, debug } = stores()
  const group: LanShareSettings = { ...settings.settings.lanShare, ...patch }
  if (group.enabled && group.password.trim() === '') group.password = generateLanPassword()
  await settings.updateSettings({ lanShare: group })
  debug.info(`局域网共享设置已更新: enabled=${group.enabled} bind=${group.bindAddress}`)
  const error = await restartWithSettings({
    applying: '正在应用局域网共享设置...',
    applied: '局域网共享设置已应用',
    failed: '应用局域网共享设置失败',
  })
  return { error }
}

/**
 * A new proxy mode or Stream Boost setting, saved by the caller: a running core restarts with it,
 * keeping the connection; so does one that a restart under way, or a crash restart, brings back.
 */
export async function applyRoutingChange(): Promise<void> {
  const { connection } = stores()
  const restarting = connection.facts.core || coreRecovering() || restartOwesCore()
  if (restarting) connection.setSwitching(true)
  try {
    await restartWithSettings({ applying: '正在应用新的分流设置...', applied: '分流设置已应用', failed: '应用分流设置失败' })
  } finally {
    if (restarting) connection.setSwitching(false)
  }
}
