/**
 * The kill-switch steps of the session owner. They report {ok, error} and log to the debug
 * store; a failure never ends a connection. What a failed load or lift leaves standing (a
 * connection without the kill switch it wants, rules that hold a machine no connection needs them
 * on) is noted, and the pages say it for as long as it stands (`messages.ts`).
 */
import { t as translate, type Translate } from '@/i18n'
import { useConnectionStore, type SessionSnapshot } from '@/stores/connection'
import type { useDebugStore } from '@/stores/debug'
import type { useServersStore } from '@/stores/servers'
import type { useSettingsStore } from '@/stores/settings'
import { isPlainObject } from '@/utils/plain-object'
import { stores } from './owner'
import { liftKillSwitch, loadKillSwitch, noteFailure, noteKillSwitchNotLoaded, tunnelPort } from './steps'

export type KillSwitchResult = { ok: true } | { ok: false; error: string }

type DebugStore = Pick<ReturnType<typeof useDebugStore>, 'info' | 'warn'>
type ServersStore = Pick<
  ReturnType<typeof useServersStore>,
  'isRelayMode' | 'cnRelayServers' | 'selectedNode' | 'recommendedNode' | 'recommendedYoutubeNode'
>
type SettingsStore = Pick<ReturnType<typeof useSettingsStore>, 'settings'>

export interface KillSwitchContext {
  serversStore: ServersStore
  settingsStore: SettingsStore
  debugStore: DebugStore
  t: Translate
}

function addressOf(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

/** The first `vnext` server's address of an outbound, or "". */
function outboundAddress(outbound: unknown): string {
  if (!isPlainObject(outbound)) return ''
  const vnext: unknown = isPlainObject(outbound.settings) ? outbound.settings.vnext : undefined
  return Array.isArray(vnext) ? addressOf((vnext[0] as { address?: unknown } | undefined)?.address) : ''
}

function unique(addresses: string[]): string[] {
  return [...new Set(addresses.filter((address) => address !== ''))]
}

/**
 * The entry addresses the kill switch lets out: the relays of the session (or its node without
 * relays) and its video outbound's server; without a session, what the next start would use.
 */
export function collectKillSwitchIps(serversStore: ServersStore, session: SessionSnapshot | null): string[] {
  if (session) {
    const relays = Array.isArray(session.relays) ? session.relays : []
    const entries =
      relays.length > 0
        ? relays.map((relay) => addressOf((relay as { server_ip?: unknown } | null)?.server_ip))
        : [addressOf((session.node as { serverIp?: unknown } | null)?.serverIp)]
    return unique([...entries, outboundAddress(session.youtube)])
  }
  const relays = serversStore.cnRelayServers ?? []
  const relayIps = serversStore.isRelayMode ? relays.map((relay) => addressOf(relay.server_ip)) : []
  const entries = relayIps.some((ip) => ip !== '')
    ? relayIps
    : [addressOf(serversStore.selectedNode?.serverIp) || addressOf(serversStore.recommendedNode?.serverIp)]
  return unique([...entries, addressOf(serversStore.recommendedYoutubeNode?.serverIp)])
}

/** Closes all traffic but the local proxy and the entry addresses of the running session. */
export async function activateKillSwitch(context: KillSwitchContext): Promise<KillSwitchResult> {
  const { serversStore, debugStore, t } = context
  const ips = collectKillSwitchIps(serversStore, useConnectionStore().session)
  const refused = (error: string): KillSwitchResult => {
    noteKillSwitchNotLoaded(error)
    return { ok: false, error }
  }
  if (ips.length === 0) {
    debugStore.warn('Kill Switch 未启用：无法确定要放行的入口 IP')
    return refused(t('errors.ksNoAllowIp'))
  }
  const result = await loadKillSwitch(tunnelPort(), ips)
  if (result.success) {
    debugStore.info(`Kill Switch 已激活，放行: ${ips.join(', ')}`)
    return { ok: true }
  }
  debugStore.warn('Kill Switch 激活失败', result.error)
  const base = t('errors.ksActivateFailed')
  return refused(result.error ? `${base}：${result.error}` : base)
}

/** `activateKillSwitch` when the setting is on; nothing to do otherwise. */
export async function applyKillSwitchSetting(context: KillSwitchContext): Promise<KillSwitchResult> {
  if (!context.settingsStore.settings.killSwitch) return { ok: true }
  return activateKillSwitch(context)
}

/** Lifts the kill switch. */
export async function deactivateKillSwitch(debugStore: DebugStore): Promise<KillSwitchResult> {
  const result = await liftKillSwitch()
  if (result.success) {
    debugStore.info('Kill Switch 已停用')
    return { ok: true }
  }
  debugStore.warn('Kill Switch 停用失败', result.error)
  return { ok: false, error: result.error }
}

// ---- the owner's own steps ----

export function killSwitchContext(): KillSwitchContext {
  const { servers, settings, debug } = stores()
  return { serversStore: servers, settingsStore: settings, debugStore: debug, t: translate }
}

/**
 * Applies the kill-switch setting to the running session. A failure is said by the home page
 * while the connection stays without it; a later load that works ends that.
 */
export function applyKillSwitch(): Promise<KillSwitchResult> {
  return applyKillSwitchSetting(killSwitchContext())
}

export function liftFailedText(error: string | undefined): string {
  const base = translate('errors.ksDeactivateFailed')
  return error ? `${base}：${error}` : base
}

/**
 * Lifts the kill switch. A failure leaves the machine offline, which the pages say while the rules
 * hold (the host's text is logged); the settling does not try it again until the user acts.
 */
export async function liftOrSay(): Promise<KillSwitchResult> {
  const { debug } = stores()
  const lifted = await deactivateKillSwitch(debug)
  if (!lifted.ok) noteFailure('liftKillSwitch')
  return lifted
}
