/**
 * Kill-switch helpers shared by the pages and the shell. They report {ok, error} and log to the
 * debug store; a failure never ends a connection.
 */
import { disableKillSwitch } from '@/bridge/native-commands'
import type { useDebugStore } from '@/stores/debug'

export type KillSwitchResult = { ok: true } | { ok: false; error: string }

type DebugStore = Pick<ReturnType<typeof useDebugStore>, 'info' | 'warn'>

/** Lifts the kill switch. */
export async function deactivateKillSwitch(debugStore: DebugStore): Promise<KillSwitchResult> {
  const result = await disableKillSwitch()
  if (result.success) {
    debugStore.info('Kill Switch 已停用')
    return { ok: true }
  }
  debugStore.warn('Kill Switch 停用失败', result.error)
  return { ok: false, error: result.error }
}
