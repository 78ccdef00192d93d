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
import { ledger, report, stores } from './owner'
import { settleSoon } from './settling'
import { confirmCore, restartCore } from './steps'

export type CrashOutcome = 'restarted' | 'stopped' | 'dropped'

// A core that dies again right after it was restarted is restarted once more; then the connection
// ends instead of restarting for ever. "Right after" is until a beat finds it alive: the host may
// answer that it runs and the core die a moment later.
const RESTARTS = 2

/** A connected core found dead: a restart on its way. The session still has a core meanwhile. */
export function coreRecovering(): boolean {
  return ledger().recoveries > 0
}

/** A beat found the connected core alive: the crash restarts before it are behind it. */
export function coreSurvived(): void {
  ledger().crashRestarts = 0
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
    const outcome = await systemOperation<CrashOutcome>('restart', async (isCurrent) => {
      for (;;) {
        if (!stillWanted()) return 'dropped'
        // A settings change restarted it meanwhile, with what the configuration on disk lacks.
        if (connection.facts.core) return 'restarted'
        // It was stopped since (its node forgotten): the configuration on disk may lack what the
        // settings have now, and nothing of the session is left to restart.
        if (connection.activeNodeId === null) return 'dropped'
        if (entry.crashRestarts >= RESTARTS) {
          debug.error('xray 重启后立即退出，断开连接')
          endConnection()
          report(t('errors.startXrayFailed'))
          return 'stopped'
        }
        const restarted = await restartCore()
        if (!isCurrent() || !stillWanted()) return 'dropped'
        if (!restarted.success) {
          debug.error('xray 重启失败，断开连接', restarted.error)
          endConnection()
          report(restarted.error || t('errors.startXrayFailed'))
          return 'stopped'
        }
        entry.crashRestarts += 1
        // One that exits at once is found here; one that dies a moment later, at the next check.
        if (await confirmCore()) return 'restarted'
        if (!isCurrent() || !stillWanted()) return 'dropped'
      }
    })
    return outcome === false ? 'dropped' : outcome
  } finally {
    entry.recoveries -= 1
    settleSoon()
  }
}

followQueue({ coreDied: (stillWanted) => void restartCrashedCore(stillWanted) })
