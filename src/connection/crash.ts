/**
 * The one crash path, for the heartbeat, for a page that finds the core gone and for an operation
 * that found the connected core dead. The death is recorded at once, whatever becomes of the
 * restart; under a forced update the session ends; otherwise the core restarts from its
 * configuration, its traffic counted from zero again. A core that will not come back ends the
 * connection, and the page says why.
 */
import { t } from '@/i18n'
import { endConnection } from './debt'
import { forceDisconnect } from './disconnect'
import { followQueue, noteCrash, systemOperation } from './operations'
import { ledger, stores } from './owner'
import { settleSoon } from './settling'
import { confirmCore, restartCore } from './steps'

export type CrashOutcome = 'restarted' | 'stopped' | 'dropped'

// A core that dies again right after it was restarted (its port held by another program, say)
// is restarted once more; then the connection ends instead of restarting it for ever.
const RESTARTS = 2

/** A connected core found dead: a restart on its way. The session still has a core meanwhile. */
export function coreRecovering(): boolean {
  return ledger().recoveries > 0
}

/**
 * The crash path for a connected core found dead now. "dropped" when `stillWanted` turned false or
 * a user action took over.
 */
export function recoverCrashedCore(stillWanted: () => boolean): Promise<CrashOutcome> {
  noteCrash()
  return restartCrashedCore(stillWanted)
}

/** The crash path after `noteCrash`. */
export async function restartCrashedCore(stillWanted: () => boolean): Promise<CrashOutcome> {
  const { connection, debug, release } = stores()
  const entry = ledger()
  try {
    await release.refresh()
    if (!stillWanted()) return 'dropped'
    if (release.forceUpdate) {
      await forceDisconnect()
      return 'stopped'
    }
    debug.warn('检测到 xray 崩溃，尝试重启...')
    const outcome = await systemOperation<CrashOutcome>(async (isCurrent) => {
      for (let attempt = 1; ; attempt++) {
        if (!stillWanted()) return 'dropped'
        // A settings change restarted it meanwhile, with what the configuration on disk lacks.
        if (connection.facts.core) return 'restarted'
        // It was stopped since (its node forgotten): the configuration on disk may lack what the
        // settings have now, and nothing of the session is left to restart.
        if (connection.activeNodeId === null) return 'dropped'
        const restarted = await restartCore()
        if (!isCurrent() || !stillWanted()) return 'dropped'
        if (!restarted.success) {
          debug.error('xray 重启失败，断开连接', restarted.error)
          endConnection()
          connection.showError(restarted.error || t('errors.startXrayFailed'))
          return 'stopped'
        }
        // The host answers a restart before its core is up: one that exits at once is found here.
        if (await confirmCore()) return 'restarted'
        if (!isCurrent() || !stillWanted()) return 'dropped'
        if (attempt === RESTARTS) {
          debug.error('xray 重启后立即退出，断开连接')
          endConnection()
          connection.showError(t('errors.startXrayFailed'))
          return 'stopped'
        }
      }
    })
    return outcome === false ? 'dropped' : outcome
  } finally {
    entry.recoveries -= 1
    settleSoon()
  }
}

followQueue({ coreDied: (stillWanted) => void restartCrashedCore(stillWanted) })
