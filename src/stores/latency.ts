/**
 * The latency test of the node list: every online node measured, at most eight at a time within
 * one deadline, then the recommendation recomputed.
 */
import { testNodeLatency } from '@/bridge/native-commands'
import { AUTO_SELECT_NODE_ID, type NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore } from './connection'
import { configContextKey, useServersStore } from './servers'

export const LATENCY_TEST_DEADLINE_MS = 5000
export const LATENCY_TEST_WORKERS = 8

function probeUntil(node: NodeRecord, deadline: number): Promise<number> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const expired = new Promise<number>((resolve) => {
    timer = setTimeout(() => resolve(-1), Math.max(0, deadline - Date.now()))
  })
  const probe = testNodeLatency(node.serverIp!, node.serverPort!).then(
    (result) => (result.success && Number.isFinite(result.latency) && result.latency > 0 ? result.latency : -1),
    () => -1,
  )
  return Promise.race([probe, expired]).finally(() => clearTimeout(timer))
}

/**
 * Measures every online node, at most eight at a time and all within one 5-second deadline.
 * Not in relay mode, not while connected or connecting, and never twice at once.
 */
export async function testAllNodeLatencies(): Promise<void> {
  const store = useServersStore()
  const connection = useConnectionStore()
  if (store.isRelayMode || connection.isConnected || connection.isConnecting || store.isTestingAll) return

  const revision = store.configRevision
  const key = configContextKey()
  const isCurrent = () =>
    store.configRevision === revision &&
    configContextKey() === key &&
    !store.isRelayMode &&
    !connection.isConnected &&
    !connection.isConnecting

  store.isTestingAll = true
  try {
    const candidates = store.onlineNodes.filter((node) => node.serverIp && node.serverPort)
    const deadline = Date.now() + LATENCY_TEST_DEADLINE_MS
    let next = 0
    const worker = async () => {
      while (isCurrent() && Date.now() < deadline && next < candidates.length) {
        const node = candidates[next++]!
        const latency = await probeUntil(node, deadline)
        if (isCurrent()) store.updateNodeLatency(node.id, latency)
      }
    }
    await Promise.all(Array.from({ length: Math.min(LATENCY_TEST_WORKERS, candidates.length) }, worker))
    if (isCurrent()) {
      store.updateRecommendedNode()
      if (store.selectedNodeId === null && store.recommendedNodeId !== null) store.selectNode(AUTO_SELECT_NODE_ID)
    }
  } finally {
    if (store.configRevision === revision) store.isTestingAll = false
  }
}
