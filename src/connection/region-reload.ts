/**
 * The configuration reload after a region change: the new region's client configuration is
 * fetched, and a core that ran is restarted with it (with the system proxy when the connection
 * was up, and the kill switch applied again by its setting).
 *
 * Reloads may overlap: the latest one wins, and the core state captured by the first of them
 * (was the core running, was the connection up) is kept until the last one ends, so a reload that
 * starts after an earlier one stopped the core still brings it back. Whichever reload ends last,
 * and however, the connection store then says what runs.
 */
import { reactive, readonly } from 'vue'
import { mapApiError } from '@/api/api-errors'
import {
  checkPortAvailable,
  findAvailablePort,
  resolveXrayApiPort,
  startVpn,
  startXray,
  stopVpn,
  stopXray,
} from '@/bridge/native-commands'
import { AUTO_SELECT_NODE_ID } from '@/nodes/catalogue'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { buildSessionSnapshot, fetchClientConfig } from '@/stores/client-config'
import { configContextKey, useServersStore } from '@/stores/servers'
import { testAllNodeLatencies } from '@/stores/latency'
import { useSettingsStore } from '@/stores/settings'
import { applyKillSwitchSetting, deactivateKillSwitch } from '@/connection/kill-switch'
import { messageOf } from '@/utils/message'
import { sessionNodeId } from './core-start'

type Translate = (key: string, values?: Record<string, unknown>) => string
type HasKey = (key: string, locale?: string) => boolean

interface CapturedCore {
  running: boolean
  connected: boolean
}

const state = reactive({ busy: false, error: '' })
let sequence = 0
let captured: CapturedCore | null = null
/**
 * The session version the latest reload expects after its fetch. A superseded reload still
 * tears down what it began (its core start, its stop); those moves of the version are the
 * reloads' own and must not make the latest one take them for another session operation.
 */
let expectedVersion = 0

/** A connection-store change of a reload's own, which the latest reload's version check allows. */
function ownChange(change: () => void): void {
  const connection = useConnectionStore()
  const before = connection.sessionVersion
  change()
  if (before === expectedVersion) expectedVersion = connection.sessionVersion
}

/** The reload under way and the last failure's text; they outlive the settings page. */
export const regionReload = readonly(state)

/** Tests: forget every reload. */
export function resetRegionReload(): void {
  state.busy = false
  state.error = ''
  sequence = 0
  captured = null
  expectedVersion = 0
}

/** Fetches the configuration of the region now set and restarts a core that ran. */
export async function reloadForRegionChange(t: Translate, te: HasKey): Promise<void> {
  const connection = useConnectionStore()
  const servers = useServersStore()
  const settings = useSettingsStore()
  const debug = useDebugStore()

  const own = ++sequence
  captured ??= {
    running: connection.isXrayRunning || connection.isXrayStarting,
    connected: connection.isConnected,
  }
  const core = captured
  connection.invalidateOperations()
  expectedVersion = connection.sessionVersion
  const key = configContextKey()
  state.busy = true
  state.error = ''
  const reloadCurrent = () => own === sequence && configContextKey() === key

  try {
    const data = await fetchClientConfig(t('errors.unknown'))
    if (!reloadCurrent() || !data || connection.sessionVersion !== expectedVersion) return
    if (!core.running) {
      await testAllNodeLatencies()
      return
    }

    await connection.runSessionOperation(async (operationCurrent) => {
      const isCurrent = () => operationCurrent() && reloadCurrent() && servers.configContext === key

      const stopped = core.connected ? await stopVpn() : await stopXray()
      // A stop is a fact even for a reload superseded meanwhile: the stores must say so, and a
      // kill switch left on would block every connection of a machine whose tunnel is down. The
      // newer reload, when it gets that far, brings both back.
      if (stopped.success) ownChange(() => connection.setXrayStopped())
      if (!isCurrent()) {
        if (stopped.success) await deactivateKillSwitch(debug)
        return
      }
      if (!stopped.success) throw new Error(stopped.error)

      const lifted = await deactivateKillSwitch(debug)
      if (!isCurrent()) return
      if (!lifted.ok) throw new Error(lifted.error)

      await testAllNodeLatencies()
      if (!isCurrent()) return

      // A node the new region no longer offers gives way to the automatic choice.
      const selected = servers.selectedNodeId
      const offered =
        selected === AUTO_SELECT_NODE_ID ||
        (selected !== null && servers.onlineNodes.some((node) => String(node.id) === String(selected)))
      if (!offered) servers.selectNode(AUTO_SELECT_NODE_ID)
      const nodeId = servers.selectedNodeId ?? AUTO_SELECT_NODE_ID

      let port = settings.settings.localPort
      const free = await checkPortAvailable(port)
      if (!isCurrent()) return
      if (!free) {
        const found = await findAvailablePort(port)
        if (!isCurrent()) return
        if (typeof found !== 'number' || found <= 0) throw new Error(t('errors.generateNodeConfigFailed'))
        port = found
        await settings.updateSettings({ localPort: port })
      }

      const apiPort = await resolveXrayApiPort()
      if (!isCurrent()) return
      const config = servers.getNodeConfig(nodeId, port, apiPort)
      if (!config) throw new Error(t('errors.generateNodeConfigFailed'))
      const snapshot = buildSessionSnapshot(nodeId, config)

      connection.setXrayStarting()
      const started = core.connected ? await startVpn(config, port) : await startXray(config, port)
      if (!isCurrent()) {
        await stopVpn()
        ownChange(() => connection.setXrayStopped())
        return
      }
      if (!started.success) {
        ownChange(() => connection.setXrayStopped())
        throw new Error(started.error)
      }
      const runningId = sessionNodeId(snapshot)
      ownChange(() => connection.setXrayRunning(runningId, snapshot))
      if (core.connected) {
        connection.setConnected(runningId)
        await applyKillSwitchSetting({ serversStore: servers, settingsStore: settings, debugStore: debug, t })
      }
    })
  } catch (error) {
    if (reloadCurrent()) {
      state.error = mapApiError(error, t('errors.requestFailed'), t, te)
      debug.error('重新加载配置失败', messageOf(error))
    }
  } finally {
    if (own === sequence) {
      state.busy = false
      captured = null
    }
  }
}
