/**
 * What the home page shows, as plain functions of the stores' state: the display state and its
 * status line, the connect button, the elapsed time, the proxy mode, the node it names, the
 * membership notice and the tray texts.
 */
import type { Translate } from '@/i18n'
import { nodeLabel, isAutoNode, type NodeRecord } from '@/nodes/catalogue'
import type { ConnectionStatus, SessionSnapshot, XrayStatus } from '@/stores/connection'
import { findById, sameId } from '@/utils/same-id'
import type { XraySettings } from '@/stores/settings'
import { LAN_HTTP_PORT_OFFSET, LAN_SOCKS_PORT_OFFSET } from '@/xray/assembly'

export type DisplayState = 'connected' | 'disconnecting' | 'connecting' | 'error' | 'proxyReady' | 'starting' | 'disconnected'

/** Shown only once they last this long, so a quick step does not flicker. */
export const TRANSITION_DISPLAY_DELAY_MS = 400

export const DELAYED_STATES: ReadonlySet<DisplayState> = new Set(['connecting', 'disconnecting', 'starting'])

/** A press's transition, shown at once, and the states that end it; the stores' steps between stay unseen. */
export type PressedState = 'connecting' | 'disconnecting'

export const PRESS_OUTCOMES: Readonly<Record<PressedState, ReadonlySet<DisplayState>>> = {
  connecting: new Set(['connected', 'error']),
  disconnecting: new Set(['disconnected', 'proxyReady', 'error']),
}

/** The state the stores are in, by precedence. */
export function rawDisplayState(status: ConnectionStatus, xrayStatus: XrayStatus): DisplayState {
  if (status === 'connected') return 'connected'
  if (status === 'disconnecting') return 'disconnecting'
  if (status === 'connecting') return 'connecting'
  if (status === 'error') return 'error'
  if (xrayStatus === 'running') return 'proxyReady'
  if (xrayStatus === 'starting') return 'starting'
  return 'disconnected'
}

export type StatusTone = 'success' | 'warning' | 'danger' | 'primary' | 'dim'

const STATUS_TEXT: Record<DisplayState, string> = {
  connected: 'home.statusConnected',
  disconnecting: 'home.disconnecting',
  connecting: 'home.connecting',
  starting: 'home.starting',
  error: 'home.error',
  proxyReady: 'home.proxyReady',
  disconnected: 'home.disconnected',
}

/** The status text's key and the colour of the status dot. */
export function statusView(shown: DisplayState, xrayStatus: XrayStatus): { textKey: string; tone: StatusTone } {
  const tone: StatusTone =
    shown === 'connected'
      ? 'success'
      : DELAYED_STATES.has(shown)
        ? 'warning'
        : shown === 'error'
          ? 'danger'
          : shown === 'proxyReady'
            ? 'primary'
            : xrayStatus === 'error'
              ? 'danger'
              : 'dim'
  return { textKey: STATUS_TEXT[shown], tone }
}

export function connectButtonKey(shown: DisplayState): string {
  if (shown === 'connected') return 'home.disconnect'
  if (shown === 'disconnecting') return 'home.disconnecting'
  if (shown === 'connecting' || shown === 'starting') return 'home.connecting'
  return 'home.connect'
}

/** HH:MM:SS since `since`; hours do not wrap at 24; "00:00:00" without a time. */
export function formatElapsed(since: Date | null, now: number): string {
  if (!since) return '00:00:00'
  const total = Math.max(0, Math.floor((now - since.getTime()) / 1000))
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor(total / 60) % 60)}:${pad(total % 60)}`
}

export type ProxyMode = 'global' | 'smart' | 'videoOnly'

export function proxyModeOf(xray: XraySettings, isChinaUser: boolean): ProxyMode {
  if (xray.youtubeOnlyProxy) return 'videoOnly'
  if (isChinaUser && xray.bypassChinaMainland) return 'smart'
  return 'global'
}

/** The routing switches a mode stands for. */
export function xraySettingsForMode(xray: XraySettings, mode: ProxyMode): XraySettings {
  return {
    ...xray,
    bypassChinaMainland: mode === 'smart',
    youtubeOnlyProxy: mode === 'videoOnly',
  }
}

function sameNode(a: NodeRecord | null | undefined, b: NodeRecord): boolean {
  return !!a && sameId(a.id, b.id) && a.serverIp === b.serverIp && a.serverPort === b.serverPort
}

/**
 * The node a connected core runs, as the catalogue has it now (its latency measured since) or else
 * as the core was started with it; null when not connected.
 */
export function connectedNode(connected: boolean, session: SessionSnapshot | null, catalogue: readonly NodeRecord[]): NodeRecord | null {
  const started = session?.node as NodeRecord | null | undefined
  if (!connected || !started || typeof started !== 'object' || started.id === undefined) return null
  const listed = findById(catalogue, started.id)
  return listed && sameNode(listed, started) ? listed : started
}

/**
 * The node the home page (and the tray) names: the selection, for the automatic choice with the
 * node it stands for; but while a connected core runs another (a configuration that came for a new
 * region and is still being taken up, a recommendation that moved since the start), the one it
 * runs, under the automatic choice when that is selected. The page never names a node no core runs.
 */
export function namedNode(selected: NodeRecord | null, connected: NodeRecord | null): NodeRecord | null {
  if (!connected) return selected
  if (selected && isAutoNode(selected)) {
    return sameNode(selected.actualNode, connected) ? selected : { ...selected, latency: connected.latency, actualNode: connected }
  }
  return sameNode(selected, connected) ? selected : connected
}

/** ":P+1/:P+2", the ports of the LAN inbounds. */
export function lanBadgeText(localPort: number): string {
  return `:${localPort + LAN_SOCKS_PORT_OFFSET}/:${localPort + LAN_HTTP_PORT_OFFSET}`
}

export interface MembershipFigures {
  is_active?: unknown
  traffic_used?: unknown
  traffic_limit?: unknown
}

export interface MembershipRequirement {
  required: boolean
  /** The catalog key of the reason, when required. */
  reasonKey: string | null
}

/**
 * Whether a connect needs a plan first: no membership at all, an expired one, or a used-up
 * traffic allowance (the heartbeat's figures win over the configuration's, being newer).
 */
export function membershipRequirement(
  noMembership: boolean,
  membership: MembershipFigures | null,
  traffic: MembershipFigures | null,
): MembershipRequirement {
  if (noMembership) return { required: true, reasonKey: 'home.needMembership' }
  if (membership && membership.is_active === false) return { required: true, reasonKey: 'home.membershipExpired' }
  const figure = (key: 'traffic_used' | 'traffic_limit') => {
    const value = typeof traffic?.[key] === 'number' ? traffic[key] : membership?.[key]
    return typeof value === 'number' && Number.isFinite(value) ? value : null
  }
  const used = figure('traffic_used')
  const limit = figure('traffic_limit')
  if (used !== null && limit !== null && limit > 0 && used >= limit) {
    return { required: true, reasonKey: 'home.trafficExhausted' }
  }
  return { required: false, reasonKey: null }
}

export interface TrayLabelInput {
  shown: DisplayState
  xrayStatus: XrayStatus
  selectedNode: NodeRecord | null
}

/** The five tray texts for the shown state and the selected node. */
export function trayLabels(input: TrayLabelInput, t: Translate) {
  const { shown, selectedNode } = input
  const label = !selectedNode ? '' : isAutoNode(selectedNode) ? t('nodes.bestNode') : nodeLabel(selectedNode)
  let status: string
  if (shown === 'connected') status = `● ${t('tray.connected')}${label ? ` · ${label}` : ''}`
  else if (DELAYED_STATES.has(shown)) status = `… ${t(statusView(shown, input.xrayStatus).textKey)}`
  else status = `○ ${t('tray.disconnected')}`
  return {
    status,
    toggle: shown === 'connected' ? t('tray.disconnect') : t('tray.connect'),
    nodes: t('tray.selectNode'),
    show: t('tray.showWindow'),
    quit: t('tray.quit'),
  }
}
