/**
 * What the shell's start-up, the sidebar and the logout need from feature stores that are built
 * on top of this core layer (settings, node catalogue, announcements). Each feature registers
 * its part from `main.ts`; until a feature is registered the steps that need it are skipped, so
 * the core layer runs and is tested on its own.
 */

/** The settings store (language, manual region, region detection). */
export interface SettingsFeature {
  loadSettings(): void | Promise<void>
  /** Detects the user's region; the code found, or null. */
  initCountrySettings(): Promise<string | null>
  /** The manual region; empty when none is set. */
  countryCode(): string
  language(): string
}

export interface ClientConfigResult {
  nodeCount: number
  relayCount: number
}

/** The node catalogue (servers store and the client configuration). */
export interface ServersFeature {
  loadFromStorage(): void
  nodeCount(): number
  setLoading(loading: boolean): void
  isRelayMode(): boolean
  /** Fetches the client configuration; null when it returned no data. */
  fetchClientConfig(unknownCountryLabel: string): Promise<ClientConfigResult | null>
  testAllNodeLatencies(): Promise<void>
  /** Drops nodes, selection and configuration and their stored keys (at logout). */
  clearState(): void
}

/** The announcement store. */
export interface AnnouncementsFeature {
  fetchAnnouncements(language: string): Promise<void>
  /** Read reactively by the sidebar's unread dot. */
  unreadCount(): number
  /** Takes the announcement a heartbeat answer carries. */
  updateFromHeartbeat?(announcement: unknown): void
}

export interface Features {
  settings?: SettingsFeature
  /** Loaded lazily, as its module is not needed before the first sign-in. */
  servers?: () => Promise<ServersFeature>
  announcements?: AnnouncementsFeature
}

const registered: Features = {}

export function registerFeatures(features: Features): void {
  Object.assign(registered, features)
}

export function features(): Readonly<Features> {
  return registered
}

/** Tests: forget every registration. */
export function resetFeatures(): void {
  for (const key of Object.keys(registered) as (keyof Features)[]) delete registered[key]
}
