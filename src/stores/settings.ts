/**
 * The user's preferences (`app_settings` in local storage, written after every change; a saved
 * local port the core cannot use is moved into the range when read), the launch-at-login entry
 * kept in step with them, the theme and interface language, and the user's
 * region: a manual choice, or the country the service's GeoIP lookup reports, which stays fresh
 * for 30 minutes (`trusted_country_v1`) and is never looked up while the connection is up.
 */
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { settingsApi } from '@/api/endpoints'
import { disableAutostart, enableAutostart, isAutostartEnabled } from '@/bridge/plugins'
import { findCountry } from '@/constants/countries'
import { applyLocale, currentLocale, detectSystemLanguage } from '@/i18n'
import { normalizeCountryCode } from '@/utils/country'
import { isPlainObject } from '@/utils/plain-object'
import type { LanShareSettings } from '@/xray/assembly'
import { useConnectionStore } from './connection'
import { useDebugStore } from './debug'

export {
  buildCountrySections,
  countryDisplayName,
  countryFlagClass,
  COUNTRIES,
  findCountry,
  POPULAR_COUNTRIES,
  searchCountries,
} from '@/constants/countries'

export type LanguageMode = 'system' | 'manual'
export type Theme = 'system' | 'light' | 'dark'

export interface XraySettings {
  bypassChinaMainland: boolean
  youtubeOnlyProxy: boolean
  youtubeAdBlock: boolean
}

export interface AppSettings {
  autoConnect: boolean
  autoStart: boolean
  language: string
  languageMode: LanguageMode
  theme: Theme
  localPort: number
  countryCode: string | null
  killSwitch: boolean
  xray: XraySettings
  lanShare: LanShareSettings
}

export const SETTINGS_KEY = 'app_settings'
export const TRUSTED_COUNTRY_KEY = 'trusted_country_v1'
export const REGION_FRESH_MS = 1_800_000
export const GEOIP_TIMEOUT_MS = 5000

export const MIN_LOCAL_PORT = 1024
/**
 * The core also listens on the next two ports (the local HTTP inbound on P+1, the LAN inbounds
 * on P+1 and P+2), so a local port above 65533 could never start.
 */
export const MAX_LOCAL_PORT = 65533

export const DEFAULT_LOCAL_PORT = 10808

/** Whether `port` can be the local port: the range the settings page accepts. */
export function isLocalPortInRange(port: number): boolean {
  return Number.isInteger(port) && port >= MIN_LOCAL_PORT && port <= MAX_LOCAL_PORT
}

/**
 * The local port to use for a stored value. One within the range stays. One above it becomes the
 * top of the range: earlier versions allowed 65534 and 65535, and the nearest port keeps the
 * user's choice of a high one. Anything else becomes the default: no version allowed a port below
 * 1024, so such a value (or one that is no whole number) is damage rather than a choice to keep.
 */
export function localPortInRange(stored: unknown): number {
  if (typeof stored !== 'number' || !Number.isInteger(stored)) return DEFAULT_LOCAL_PORT
  if (isLocalPortInRange(stored)) return stored
  return stored > MAX_LOCAL_PORT ? MAX_LOCAL_PORT : DEFAULT_LOCAL_PORT
}

/** A stored local port that `loadSettings` moved into the range. */
export interface LocalPortMove {
  from: number
  to: number
}

export function createDefaultSettings(language: string): AppSettings {
  return {
    autoConnect: false,
    autoStart: false,
    language,
    languageMode: 'system',
    theme: 'system',
    localPort: DEFAULT_LOCAL_PORT,
    countryCode: null,
    killSwitch: false,
    xray: { bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: false },
    lanShare: { enabled: false, bindAddress: '0.0.0.0', username: 'quorvane', password: '' },
  }
}

/** The defaults, with the language the page started in. */
export const DEFAULT_SETTINGS: Readonly<AppSettings> = Object.freeze(createDefaultSettings(currentLocale()))

/** System mode unless the stored object names a language and does not ask to follow the system. */
export function resolveLanguage(
  stored: { languageMode?: unknown; language?: unknown },
  systemLanguage: string,
): { languageMode: LanguageMode; language: string } {
  if (stored.languageMode === 'system' || !stored.language) return { languageMode: 'system', language: systemLanguage }
  return { languageMode: 'manual', language: stored.language as string }
}

/** The settings from the stored text: defaults overlaid by it, the two groups merged field by field. */
export function mergeStoredSettings(text: string | null, systemLanguage: string): AppSettings {
  const defaults = createDefaultSettings(systemLanguage)
  if (text === null) return defaults
  let stored: unknown
  try {
    stored = JSON.parse(text)
  } catch {
    return defaults
  }
  if (!isPlainObject(stored)) return defaults
  return {
    ...defaults,
    ...(stored as Partial<AppSettings>),
    ...resolveLanguage(stored, systemLanguage),
    xray: { ...defaults.xray, ...(isPlainObject(stored.xray) ? stored.xray : {}) },
    lanShare: { ...defaults.lanShare, ...(isPlainObject(stored.lanShare) ? stored.lanShare : {}) },
  }
}

export interface TrustedCountry {
  code: string | null
  at: number
}

/** `trusted_country_v1`: the normalised code and its time (0 when not a number); null when malformed. */
export function readTrustedCountry(text: string | null): TrustedCountry | null {
  if (text === null) return null
  try {
    const parsed: unknown = JSON.parse(text)
    if (!isPlainObject(parsed)) return null
    const at = Number(parsed.at)
    return { code: normalizeCountryCode(parsed.code), at: Number.isFinite(at) ? at : 0 }
  } catch {
    return null
  }
}

let geoipCache: { code: string; at: number } | null = null

/** Tests: forget the remembered GeoIP answer. */
export function resetGeoIpCache(): void {
  geoipCache = null
}

/** The service's view of the user's country, upper-cased; null when it cannot tell within 5 s. */
export async function detectCountryByGeoIP(force = false): Promise<string | null> {
  if (!force && geoipCache && Date.now() - geoipCache.at < REGION_FRESH_MS) return geoipCache.code
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), GEOIP_TIMEOUT_MS)
  try {
    const answer = await settingsApi.geoip({ signal: controller.signal })
    const code = answer?.data?.country_code
    if (typeof code === 'string' && code !== '') {
      const upper = code.toUpperCase()
      console.log('[GeoIP] Detected country: ', upper)
      geoipCache = { code: upper, at: Date.now() }
      return upper
    }
    console.warn('[GeoIP] Backend detection failed:', 'no country_code')
    return null
  } catch (error) {
    console.warn('[GeoIP] Backend detection failed:', error)
    return null
  } finally {
    clearTimeout(timer)
  }
}

// The browser's language-change listener lives as long as the page.
let languageListenerInstalled = false

export const useSettingsStore = defineStore('settings', () => {
  const settings = ref<AppSettings>(createDefaultSettings(currentLocale()))
  const systemLanguageCode = ref<string>(detectSystemLanguage())
  const detectedCountryCode = ref<string | null>(null)
  const detectedAt = ref(0)
  const isDetecting = ref(false)
  /** The language whose catalog failed to load at the last switch; null once one succeeds. */
  const languageLoadFailed = ref<string | null>(null)
  const prefersDark = ref(false)
  /** The move of the saved local port at loading, for the user to be told; null once the port changes again. */
  const localPortMoved = ref<LocalPortMove | null>(null)

  const effectiveCountryCode = computed(
    () => normalizeCountryCode(settings.value.countryCode) ?? detectedCountryCode.value ?? null,
  )
  const currentCountry = computed(() => findCountry(effectiveCountryCode.value) ?? null)
  const isChinaUser = computed(() => effectiveCountryCode.value === 'CN')
  const resolvedTheme = computed<'light' | 'dark'>(() => {
    const theme = settings.value.theme
    if (theme === 'light' || theme === 'dark') return theme
    return prefersDark.value ? 'dark' : 'light'
  })

  function save(): void {
    try {
      localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings.value))
    } catch (error) {
      console.error('Failed to save settings:', error)
    }
  }

  function applyTheme(): void {
    document.documentElement.classList.toggle('light', resolvedTheme.value === 'light')
  }

  let themeStarted = false
  function startTheme(): void {
    if (themeStarted) {
      applyTheme()
      return
    }
    themeStarted = true
    const media = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null
    prefersDark.value = media?.matches ?? false
    media?.addEventListener('change', (event) => {
      prefersDark.value = event.matches
    })
    applyTheme()
    watch(resolvedTheme, applyTheme)
  }

  function reportLanguageFailure(code: string, error: unknown): void {
    languageLoadFailed.value = code
    useDebugStore().error('语言包加载失败，保留当前语言', { language: code, error: String(error) })
  }

  /**
   * Switches to `choice` once its catalog is here; the setting changes with the texts, never
   * before. False when superseded by a later choice or when the catalog failed to load.
   */
  async function switchLanguage(choice: { languageMode: LanguageMode; language: string }): Promise<boolean> {
    try {
      if (!(await applyLocale(choice.language))) return false
    } catch (error) {
      reportLanguageFailure(choice.language, error)
      return false
    }
    languageLoadFailed.value = null
    settings.value = { ...settings.value, ...choice }
    save()
    return true
  }

  function onSystemLanguageChange(): void {
    systemLanguageCode.value = detectSystemLanguage()
    if (settings.value.languageMode !== 'system' || settings.value.language === systemLanguageCode.value) return
    void switchLanguage({ languageMode: 'system', language: systemLanguageCode.value })
  }

  function moveLocalPortIntoRange(): void {
    const stored: unknown = settings.value.localPort
    const port = localPortInRange(stored)
    if (port === stored) return
    settings.value = { ...settings.value, localPort: port }
    save()
    // A whole number names a port the user can recognise; other values never were one.
    if (typeof stored === 'number' && Number.isInteger(stored)) localPortMoved.value = { from: stored, to: port }
  }

  async function loadSettings(): Promise<void> {
    systemLanguageCode.value = detectSystemLanguage()
    settings.value = mergeStoredSettings(localStorage.getItem(SETTINGS_KEY), systemLanguageCode.value)
    moveLocalPortIntoRange()

    try {
      const enabled = Boolean(await isAutostartEnabled())
      if (enabled !== settings.value.autoStart) {
        settings.value = { ...settings.value, autoStart: enabled }
        save()
      }
    } catch (error) {
      console.error('Failed to check autostart status:', error)
    }

    settings.value.countryCode = normalizeCountryCode(settings.value.countryCode)

    const trusted = readTrustedCountry(localStorage.getItem(TRUSTED_COUNTRY_KEY))
    detectedCountryCode.value = trusted?.code ?? null
    detectedAt.value = trusted?.at ?? 0

    startTheme()
    const language = settings.value.language
    if (language) await applyLocale(language).catch((error: unknown) => reportLanguageFailure(language, error))

    if (!languageListenerInstalled) {
      languageListenerInstalled = true
      window.addEventListener('languagechange', onSystemLanguageChange)
    }
  }

  /** Applies a partial change; an `xray` or `lanShare` in it replaces the whole group. */
  async function updateSettings(patch: Partial<AppSettings>): Promise<void> {
    if (patch.autoStart !== undefined && patch.autoStart !== settings.value.autoStart) {
      try {
        if (patch.autoStart) await enableAutostart()
        else await disableAutostart()
      } catch (error) {
        console.error('Failed to update autostart:', error)
      }
    }
    if (patch.localPort !== undefined && patch.localPort !== localPortMoved.value?.to) localPortMoved.value = null
    settings.value = { ...settings.value, ...patch }
    save()
  }

  /**
   * A language code chosen by the user, or null to follow the system. The choice takes effect
   * once its catalog has loaded; true when it did.
   */
  function setLanguage(code: string | null): Promise<boolean> {
    systemLanguageCode.value = detectSystemLanguage()
    return switchLanguage(
      resolveLanguage(code ? { languageMode: 'manual', language: code } : { languageMode: 'system' }, systemLanguageCode.value),
    )
  }

  function setCountryCode(code: string | null): void {
    settings.value = { ...settings.value, countryCode: normalizeCountryCode(code) }
    save()
  }

  // One lookup at a time: the start-up's and the settings page's join the one under way.
  let detecting: Promise<string | null> | null = null

  // Behind the tunnel the lookup would report the node's country.
  function tunnelUp(): boolean {
    const connection = useConnectionStore()
    return connection.isConnected || connection.isConnecting
  }

  function detectRegion(force: boolean): Promise<string | null> {
    if (tunnelUp()) return Promise.resolve(detectedCountryCode.value)
    const age = Date.now() - detectedAt.value
    if (!force && detectedCountryCode.value && age >= 0 && age < REGION_FRESH_MS) {
      return Promise.resolve(detectedCountryCode.value)
    }
    detecting ??= lookUpRegion(force).finally(() => {
      detecting = null
    })
    return detecting
  }

  async function lookUpRegion(force: boolean): Promise<string | null> {
    const connection = useConnectionStore()
    isDetecting.value = true
    const version = connection.sessionVersion
    try {
      const code = normalizeCountryCode(await detectCountryByGeoIP(force))
      if (code && !tunnelUp() && connection.sessionVersion === version) {
        detectedCountryCode.value = code
        detectedAt.value = Date.now()
        try {
          localStorage.setItem(TRUSTED_COUNTRY_KEY, JSON.stringify({ code, at: detectedAt.value }))
        } catch (error) {
          console.error('Failed to save detected region:', error)
        }
      }
      return detectedCountryCode.value
    } finally {
      isDetecting.value = false
    }
  }

  /** The manual region, else the detected one (looked up when stale). */
  async function initCountrySettings(): Promise<string | null> {
    const manual = normalizeCountryCode(settings.value.countryCode)
    if (manual) return manual
    return detectRegion(false)
  }

  const redetectCountry = (): Promise<string | null> => detectRegion(true)

  return {
    settings,
    systemLanguageCode,
    languageLoadFailed,
    detectedCountryCode,
    isDetecting,
    effectiveCountryCode,
    currentCountry,
    isChinaUser,
    resolvedTheme,
    localPortMoved,
    loadSettings,
    updateSettings,
    setLanguage,
    setCountryCode,
    initCountrySettings,
    redetectCountry,
    applyTheme,
  }
})
