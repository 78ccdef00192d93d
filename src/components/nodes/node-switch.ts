/**
 * Picking a node in the node selector: a superseding session operation that moves the running
 * core to the node at once (a hot switch of the relay outbounds while connected in relay mode,
 * otherwise a full restart) and keeps the connection when there is one.
 */
import { setProxy } from '@/bridge/native-commands'
import {
  coreRunsNode,
  hotSwitch,
  LOCAL_HOST,
  resolveTarget,
  sessionCurrency,
  sessionNodeId,
  startCore,
} from '@/connection/core-start'
import { t } from '@/i18n'
import { isAutoNode, type NodeRecord } from '@/nodes/catalogue'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'
import { applyKillSwitchSetting } from '@/connection/kill-switch'
import { messageOf } from '@/utils/message'

/**
 * - "upgrade": the plan cannot pick this node; ask whether to upgrade.
 * - "unchanged": the core already runs this very node.
 * - "selected": the pick ran to its end (also when it failed, which is logged).
 * - "superseded": a newer session operation took over.
 */
export type PickResult = 'upgrade' | 'unchanged' | 'selected' | 'superseded'

export async function switchToNode(node: NodeRecord): Promise<PickResult> {
  const connection = useConnectionStore()
  const servers = useServersStore()
  const settings = useSettingsStore()
  const debug = useDebugStore()
  const applyKillSwitch = () =>
    applyKillSwitchSetting({ serversStore: servers, settingsStore: settings, debugStore: debug, t })

  const result = await connection.runSessionOperation<PickResult>(async (queueCurrent) => {
    if (!isAutoNode(node) && !servers.canFreeSelectNode) return 'upgrade'
    if (coreRunsNode(node)) {
      // The automatic choice may already have started the core on this node; the pick still
      // makes it the user's choice, so a later recommendation does not move the connection.
      if (String(servers.selectedNodeId) !== String(node.id)) servers.selectNode(node.id)
      return 'unchanged'
    }
    debug.info(`选择节点: ${node.name ?? node.id}`, { id: node.id, code: node.code })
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
      if (connection.isConnected) {
        debug.info('重新设置系统代理...')
        const proxied = await setProxy(LOCAL_HOST, started.localPort)
        if (!isCurrent()) return 'superseded'
        if (proxied.success) {
          connection.setConnected(sessionNodeId(started.snapshot))
          debug.info('系统代理已更新')
          await applyKillSwitch()
        } else {
          debug.warn('系统代理设置失败，但 xray 已运行', proxied.error)
          connection.setDisconnected()
        }
      }
      return 'selected'
    } catch (error) {
      if (!isCurrent()) return 'superseded'
      debug.error('节点选择失败', messageOf(error))
      connection.setXrayError()
      return 'selected'
    } finally {
      connection.setSwitching(false)
    }
  })
  return result === false ? 'superseded' : result
}
