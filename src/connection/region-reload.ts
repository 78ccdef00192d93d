/**
 * The reload after a region change: the configuration of the region now set, and a core that ran
 * restarted on it (with the system proxy when the connection was up, and the kill switch applied
 * again by its setting).
 */
import { reactive, readonly } from 'vue'
import { mapApiError } from '@/api/api-errors'
import { resolveXrayApiPort } from '@/bridge/native-commands'
import { t, te, type HasKey, type Translate } from '@/i18n'
import { AUTO_SELECT_NODE_ID } from '@/nodes/catalogue'
import { buildSessionSnapshot, fetchClientConfig } from '@/stores/client-config'
import { testAllNodeLatencies } from '@/stores/latency'
import { configContextKey } from '@/stores/servers'
import { messageOf } from '@/utils/message'
import { sameId } from '@/utils/same-id'
import { sessionNodeId, takeLocalPort } from './core-start'
import { markStoppedIfGone, oweConnection } from './debt'
import { applyKillSwitch, deactivateKillSwitch } from './kill-switch'
import { userOperation } from './operations'
import { stores } from './owner'
import { runCore, runCoreAndProxy, stopCore, stopProxyAndCore } from './steps'

const regionState = reactive({ busy: false, error: '' })
let regionSequence = 0

/** The reload under way and the last failure's text; they outlive the settings page. */
export const regionReload = readonly(regionState)

/** Tests: forget every reload. */
export function resetRegionReload(): void {
  regionState.busy = false
  regionState.error = ''
  regionSequence = 0
}

/**
 * Fetches the configuration of the region now set and restarts a core that ran (with the system
 * proxy when the connection was up, and the kill switch applied again by its setting).
 *
 * Reloads may overlap: the latest one wins. The connection it brings back is what the session
 * owes, so a reload (or any change) that overtakes one that stopped the core still brings it back
 * as the first found it. A kill switch that will not come down or up never stops the reload: it
 * is said on the error line, and the settling tries it once more.
 */
export async function reloadForRegionChange(translate: Translate = t, hasKey: HasKey = te): Promise<void> {
  const { connection, servers, debug } = stores()
  const own = ++regionSequence
  const key = configContextKey()
  regionState.busy = true
  regionState.error = ''
  const reloadCurrent = () => own === regionSequence && configContextKey() === key

  try {
    let onlyTest = false
    await userOperation(async (operationCurrent) => {
      const { running, connected } = oweConnection()
      const data = await fetchClientConfig(translate('errors.unknown'))
      if (!operationCurrent() || !reloadCurrent() || !data) return
      if (!running) {
        onlyTest = true
        return
      }
      const isCurrent = () => operationCurrent() && reloadCurrent() && servers.configContext === key

      const stopped = connected ? await stopProxyAndCore() : await stopCore()
      if (!isCurrent()) return
      if (!stopped.success) throw new Error(stopped.error)
      connection.setXrayStopped()

      const lifted = await deactivateKillSwitch(debug)
      if (!isCurrent()) return
      if (!lifted.ok) debug.warn('重新加载配置：Kill Switch 未能停用，继续重启', lifted.error)

      await testAllNodeLatencies()
      if (!isCurrent()) return

      // A node the new region no longer offers gives way to the automatic choice.
      const selected = servers.selectedNodeId
      const offered = selected === AUTO_SELECT_NODE_ID || servers.onlineNodes.some((node) => sameId(node.id, selected))
      if (!offered) servers.selectNode(AUTO_SELECT_NODE_ID)
      const nodeId = servers.selectedNodeId ?? AUTO_SELECT_NODE_ID

      const port = await takeLocalPort(isCurrent, () => translate('errors.generateNodeConfigFailed'))
      if (port === null) return

      const apiPort = await resolveXrayApiPort()
      if (!isCurrent()) return
      const config = servers.getNodeConfig(nodeId, port, apiPort)
      if (!config) throw new Error(translate('errors.generateNodeConfigFailed'))
      const snapshot = buildSessionSnapshot(nodeId, config)
      const runningId = sessionNodeId(snapshot)

      const started = connected
        ? await runCoreAndProxy(config, port, runningId, snapshot)
        : await runCore(config, port, runningId, snapshot)
      if (!isCurrent()) {
        // What it started goes again; a proxy-ready start leaves the system proxy, maybe another
        // program's, alone.
        if (started.success) await (connected ? stopProxyAndCore() : stopCore())
        return
      }
      if (!started.success) {
        markStoppedIfGone()
        throw new Error(started.error)
      }
      if (connected) {
        connection.setConnected(runningId)
        await applyKillSwitch()
      }
    })
    if (onlyTest && reloadCurrent()) await testAllNodeLatencies()
  } catch (error) {
    if (reloadCurrent()) {
      regionState.error = mapApiError(error, translate('errors.requestFailed'), translate, hasKey)
      debug.error('重新加载配置失败', messageOf(error))
    }
  } finally {
    if (own === regionSequence) regionState.busy = false
  }
}
