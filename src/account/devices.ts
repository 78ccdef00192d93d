/** Device records as the service sends them to the account pages. */

/** A row of the device-limit dialog (the `details.devices` of `DEVICE_LIMIT_EXCEEDED`). */
export interface LimitDevice {
  id: number | string
  device_name?: string
  device_type?: string
  last_login_at?: string | null
  is_online?: boolean
  last_ip?: string | null
}

/** A device of GET /client/devices. */
export interface DeviceRecord {
  id: number | string
  device_name?: string
  device_type?: string
  is_current?: boolean
  is_online?: boolean
  os_name?: string | null
  os_version?: string | null
  last_active_at?: string | null
  last_login_at?: string | null
  last_location?: string | null
}

export interface DeviceSummary {
  active: number
  max_devices: number
  can_add_more: boolean
}

export interface DeviceList {
  devices?: DeviceRecord[]
  summary?: DeviceSummary
}

export interface DeviceLimit {
  devices: LimitDevice[]
  maxDevices: number
}

/** The dialog's rows and limit from the refusal's `details`: no list is an empty one, no limit is 1. */
export function deviceLimitOf(details: unknown): DeviceLimit {
  const record = (details ?? {}) as { devices?: unknown; max_devices?: unknown }
  const devices = Array.isArray(record.devices) ? (record.devices as LimitDevice[]) : []
  const max = Number(record.max_devices)
  return { devices, maxDevices: Number.isFinite(max) && max > 0 ? max : 1 }
}

/** Share of the quota in use, in percent (not rounded). */
export function quotaShare(summary: DeviceSummary): number {
  return summary.max_devices > 0 ? (summary.active / summary.max_devices) * 100 : 100
}
