/**
 * What the traffic page shows, computed from the service's traffic answer. Every field of that
 * answer may be missing or of the wrong kind; amounts that are not usable show as "-".
 */
import { isPlainObject } from '@/utils/plain-object'

/** The `data` of `/client/traffic`, as far as the page reads it. */
export interface TrafficData {
  level_name?: unknown
  plan_name?: unknown
  expires_at?: unknown
  traffic_reset_at?: unknown
  membership_traffic?: unknown
  today?: unknown
  yesterday?: unknown
  last_7_days?: unknown
  last_30_days?: unknown
  daily_trend?: unknown
  by_node?: unknown
  by_device?: unknown
  [key: string]: unknown
}

type Record_ = Record<string, unknown>

const field = (record: unknown, key: string): unknown => (isPlainObject(record) ? record[key] : undefined)

/** A finite number, else null. */
function finite(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null
}

/** An amount: a finite number not below 0, else null. */
function amount(value: unknown): number | null {
  const number = finite(value)
  return number !== null && number >= 0 ? number : null
}

/** The plain-object entries of a list; anything else gives none. */
export function recordsOf(list: unknown): Record_[] {
  return Array.isArray(list) ? list.filter(isPlainObject) : []
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '')

/** A gigabyte amount: "-" when unusable, MB with two decimals below 0.01 GB, MB below 1 GB, else GB. */
export function formatGb(value: unknown): string {
  const gb = amount(value)
  if (gb === null) return '-'
  if (gb < 0.01) return `${(gb * 1024).toFixed(2)} MB`
  if (gb < 1) return `${(gb * 1024).toFixed(0)} MB`
  return `${gb.toFixed(2)} GB`
}

export type UsageTone = 'danger' | 'warning' | 'success' | 'info'

export interface UsageView {
  /** `usage_percent` with one decimal and "%"; null when the answer gives no percentage. */
  percentText: string | null
  usedText: string
  /** The formatted limit; null for a plan without a limit. */
  limitText: string | null
  /** The bar's width in percent, 0 to 100. */
  barWidth: number
  barTone: UsageTone
  /** The three marks under the bar. */
  marks: [string, string, string]
}

export function usageView(membershipTraffic: unknown): UsageView {
  const percent = finite(field(membershipTraffic, 'usage_percent'))
  const limitValue = amount(field(membershipTraffic, 'limit_gb'))
  const limit = limitValue !== null && limitValue > 0 ? limitValue : null
  let barTone: UsageTone = 'info'
  if (percent !== null) barTone = percent >= 90 ? 'danger' : percent >= 70 ? 'warning' : 'success'
  return {
    percentText: percent === null ? null : `${percent.toFixed(1)}%`,
    usedText: formatGb(field(membershipTraffic, 'used_gb')),
    limitText: limit === null ? null : formatGb(limit),
    barWidth: percent === null ? 0 : Math.min(100, Math.max(0, percent)),
    barTone,
    marks: limit === null ? ['0 GB', '50 GB', '100 GB'] : ['0 GB', `${Math.round(limit / 2)} GB`, `${Math.round(limit)} GB`],
  }
}

/** The level badge's text: `level_name`, else "Premium". */
export function levelName(data: TrafficData): string {
  const name = text(data.level_name).trim()
  return name || 'Premium'
}

/** `plan_name`, else null (the page then shows the basic-member text). */
export function planName(data: TrafficData): string | null {
  const name = text(data.plan_name).trim()
  return name || null
}

export interface PeriodCard {
  key: 'today' | 'yesterday' | 'last_7_days' | 'last_30_days'
  labelKey: string
  icon: string
  total: string
  upload: string
  download: string
}

const PERIODS: readonly Pick<PeriodCard, 'key' | 'labelKey' | 'icon'>[] = [
  { key: 'today', labelKey: 'traffic.today', icon: 'today' },
  { key: 'yesterday', labelKey: 'traffic.yesterday', icon: 'history' },
  { key: 'last_7_days', labelKey: 'traffic.last7days', icon: 'date_range' },
  { key: 'last_30_days', labelKey: 'traffic.last30days', icon: 'calendar_month' },
]

export function periodCards(data: TrafficData): PeriodCard[] {
  return PERIODS.map((period) => {
    const figures = data[period.key]
    return {
      ...period,
      total: formatGb(field(figures, 'total_gb')),
      upload: formatGb(field(figures, 'uplink_gb')),
      download: formatGb(field(figures, 'downlink_gb')),
    }
  })
}

export const TOP_NODE_COUNT = 5

export interface TopNodeRow {
  rank: number
  name: string
  /** Lower-case country code for the flag; null shows a globe. */
  countryCode: string | null
  total: string
  /** The bar's width in percent of the first entry's bytes. */
  share: number
}

/** The first five entries of `by_node`, in the order received (the service sends the largest first). */
export function topNodes(byNode: unknown): TopNodeRow[] {
  const entries = recordsOf(byNode).slice(0, TOP_NODE_COUNT)
  const leader = amount(entries[0]?.total_bytes) ?? 0
  return entries.map((entry, index) => {
    const code = text(entry.country_code).trim().toLowerCase()
    const bytes = amount(entry.total_bytes) ?? 0
    return {
      rank: index + 1,
      name: text(entry.node_name) || String(entry.node_id ?? ''),
      countryCode: code || null,
      total: formatGb(entry.total_gb),
      share: leader > 0 ? Math.min(100, (bytes / leader) * 100) : 0,
    }
  })
}

const DEVICE_ICONS: Record<string, string> = {
  ios: 'smartphone',
  android: 'smartphone',
  windows: 'laptop_windows',
  macos: 'laptop_mac',
  linux: 'computer',
}

export function deviceIcon(deviceType: unknown): string {
  const type = text(deviceType).toLowerCase()
  return Object.hasOwn(DEVICE_ICONS, type) ? DEVICE_ICONS[type]! : 'devices'
}

export interface DeviceRow {
  key: string
  icon: string
  name: string
  total: string
  upload: string
  download: string
}

export function deviceRows(byDevice: unknown): DeviceRow[] {
  return recordsOf(byDevice).map((device, index) => ({
    key: `${index}:${String(device.device_id ?? '')}`,
    icon: deviceIcon(device.device_type),
    name: text(device.device_name) || String(device.device_id ?? ''),
    total: formatGb(device.total_gb),
    upload: formatGb(device.uplink_gb),
    download: formatGb(device.downlink_gb),
  }))
}
