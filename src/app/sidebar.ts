/** The sidebar's navigation items and the status dot's look, as plain data. */
import type { ConnectionStatus, XrayStatus } from '@/stores/connection'

export interface NavItem {
  path: string
  labelKey: string
  icon: string
}

export const NAV_ITEMS: readonly NavItem[] = [
  { path: '/', labelKey: 'app.nav.home', icon: 'home' },
  { path: '/traffic', labelKey: 'app.nav.traffic', icon: 'bar_chart' },
  { path: '/devices', labelKey: 'app.nav.devices', icon: 'devices' },
  { path: '/announcements', labelKey: 'app.nav.announcements', icon: 'campaign' },
  { path: '/rewards', labelKey: 'rewards.title', icon: 'group_add' },
  { path: '/settings', labelKey: 'app.nav.settings', icon: 'settings' },
]

export type DotTone = 'connected' | 'ready' | 'busy' | 'idle'

export interface StatusDot {
  tone: DotTone
  pulse: boolean
  labelKey: string
}

/** Connected wins over a running core, which wins over a transition in progress. */
export function statusDot(status: ConnectionStatus, xrayStatus: XrayStatus): StatusDot {
  const busy = status === 'connecting' || xrayStatus === 'starting'
  if (status === 'connected') return { tone: 'connected', pulse: busy, labelKey: 'app.status.connected' }
  if (xrayStatus === 'running') return { tone: 'ready', pulse: busy, labelKey: 'app.status.proxyReady' }
  return { tone: busy ? 'busy' : 'idle', pulse: busy, labelKey: 'home.disconnected' }
}
