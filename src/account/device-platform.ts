/** A device's platform word (as the service records it) as a label and an icon of the icon font. */
interface Platform {
  label: string
  icon: string
}

const PLATFORMS: Record<string, Platform> = {
  ios: { label: 'iOS', icon: 'phone_iphone' },
  android: { label: 'Android', icon: 'smartphone' },
  windows: { label: 'Windows', icon: 'desktop_windows' },
  macos: { label: 'macOS', icon: 'laptop_mac' },
  mac: { label: 'macOS', icon: 'laptop_mac' },
  linux: { label: 'Linux', icon: 'computer' },
  web: { label: 'Web', icon: 'language' },
  tvos: { label: 'Apple TV', icon: 'tv' },
  appletv: { label: 'Apple TV', icon: 'tv' },
  androidtv: { label: 'Android TV', icon: 'tv' },
}

const UNKNOWN_ICON = 'devices_other'

function platformOf(type: unknown): Platform | undefined {
  if (typeof type !== 'string') return undefined
  const key = type.trim().toLowerCase()
  return Object.hasOwn(PLATFORMS, key) ? PLATFORMS[key] : undefined
}

/** The platform's label, or null for a type the table does not know. */
export function devicePlatformLabel(type: unknown): string | null {
  return platformOf(type)?.label ?? null
}

export function devicePlatformIcon(type: unknown): string {
  return platformOf(type)?.icon ?? UNKNOWN_ICON
}
