/**
 * The reload after a region change: the configuration of the region now set, and a core that ran
 * restarted on it (with the system proxy when the connection was up, and the kill switch applied
 * again by its setting). A configuration that cannot be had changes nothing (`region-config.ts`).
 */
import { mapApiError } from '@/api/api-errors'
import { resolveXrayApiPort } from '@/bridge/native-commands'
import { t, te, type HasKey, type Translate } from '@/i18n'
import { AUTO_SELECT_NODE_ID } from '@/nodes/catalogue'
import { buildSessionSnapshot } from '@/stores/client-config'
import { testAllNodeLatencies } from '@/stores/latency'
import { configContextKey } from '@/stores/servers'
import { messageOf } from '@/utils/message'
import { sameId } from '@/utils/same-id'
import { sessionNodeId, takeLocalPort } from './core-start'
import { markStoppedIfGone, oweConnection } from './debt'
import { applyKillSwitch, deactivateKillSwitch } from './kill-switch'
import { userOperation } from './operations'
import { stores } from './owner'
import {
  ConfigurationMissing,
  ensureConfiguration,
  forgetMissingConfiguration,
  reportRegionFailure,
  resetRegionState,
  setRegionBusy,
} from './region-config'
import { proxyOnCore, runCore, runCoreAndProxy, stopCore, stopProxyAndCore } from './steps'

let regionSequence = 0

/** Forgets every reload: at logout, so the next account starts afresh, and in tests. A reload under way says nothing more. */
export function resetRegionReload(): void {
  resetRegionState()
  regionSequence += 1
}

/**
 * Fetches the configuration of the region now set and restarts a core that ran (with the system
 * proxy when the connection was up, and the kill switch applied again by its setting).
 *
 * Reloads may overlap: the latest one wins. The connection it brings back is what the session
 * owes, so a reload (or any change) that overtakes one that stopped the core still brings it back
 * as the first found it. A kill switch that will not come down or up never stops the reload: it
 * is said on the error line, and the settling tries it once more. A configuration that cannot be
 * had (the service fails, or gives none) leaves the core, the system proxy and the kill switch as
 * they were, and the region row says why.
 */
export async function reloadForRegionChange(translate: Translate = t, hasKey: HasKey = te): Promise<void> {
  const { connection, servers, debug } = stores()
  const own = ++regionSequence
  const key = configContextKey()
  setRegionBusy(true)
  reportRegionFailure('')
  forgetMissingConfiguration()
  const reloadCurrent = () => own === regionSequence && configContextKey() === key

  try {
    let onlyTest = false
    await userOperation('restart', async (operationCurrent) => {
      // Fetched before anything is owed: one that cannot be had changes nothing (an operation this
      // one overtook is still paid for), and the region row says why.
      try {
        const fetched = await ensureConfiguration(() => operationCurrent() && reloadCurrent(), { again: true, translate, hasKey })
        if (!fetched) return
      } catch (error) {
        if (!(error instanceof ConfigurationMissing)) throw error
        debug.error('重新加载配置失败', error.message)
        return
      }
      const { running, connected } = oweConnection()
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
      // The host may have started the core, and pointed the proxy at it, before it failed; it was
      // asked what stands. Only a reload whose core is not running failed: the proxy left to put
      // on a core that runs is the debt's, which the end of this operation pays (or says why not).
      if (!started.success && !connection.facts.core) {
        markStoppedIfGone()
        throw new Error(started.error)
      }
      if (connected && proxyOnCore()) {
        connection.setConnected(runningId)
        await applyKillSwitch()
      }
    })
    if (onlyTest && reloadCurrent()) await testAllNodeLatencies()
  } catch (error) {
    if (reloadCurrent()) {
      reportRegionFailure(mapApiError(error, translate('errors.requestFailed'), translate, hasKey))
      debug.error('重新加载配置失败', messageOf(error))
    }
  } finally {
    if (own === regionSequence) setRegionBusy(false)
  }
}
