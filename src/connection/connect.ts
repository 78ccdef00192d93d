/**
 * Connect, start and pick: the user's connect (the proxy-only connect on a ready core, or a full
 * start), the node selector's pick, the system's own starts
 * (the pre-start when the home page opens, the tunnel probe's fail-over, the rebuild after a
 * refused relay change), each built from the shared start steps.
 */
import { mapApiError } from '@/api/api-errors'
import type { Outcome } from '@/bridge/native-commands'
import { t, te } from '@/i18n'
import { isAutoNode, type NodeRecord } from '@/nodes/catalogue'
import type { RunningNodeId } from '@/stores/connection'
import { messageOf } from '@/utils/message'
import type { IsCurrent } from '@/utils/operation-queue'
import { sameId } from '@/utils/same-id'
import { coreRunsNode, hotSwitch, resolveTarget, sessionCurrency, sessionNodeId, startCore, type StartOptions } from './core-start'
import { forgetOwed, oweConnection } from './debt'
import { applyKillSwitch } from './kill-switch'
import { systemOperation, userOperation } from './operations'
import { report, stores, unfinished } from './owner'
import { ConfigurationMissing, ensureConfiguration, sayConfigurationMissing } from './region-config'
import { coreOnSetPort, pointProxy, tunnelPort } from './steps'
import { configContextKey } from '@/stores/servers'

/**
 * Hot switch or full start for `node`, then the system proxy: turned on unless `skipProxy`, and
 * kept pointing at the core when the connection was up before (or before a restart it overtook).
 * A superseded start returns at once.
 */
export async function startNode(node: NodeRecord, options: StartOptions, queueCurrent: IsCurrent): Promise<void> {
  const { connection, debug, release } = stores()
  if (release.forceUpdate) return
  const owed = oweConnection()
  const isCurrent = sessionCurrency(queueCurrent)
  connection.setSwitching(true)
  try {
    const target = resolveTarget(node)
    if (!options.forceRestart) {
      const outcome = await hotSwitch(node, target, isCurrent)
      if (outcome === 'superseded') return
      if (outcome === 'switched') {
        await applyKillSwitch()
        return
      }
    }

    const started = await startCore(node, isCurrent)
    if (!started) return
    const { snapshot, localPort } = started
    const nodeId = sessionNodeId(snapshot)
    if (options.skipProxy && !owed.connected) return

    debug.info('设置系统代理...')
    const proxied = await proxyTo(localPort, nodeId, isCurrent)
    if (!isCurrent()) return
    if (!proxied.success) throw new Error(proxied.error || t('errors.setProxyFailed'))
    await applyKillSwitch()
    if (!isCurrent()) return
    debug.info('已连接', { id: nodeId, name: (snapshot.node as { name?: string } | null)?.name })
  } catch (error) {
    if (!isCurrent()) return
    forgetOwed()
    if (error instanceof ConfigurationMissing) sayConfigurationMissing()
    else report(mapApiError(error, t('errors.connectionFailed'), t, te))
    debug.error('快速连接失败', messageOf(error))
    connection.setXrayError()
  } finally {
    connection.setSwitching(false)
  }
}

/** Refreshes the release policy; unless an update is forced, starts `node` as a user action. */
export async function queueStartNode(node: NodeRecord, options: StartOptions = {}): Promise<void> {
  const { connection, release } = stores()
  await release.refresh()
  if (release.forceUpdate) return
  await userOperation('connect', (isCurrent) => {
    connection.clearFailure()
    return startNode(node, options, isCurrent)
  })
}

/**
 * Restarts the connection of session `version` on `node`, as system work: after the release
 * check it waits its turn, and starts only if that very connection still stands then. A
 * disconnect, a pick or a new session meanwhile, or any user action before its turn, voids it.
 */
async function restartConnection(node: NodeRecord, options: StartOptions, version: number): Promise<void> {
  const { connection, release } = stores()
  const stands = () => connection.isConnected && connection.sessionVersion === version
  await release.refresh()
  if (release.forceUpdate || !stands()) return
  await systemOperation('restart', (isCurrent) => {
    if (!stands()) return
    connection.clearFailure()
    return startNode(node, options, isCurrent)
  })
}

/** The tunnel probe's fail-over: the connection of session `version` moves to `node`. */
export function failOver(node: NodeRecord, version: number): Promise<void> {
  return restartConnection(node, { forceRestart: true }, version)
}

/**
 * A relay change the core refused, or one the snapshot cannot build: the core of session
 * `version` restarts for the connected node with a fresh configuration, and the system proxy
 * keeps pointing at it.
 */
export async function rebuildConnectedCore(version: number): Promise<void> {
  const { connection, servers } = stores()
  const node = servers.nodes.find((candidate) => sameId(candidate.id, connection.connectedNodeId))
  if (node) await restartConnection(node, { forceRestart: true, skipProxy: true }, version)
}

/**
 * A connect's system-proxy step: "connecting" until the host answers, then connected or the
 * error. A connect that a newer operation took over meanwhile leaves the status to that one (and
 * to the settling), whatever the host answered.
 */
async function proxyTo(port: number, nodeId: RunningNodeId | null, isCurrent: IsCurrent): Promise<Outcome> {
  const { connection } = stores()
  connection.setConnecting()
  const proxied = await pointProxy(port)
  if (!isCurrent()) return proxied
  if (proxied.success) connection.setConnected(nodeId)
  else connection.setError()
  return proxied
}

/** The core already runs with the current configuration: only the system proxy is set. */
async function connectOnRunningCore(queueCurrent: IsCurrent): Promise<void> {
  const { connection, servers } = stores()
  const key = configContextKey()
  const isCurrent = () =>
    queueCurrent() && servers.configContext === key && configContextKey() === key && connection.session?.context === key
  const proxied = await proxyTo(tunnelPort(), sessionNodeId(connection.session), isCurrent)
  if (!isCurrent()) return
  if (!proxied.success) {
    report(proxied.error || t('errors.setProxyFailed'))
    return
  }
  await applyKillSwitch()
}

/**
 * Connects through `node`: only the system proxy when the core already runs with the current
 * configuration, otherwise a full start. Decided when the operation's turn comes, from what runs.
 * The caller has asked for the release policy; the tunnel changes only once it has answered.
 */
export async function connect(node: NodeRecord): Promise<void> {
  const { connection, servers, release } = stores()
  if (release.forceUpdate) return
  await userOperation('connect', (isCurrent) => {
    connection.clearFailure()
    const ready = coreOnSetPort() && connection.session?.context === servers.configContext
    if (!ready) return startNode(node, { forceRestart: true }, isCurrent)
    return release.lastCheck().then(() => (isCurrent() && !release.forceUpdate ? connectOnRunningCore(isCurrent) : undefined))
  })
}

/**
 * - "upgrade": the plan cannot pick this node; ask whether to upgrade.
 * - "unchanged": the core already runs this very node.
 * - "selected": the pick ran to its end (also when it failed, or the configuration it needs could
 *   not be had, which is shown).
 * - "superseded": a newer session operation took over.
 */
export type PickResult = 'upgrade' | 'unchanged' | 'selected' | 'superseded'

/** The node selector's pick: moves the core to `node` at once, keeping the connection when there is one. */
export async function switchToNode(node: NodeRecord): Promise<PickResult> {
  const { connection, servers, debug } = stores()
  const result = await userOperation<PickResult>('pick', async (queueCurrent) => {
    if (!isAutoNode(node) && !servers.canFreeSelectNode) {
      // Refused: what the line said before stands.
      unfinished()
      return 'upgrade'
    }
    // The configuration of the region now set, asked for again when an earlier fetch failed: one
    // the service still will not give changes nothing, and the home page says why while it does not.
    try {
      if (!(await ensureConfiguration(queueCurrent))) return 'superseded'
    } catch (error) {
      if (!(error instanceof ConfigurationMissing)) throw error
      debug.warn('节点选择失败', error.message)
      sayConfigurationMissing()
      return 'selected'
    }
    if (coreRunsNode(node)) {
      // The automatic choice may already have started the core on this node; the pick still
      // makes it the user's choice, so a later recommendation does not move the connection.
      if (!sameId(servers.selectedNodeId, node.id)) servers.selectNode(node.id)
      return 'unchanged'
    }
    debug.info(`选择节点: ${node.name ?? node.id}`, { id: node.id, code: node.code })
    const owed = oweConnection()
    const isCurrent = sessionCurrency(queueCurrent)
    if (!isCurrent()) return 'superseded'

    connection.setSwitching(true)
    try {
      const target = resolveTarget(node)
      const hot = await hotSwitch(node, target, isCurrent)
      if (hot === 'superseded') return 'superseded'
      if (hot === 'switched') {
        await applyKillSwitch()
        return 'selected'
      }

      const started = await startCore(node, isCurrent)
      if (!started) return 'superseded'
      if (owed.connected) {
        debug.info('重新设置系统代理...')
        const proxied = await pointProxy(started.localPort)
        if (!isCurrent()) return 'superseded'
        if (proxied.success) {
          connection.setConnected(sessionNodeId(started.snapshot))
          debug.info('系统代理已更新')
          await applyKillSwitch()
        } else {
          // The core runs on; the connection ends, and the home page says why.
          forgetOwed()
          connection.setDisconnected()
          report(proxied.error || t('errors.setProxyFailed'))
          debug.warn('系统代理设置失败，但 xray 已运行', proxied.error)
        }
      }
      return 'selected'
    } catch (error) {
      if (!isCurrent()) return 'superseded'
      forgetOwed()
      debug.error('节点选择失败', messageOf(error))
      if (error instanceof ConfigurationMissing) sayConfigurationMissing()
      else report(mapApiError(error, t('errors.connectionFailed'), t, te))
      connection.setXrayError()
      return 'selected'
    } finally {
      connection.setSwitching(false)
    }
  })
  return result === false ? 'superseded' : result
}

/**
 * Brings the core to "proxy ready" for `node` (or connects, with auto-connect) when the home page
 * opens. It waits for whatever runs and starts only when no core runs then and nothing has
 * touched the session since `version`, so it never overtakes what the user or a reload began.
 */
export async function preStart(node: NodeRecord, connectAtOnce: boolean, version: number): Promise<void> {
  const { connection, release } = stores()
  await release.refresh()
  if (release.forceUpdate || connection.sessionVersion !== version) return
  await systemOperation(connectAtOnce ? 'connect' : 'start', (isCurrent) => {
    if (connection.sessionVersion !== version || connection.facts.core || connection.isXrayStarting) return
    // Every start begins with a clean line; what still stands is computed, and stays said.
    connection.clearFailure()
    return startNode(node, connectAtOnce ? {} : { skipProxy: true }, isCurrent)
  })
}
