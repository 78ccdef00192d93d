/**
 * The steps that put a node into the running core, shared by the session owner's starts and
 * picks: the currency test of a session operation, the target node, the hot switch of the relay
 * outbounds and the full core start. What the host did is recorded by the steps themselves;
 * after every await a superseded start returns without deciding anything more.
 *
 * Failures are thrown as `Error`s whose message is the text to show.
 */
import { checkPortAvailable, findAvailablePort, resolveXrayApiPort } from '@/bridge/native-commands'
import { t } from '@/i18n'
import { isAutoNode, type NodeRecord } from '@/nodes/catalogue'
import { parseStoredNodeId, useConnectionStore, type RunningNodeId, type SessionSnapshot } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { buildSessionSnapshot } from '@/stores/client-config'
import { configContextKey, useServersStore } from '@/stores/servers'
import { isLocalPortInRange, useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import type { IsCurrent } from '@/utils/operation-queue'
import { sameId } from '@/utils/same-id'
import { ensureConfiguration } from './region-config'
import { coreOnSetPort, outboundsInDoubt, proxyOnCore, runCore, stopCore, swapOutbounds } from './steps'

export { LOCAL_HOST } from './steps'

/** How a start treats a running core and the system proxy; both false unless given. */
export interface StartOptions {
  /** A full restart even where a hot switch of the relay outbounds would do. */
  forceRestart?: boolean
  /** Leave the system proxy as it is (a pre-start, or a restart while only proxy-ready). */
  skipProxy?: boolean
}

/**
 * The currency test of a session operation started now: still the queue's current operation,
 * and the configuration context key and the servers store's context still what they are now.
 */
export function sessionCurrency(queueCurrent: IsCurrent): IsCurrent {
  const servers = useServersStore()
  const key = configContextKey()
  return () => queueCurrent() && configContextKey() === key && servers.configContext === key
}

/** The online node a start for `node` runs: the recommended node for "auto" or a plan without free choice. */
export function resolveTarget(node: NodeRecord): NodeRecord {
  const servers = useServersStore()
  const targetId = isAutoNode(node) || !servers.canFreeSelectNode ? servers.recommendedNodeId : node.id
  const target = servers.nodes.find((candidate) => candidate.online && sameId(candidate.id, targetId))
  if (!target) throw new Error(t('errors.generateNodeConfigFailed'))
  return target
}

/** A node id as the connection store keeps it: an integer or "auto". */
export function runningNodeId(id: unknown): RunningNodeId | null {
  if (typeof id === 'number') return Number.isInteger(id) && id !== 0 ? id : null
  return typeof id === 'string' ? parseStoredNodeId(id) : null
}

/** The id of the node a snapshot runs. */
export function sessionNodeId(snapshot: SessionSnapshot | null | undefined): RunningNodeId | null {
  return runningNodeId((snapshot?.node as { id?: unknown } | null | undefined)?.id)
}

function sameRelays(session: SessionSnapshot, relays: unknown): boolean {
  return JSON.stringify(session.relays ?? []) === JSON.stringify(relays ?? [])
}

export type HotSwitchOutcome = 'switched' | 'unavailable' | 'superseded'

/**
 * Moves the running chains to `target` by replacing the relay outbounds, without a restart.
 * Tried only while connected on a core built for the current configuration and relay set;
 * "unavailable" (also when the core refuses) means the caller goes on with a full start. What the
 * core runs is recorded whatever came meanwhile: the new node once the core took it, and a core to
 * be built again when the change failed part-way.
 */
export async function hotSwitch(node: NodeRecord, target: NodeRecord, isCurrent: IsCurrent): Promise<HotSwitchOutcome> {
  const connection = useConnectionStore()
  const servers = useServersStore()
  const debug = useDebugStore()
  const session = connection.session
  if (
    !coreOnSetPort() ||
    !connection.isConnected ||
    !proxyOnCore() ||
    !session ||
    session.context !== servers.configContext ||
    !sameRelays(session, servers.cnRelayServers)
  ) {
    return 'unavailable'
  }
  const outbounds = servers.getOutboundsForSwitch(target.id)
  if (!outbounds) return 'unavailable'

  debug.info('尝试热切换节点...', { nodeId: node.id })
  const result = await swapOutbounds(
    outbounds.map((outbound) => String(outbound.tag)),
    outbounds,
  )
  if (!result.success) {
    // The outbounds it replaces may be gone already: a full start follows, or the settling's.
    outboundsInDoubt()
    if (!isCurrent()) return 'superseded'
    debug.warn('热切换失败，回退到完整重启', result.error)
    return 'unavailable'
  }
  servers.selectNode(node.id)
  servers.setLastConnectedNode(node.id)
  connection.setSession({ ...session, node: { ...target } })
  const switchedId = runningNodeId(target.id)
  if (switchedId !== null) connection.switchedToNode(switchedId)
  debug.info(`热切换成功: ${target.name ?? target.id}`)
  return isCurrent() ? 'switched' : 'superseded'
}

export interface CoreStarted {
  snapshot: SessionSnapshot
  localPort: number
}

/**
 * The local port for a start: the setting, or, when some program holds it, the next free port
 * within the range the settings accept (the core also listens on the two ports above it), which
 * then becomes the setting. Null when superseded meanwhile; throws `noPort` when none is free.
 */
export async function takeLocalPort(isCurrent: IsCurrent, noPort: (port: number) => string): Promise<number | null> {
  const settings = useSettingsStore()
  const debug = useDebugStore()
  const configured = settings.settings.localPort
  const available = await checkPortAvailable(configured)
  if (!isCurrent()) return null
  if (available) return configured
  debug.warn(`端口 ${configured} 被占用，正在查找可用端口...`)
  const found = await findAvailablePort(configured)
  if (!isCurrent()) return null
  if (typeof found !== 'number' || !isLocalPortInRange(found)) throw new Error(noPort(configured))
  await settings.updateSettings({ localPort: found })
  debug.info(`已自动切换到端口 ${found}`)
  return found
}

/**
 * Stops the running core, takes a free local port (moving the setting when the chosen one is
 * taken), assembles the configuration and starts the core with it. Null when superseded, or
 * when the user signed out before its turn; a start superseded while the core came up stops
 * that core again. A running core is stopped only once the configuration of the region now set
 * is here: one that cannot be had leaves it running.
 */
export async function startCore(node: NodeRecord, isCurrent: IsCurrent): Promise<CoreStarted | null> {
  const connection = useConnectionStore()
  const servers = useServersStore()
  const settings = useSettingsStore()
  const debug = useDebugStore()
  // A connect pressed just before signing out may come after the tear-down: no account, no core.
  if (!useUserStore().isLoggedIn) return null

  const release = useReleaseStore()
  if (connection.facts.core) {
    if (!(await ensureConfiguration(isCurrent))) return null
    await release.lastCheck()
    if (!isCurrent() || release.forceUpdate) return null
    debug.info('停止当前 xray...')
    const stopped = await stopCore()
    if (!isCurrent()) return null
    if (!stopped.success) throw new Error(stopped.error || t('errors.stopXrayFailed'))
  }

  servers.selectNode(node.id)

  const configured = settings.settings.localPort
  // The settings move a stored port into range when they are read; one set since by other means
  // is refused with the page's own text, which names that range.
  if (!isLocalPortInRange(configured)) {
    throw new Error(t('settings.invalidPort'))
  }
  // Host round trips on the user's wait, asked at once.
  const [port, apiPort] = await Promise.all([
    takeLocalPort(isCurrent, (taken) => t('errors.portOccupiedNoAvailable', { port: taken })),
    resolveXrayApiPort(),
    release.lastCheck(),
  ])
  if (port === null || !isCurrent() || release.forceUpdate) return null

  const config = servers.getNodeConfig(node.id, port, apiPort)
  if (!config) throw new Error(t('errors.generateNodeConfigFailed'))
  debug.info('启动 xray...', { nodeId: node.id })
  debug.setCurrentConfig(config)
  const snapshot = buildSessionSnapshot(node.id, config)
  const started = await runCore(config, port, sessionNodeId(snapshot), snapshot)
  if (!isCurrent()) {
    if (started.success) await stopCore()
    return null
  }
  if (!started.success) throw new Error(started.error || t('errors.startXrayFailed'))
  servers.setLastConnectedNode(node.id)
  debug.info(`xray 已启动: ${(snapshot.node as { name?: string } | null)?.name ?? node.name ?? node.id}`)
  return { snapshot, localPort: port }
}

/** Whether the core already runs exactly `node`: same node, address, port and configuration context. */
export function coreRunsNode(node: NodeRecord): boolean {
  const connection = useConnectionStore()
  const session = connection.session
  const running = session?.node as { serverIp?: unknown; serverPort?: unknown } | undefined
  return (
    coreOnSetPort() &&
    connection.isXrayRunning &&
    sameId(connection.activeNodeId, node.id) &&
    session?.context === configContextKey() &&
    running?.serverIp === node.serverIp &&
    running?.serverPort === node.serverPort
  )
}
