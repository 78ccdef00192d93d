/** The device fields sent with sign-in, sign-up and web-login verification. */
import { getHostname, getMachineId } from '@/bridge/native-commands'
import { apiSession } from './session'

export interface DeviceInfo {
  device_id?: string
  device_type: string
  device_name: string
}

let cachedMachineId: string | null = null
let cachedHostname: Promise<string> | null = null

function deviceType(): string {
  const platform = navigator.platform ?? ''
  if (platform.includes('Win')) return 'windows'
  if (platform.includes('Mac')) return 'macos'
  if (platform.includes('Linux')) return 'linux'
  return 'unknown'
}

export async function getDeviceInfo(): Promise<DeviceInfo> {
  // The machine id is asked until the host gives one; the host name's first answer is kept.
  cachedMachineId ??= await getMachineId()
  cachedHostname ??= getHostname()
  const hostname = await cachedHostname
  const deviceId = cachedMachineId ?? (await apiSession().savedDeviceId())
  const info = { device_type: deviceType(), device_name: hostname || 'Desktop' }
  return deviceId ? { device_id: deviceId, ...info } : info
}

/** Tests: forget the cached machine id and host name. */
export function resetDeviceInfoCache(): void {
  cachedMachineId = null
  cachedHostname = null
}
