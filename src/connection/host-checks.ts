/**
 * What the session takes up from the host, and the supervision's changes to a connected
 * session: the start of the front end, the home page opening, a relay change from the
 * heartbeat, and the proxy watchdog's re-set.
 */
import { getSystemProxyInfo, isKillSwitchActive, isVpnRunning } from '@/bridge/native-commands'
import type { SessionSnapshot } from '@/stores/connection'
import { restartCrashedCore } from './crash'
import { applyKillSwitch } from './kill-switch'
import { noteCrash, systemOperation } from './operations'
import { stores } from './owner'
import { settleSoon } from './settling'
import { askCoreRunning, outboundsInDoubt, ownProxyPort, pointProxy, swapOutbounds, takeUpStored, tunnelPort } from './steps'

/**
 * Where our system proxy points, asked only when a stored connection could be taken up: it is
 * taken up only while the host says the proxy is ours.
 */
async function storedProxyPort(): Promise<number | null> {
  return stores().connection.hasStoredConnection() ? ownProxyPort(await getSystemProxyInfo()) : null
}

/**
 * The front end starts: takes up a core and a connection that outlived an earlier front end
 * (the connection only while the system proxy points at our local inbound), and the kill switch
 * as the host has it. True when a connected session was restored.
 */
export async function restoreOnStart(): Promise<boolean> {
  const { connection } = stores()
  const [running, guarded, proxyPort] = await Promise.all([isVpnRunning(), isKillSwitchActive(), storedProxyPort()])
  const restored = takeUpStored(connection, running, proxyPort)
  connection.recordFacts({ killSwitch: guarded })
  settleSoon()
  return restored
}

/**
 * The home page opens: takes up a core that survived a reload of the front end, and finds out
 * whether the core it believes in still runs. A connected core that died while nobody watched
 * takes the crash path at once; a proxy-ready one is only marked stopped. A host that cannot
 * say leaves the facts as they are.
 */
export async function checkCoreOnOpen(): Promise<void> {
  const { connection } = stores()
  const verdict = await systemOperation('check', async () => {
    const [running, proxyPort] = await Promise.all([askCoreRunning(), storedProxyPort()])
    if (running === null) return 'unknown'
    if (!running && connection.facts.core) {
      if (connection.isConnected) {
        noteCrash()
        return 'crashed'
      }
      connection.recordCoreStopped()
      connection.setXrayStopped()
    }
    takeUpStored(connection, running, proxyPort)
    return 'checked'
  })
  if (verdict === 'crashed') await restartCrashedCore(() => connection.isConnected)
}

export type RelayChange = 'applied' | 'rebuild' | 'skipped'

/**
 * Applies a planned relay change to the running core of the session seen at `version`: the
 * outbounds swapped, the snapshot updated, the kill switch following the new entries. "rebuild"
 * when the core refused it or the snapshot cannot build the new outbounds. The snapshot follows
 * what the core took also when a user action came meanwhile, and a change that failed part-way
 * leaves a core to be built again.
 */
export async function applyRelayChange(
  version: number,
  plan: (session: SessionSnapshot) => {
    relays: unknown[]
    removeTags: string[]
    addOutbounds: unknown[]
    youtube: unknown
    added: number
    removed: number
  },
): Promise<RelayChange> {
  const { connection, debug } = stores()
  const result = await systemOperation<RelayChange>('relay', async (isCurrent) => {
    const current = () => isCurrent() && connection.sessionVersion === version
    if (!current() || !connection.isConnected) return 'skipped'
    const session = connection.session
    if (!session || !Array.isArray(session.relays) || session.relays.length === 0) return 'skipped'
    if (!session.sample || !session.user || !session.node) return 'rebuild'
    const change = plan(session)
    const swapped = await swapOutbounds(change.removeTags, change.addOutbounds)
    if (!swapped.success) {
      outboundsInDoubt()
      if (!current()) return 'skipped'
      debug.warn('成员增量 API 失败，降级重建配置并重启 xray', swapped.error)
      return 'rebuild'
    }
    const stillCurrent = current()
    connection.setSession({ ...session, relays: change.relays, ...(change.youtube ? { youtube: change.youtube } : {}) })
    if (!stillCurrent) return 'skipped'
    debug.info(`成员增量已应用（+${change.added} / -${change.removed}）`)
    await applyKillSwitch()
    return 'applied'
  })
  return result === false ? 'skipped' : result
}

/**
 * Points the system proxy back at the core of the connection that stands. A relay change of the
 * same connection meanwhile does not void it; a disconnect does.
 */
export async function restoreProxy(): Promise<void> {
  const { connection, debug } = stores()
  await systemOperation('proxy', async (isCurrent) => {
    if (!connection.isConnected || !connection.facts.core) return
    const result = await pointProxy(tunnelPort())
    if (!result.success && isCurrent()) debug.error('系统代理自动恢复失败', result.error)
  })
}
