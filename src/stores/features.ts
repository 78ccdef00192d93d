/**
 * What the stores reach without importing it: the stores that are loaded after start-up, so that
 * they stay out of its bundle (the node catalogue, needed after the first sign-in, and the
 * announcements), and the session owner, which sits above the stores. `main.ts` registers how to
 * load each; the shell's start-up, the sidebar and the logout reach them only through this, and
 * skip the steps that need one until it is registered.
 */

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

/** The session owner, as far as the start-up and the logout need it. */
export interface TunnelFeature {
  /** Takes up what an earlier front end left running; true when a connection was restored. */
  restoreOnStart(): Promise<boolean>
  /** Brings the tunnel down: system proxy, core, kill switch. */
  tearDown(): Promise<void>
}

export interface Features {
  /** Loaded lazily, as its module is not needed before the first sign-in. */
  servers?: () => Promise<ServersFeature>
  announcements?: AnnouncementsFeature
  tunnel?: () => Promise<TunnelFeature>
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
