/**
 * The tunnel probe of a connected session: every 25 s one request through the local proxy.
 * Three failures in a row fail over: in direct mode to the next node not yet tried (the
 * recommended node first), in relay mode by asking the service at once for a new relay set.
 * When every candidate failed the connection stays and the cycle starts again.
 */
import { onScopeDispose } from 'vue'
import { probeTunnel } from '@/bridge/native-commands'
import { tunnelPort } from '@/connection/steps'
import type { NodeRecord } from '@/nodes/catalogue'
import type { useConnectionStore } from '@/stores/connection'
import type { useDebugStore } from '@/stores/debug'
import type { useServersStore } from '@/stores/servers'
import { sameId } from '@/utils/same-id'

export const TUNNEL_PROBE_INTERVAL_MS = 25_000
export const TUNNEL_PROBE_MAX_FAILURES = 3

export interface TunnelProbeOptions {
  connectionStore: ReturnType<typeof useConnectionStore>
  serversStore: ReturnType<typeof useServersStore>
  debugStore: ReturnType<typeof useDebugStore>
  sendHeartbeat(): Promise<void>
  /** A full restart on another node (which also becomes the selected one). */
  restartOnNode(node: NodeRecord): Promise<unknown>
  /** The home page's line says `text`, until a probe gets through. */
  showError(text: string): void
  /** A probe got through: what probes said goes, and after failures whatever the line said. */
  clearError(afterFailures: boolean): void
  /** The text shown when every candidate failed. */
  allFailedText(): string
}

const triedKey = (id: unknown) => `node:${String(id)}`

/** The fail-over candidates in order: the recommended node, then every other online node with an address. */
export function failoverCandidates(
  recommended: NodeRecord | null,
  online: readonly NodeRecord[],
  connectedId: unknown,
): NodeRecord[] {
  const isConnected = (node: NodeRecord) => sameId(node.id, connectedId)
  const candidates: NodeRecord[] = []
  if (recommended?.serverIp && !isConnected(recommended)) candidates.push(recommended)
  for (const node of online) {
    if (node.serverIp && !isConnected(node) && !candidates.some((c) => sameId(c.id, node.id))) {
      candidates.push(node)
    }
  }
  return candidates
}

export function useTunnelProbe(options: TunnelProbeOptions) {
  const { connectionStore: connection, serversStore: servers, debugStore: debug } = options

  let timer: ReturnType<typeof setInterval> | undefined
  let failures = 0
  let failovers = 0
  // The "all failed" notice resets both counts; the next good probe must still take it down.
  let allFailedShown = false
  const tried = new Set<string>()
  let disposed = false

  function startTunnelProbe(): void {
    if (disposed || timer !== undefined) return
    failures = 0
    failovers = 0
    allFailedShown = false
    tried.clear()
    timer = setInterval(() => void probeTunnelOnce(), TUNNEL_PROBE_INTERVAL_MS)
  }

  function stopTunnelProbe(): void {
    clearInterval(timer)
    timer = undefined
  }

  async function failoverTunnel(): Promise<void> {
    failures = 0
    if (!connection.isConnected) return
    if (servers.isRelayMode) {
      debug.warn('隧道探活失败，触发心跳促使面板重算入口集合')
      await options.sendHeartbeat()
      failures = 0
      return
    }
    const connectedId = connection.connectedNodeId
    tried.add(triedKey(connectedId))
    if (connectedId !== null) servers.updateNodeLatency(connectedId, -1)
    servers.updateRecommendedNode()
    const next = failoverCandidates(servers.recommendedNode, servers.onlineNodes, connectedId).find(
      (node) => !tried.has(triedKey(node.id)),
    )
    if (next) {
      failovers += 1
      debug.warn(`隧道不通，故障转移到节点 ${next.name ?? next.id}`)
      await options.restartOnNode(next)
      return
    }
    debug.error('所有候选入口均探测失败，可能是本机网络问题；保持连接并继续探测')
    options.showError(options.allFailedText())
    allFailedShown = true
    tried.clear()
    failovers = 0
  }

  async function probeTunnelOnce(): Promise<void> {
    if (!connection.isConnected) {
      stopTunnelProbe()
      return
    }
    const result = await probeTunnel(tunnelPort())
    if (result.success) {
      const recovered = failures > 0 || failovers > 0 || allFailedShown
      if (recovered) debug.info('隧道探活恢复正常')
      // Also a notice said before the page was left and entered again.
      options.clearError(recovered)
      failures = 0
      failovers = 0
      allFailedShown = false
      tried.clear()
      return
    }
    failures += 1
    debug.warn(`隧道探活失败 ${failures}/${TUNNEL_PROBE_MAX_FAILURES}`, result.error)
    if (failures >= TUNNEL_PROBE_MAX_FAILURES) await failoverTunnel()
  }

  onScopeDispose(() => {
    disposed = true
    stopTunnelProbe()
  })

  return { startTunnelProbe, stopTunnelProbe, probeTunnelOnce, failoverTunnel }
}
