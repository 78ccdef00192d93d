/**
 * What the settings page shows, as plain functions: the language picker's entries, the account
 * card's name, initial and membership, the platform icon, and the checks of the fields a user
 * types into (local port, LAN bind address, user name and password).
 */
import type { MembershipInfo } from '@/stores/servers'
import type { UserProfile } from '@/api/session'
import type { Membership } from '@/stores/user'
import { isLocalPortInRange, type XraySettings } from '@/stores/settings'

export interface LanguageEntry {
  code: string
  /** flag-icons code (`fi fi-<flag>`). */
  flag: string
}

/** The picker's languages in their order, each with the flag shown beside it. */
export const LANGUAGE_PICKER: readonly LanguageEntry[] = (
  [
    ['zh-CN', 'cn'], ['en', 'us'], ['zh-TW', 'tw'], ['ja', 'jp'], ['ko', 'kr'], ['de', 'de'], ['fr', 'fr'],
    ['nl', 'nl'], ['sv', 'se'], ['es', 'es'], ['pt', 'pt'], ['it', 'it'], ['vi', 'vn'], ['th', 'th'],
    ['id', 'id'], ['ms', 'my'], ['fil', 'ph'], ['pl', 'pl'], ['cs', 'cz'], ['hu', 'hu'], ['ro', 'ro'],
    ['el', 'gr'], ['sk', 'sk'], ['bg', 'bg'], ['ar', 'sa'], ['he', 'il'], ['hi', 'in'], ['pa', 'in'],
    ['jv', 'id'],
  ] as const
).map(([code, flag]) => ({ code, flag }))

const ENGLISH = LANGUAGE_PICKER.find((entry) => entry.code === 'en')!

/** The picker entry of the interface language; English for a code the picker does not list. */
export function currentLanguageEntry(language: string | null | undefined): LanguageEntry {
  return LANGUAGE_PICKER.find((entry) => entry.code === language) ?? ENGLISH
}

/**
 * The list under the language button: the languages the service offers (every one when it
 * offers none the picker knows, or gave no list), the current one first, the rest in picker order.
 */
export function languageChoices(offered: unknown, current: string | null | undefined): LanguageEntry[] {
  const codes = Array.isArray(offered) ? new Set(offered.filter((code): code is string => typeof code === 'string')) : null
  const limited = codes ? LANGUAGE_PICKER.filter((entry) => codes.has(entry.code)) : []
  const list = limited.length > 0 ? limited : [...LANGUAGE_PICKER]
  const index = list.findIndex((entry) => entry.code === current)
  return index > 0 ? [list[index]!, ...list.slice(0, index), ...list.slice(index + 1)] : list
}

// ---- account card ----

function trimmed(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

/** Nickname, else user name, else e-mail; null when the profile names nobody. */
export function profileName(profile: UserProfile | null | undefined): string | null {
  return trimmed(profile?.nickname) || trimmed(profile?.username) || trimmed(profile?.email) || null
}

/** The letter shown in place of a missing avatar picture. */
export function avatarInitial(profile: UserProfile | null | undefined): string {
  const name = trimmed(profile?.nickname) || trimmed(profile?.username) || trimmed(profile?.email)
  const first = [...name][0]
  return first ? first.toUpperCase() : '?'
}

export function avatarUrl(profile: UserProfile | null | undefined): string | null {
  return trimmed(profile?.avatar_url) || null
}

/**
 * The membership the card shows: the configuration's record, else the account's own while it is
 * active (its end date read as `expires_at`); null without one.
 */
export function shownMembership(
  fromConfig: MembershipInfo | null | undefined,
  fromAccount: Membership | null | undefined,
): MembershipInfo | null {
  if (fromConfig) return fromConfig
  const record = fromAccount?.membership
  if (record?.is_active) return { ...record, expires_at: record.end_date ?? null }
  return null
}

export type ExpiryTone = 'danger' | 'warning' | 'normal'

/** The catalog key and value of the expiry line for `days` left (see `membershipDaysLeft`); null without a date. */
export function expiryLine(days: number | null): { key: string; values?: { n: number }; tone: ExpiryTone } | null {
  if (days === null) return null
  if (days < 0) return { key: 'settings.expired', tone: 'danger' }
  if (days === 0) return { key: 'settings.expiresToday', tone: 'warning' }
  return { key: 'settings.expiresInDays', values: { n: days }, tone: 'normal' }
}

/** The Material Symbols icon for the host's platform text ("darwin" holds "win", so macOS is tested first). */
export function platformIcon(platform: string): string {
  const text = platform.toLowerCase()
  if (text.includes('mac') || text.includes('darwin')) return 'laptop_mac'
  if (text.includes('win')) return 'desktop_windows'
  if (text.includes('linux')) return 'computer'
  return 'devices'
}

/** Kill Switch also blocks the direct traffic of a split routing mode. */
export function splitRoutingActive(xray: XraySettings, isChinaUser: boolean): boolean {
  return xray.youtubeOnlyProxy || (isChinaUser && xray.bypassChinaMainland)
}

// ---- fields ----

/** The port a field holds: decimal digits only, within the range; null otherwise. */
export function parseLocalPort(text: string): number | null {
  const value = text.trim()
  if (!/^\d{1,5}$/.test(value)) return null
  const port = Number(value)
  return isLocalPortInRange(port) ? port : null
}

/** Longest accepted LAN user name or password. */
export const LAN_CREDENTIAL_MAX = 64
/** Longest textual IPv6 address. */
export const LAN_BIND_MAX = 45

function isIpv4(text: string): boolean {
  const parts = text.split('.')
  return parts.length === 4 && parts.every((part) => /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$/.test(part))
}

function isIpv6(text: string): boolean {
  if (!text.includes(':') || text.length > LAN_BIND_MAX || !/^[0-9a-fA-F:.]+$/.test(text)) return false
  try {
    return new URL(`http://[${text}]/`).hostname !== ''
  } catch {
    return false
  }
}

export type LanField = 'bindAddress' | 'username' | 'password'

/**
 * Whether a LAN field's value can be committed: the bind address an IP address (or empty, which
 * listens on every address), the user name not blank (the configuration trims it and drops both
 * LAN inbounds for an empty one), neither credential too long. A blank password passes: the
 * commit draws a new one in its place.
 */
export function lanFieldValid(field: LanField, value: string): boolean {
  const text = value.trim()
  if (field === 'bindAddress') return text === '' || isIpv4(text) || isIpv6(text)
  if (field === 'password') return value.length <= LAN_CREDENTIAL_MAX
  return text !== '' && value.length <= LAN_CREDENTIAL_MAX
}
