import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '@/api/api-client'
import { setTransport } from '@/bridge/transport'
import { applyLocale } from '@/i18n'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { FakeService, jwt, ok, type ServiceAnswer } from '@/test-support/fake-service'
import { useConnectionStore } from '../connection'
import { useDebugStore } from '../debug'
import {
  buildCountrySections,
  countryDisplayName,
  createDefaultSettings,
  mergeStoredSettings,
  resetGeoIpCache,
  searchCountries,
  SETTINGS_KEY,
  TRUSTED_COUNTRY_KEY,
  useSettingsStore,
} from '../settings'

// The real switcher, wrapped so a test can make one catalog fetch fail.
vi.mock('@/i18n', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/i18n')>()
  return { ...real, applyLocale: vi.fn(real.applyLocale) }
})

const MINUTE = 60_000
let host: FakeHost
let service: FakeService

function geoip(answer: ServiceAnswer): void {
  service.on('GET /client/geoip', answer)
}

const geoipRequests = () => service.requests.filter((r) => r.path === '/client/geoip').length

function trusted(code: string, minutesAgo: number): void {
  localStorage.setItem(TRUSTED_COUNTRY_KEY, JSON.stringify({ code, at: Date.now() - minutesAgo * MINUTE }))
}

/** A matchMedia stand-in whose dark-scheme answer a test can flip. */
function darkScheme(initial: boolean) {
  const listeners = new Set<(event: { matches: boolean }) => void>()
  const media = {
    matches: initial,
    addEventListener: (_: string, fn: (event: { matches: boolean }) => void) => listeners.add(fn),
  }
  vi.stubGlobal('matchMedia', () => media)
  return {
    flip(matches: boolean) {
      media.matches = matches
      for (const fn of listeners) fn({ matches })
    },
  }
}

beforeEach(() => {
  localStorage.clear()
  document.documentElement.className = ''
  setActivePinia(createPinia())
  wireApiSession()
  host = new FakeHost()
  new FakeStoreFiles().install(host)
  host.answer('get_api_base_url', 'https://svc.example/api/v1')
  host.answer('plugin:autostart|is_enabled', false)
  host.answer('plugin:autostart|enable', null)
  host.answer('plugin:autostart|disable', null)
  setTransport(host)
  service = new FakeService()
  service.install()
  api.clearCachedBaseUrl()
  resetGeoIpCache()
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['de-AT', 'en'])
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  setTransport(null)
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('stored settings', () => {
  it('starts from every default, following the system language, when nothing is stored', async () => {
    const store = useSettingsStore()
    await store.loadSettings()
    expect(store.settings).toEqual({
      autoConnect: false,
      autoStart: false,
      language: 'de',
      languageMode: 'system',
      theme: 'system',
      localPort: 10808,
      countryCode: null,
      killSwitch: false,
      xray: { bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: false },
      lanShare: { enabled: false, bindAddress: '0.0.0.0', username: 'quorvane', password: '' },
    })
    expect(document.documentElement.lang).toBe('de')
  })

  const defaults = createDefaultSettings('de')
  it.each([
    { name: 'a missing lanShare group gets the default group', stored: { localPort: 2000 }, expected: { localPort: 2000, lanShare: defaults.lanShare } },
    {
      name: 'an xray group with only youtubeAdBlock keeps the other two defaults',
      stored: { xray: { youtubeAdBlock: true } },
      expected: { xray: { bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: true } },
    },
    { name: 'manual mode without a language follows the system', stored: { languageMode: 'manual' }, expected: { languageMode: 'system', language: 'de' } },
    { name: 'a stored language without mode is a manual choice', stored: { language: 'ja' }, expected: { languageMode: 'manual', language: 'ja' } },
    { name: 'system mode ignores a stored language', stored: { languageMode: 'system', language: 'ja' }, expected: { languageMode: 'system', language: 'de' } },
  ])('$name', ({ stored, expected }) => {
    expect(mergeStoredSettings(JSON.stringify(stored), 'de')).toEqual({ ...defaults, ...expected })
  })

  it.each(['{not json', '42', 'null', '[1,2]'])('stored text %s gives the defaults', (text) => {
    expect(mergeStoredSettings(text, 'de')).toEqual(defaults)
  })

  it('applies a stored manual language, normalises the region and takes the autostart answer', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ language: 'ja', languageMode: 'manual', countryCode: ' jp ', autoStart: false }))
    host.answer('plugin:autostart|is_enabled', true)
    const store = useSettingsStore()
    await store.loadSettings()
    expect([store.settings.language, store.settings.countryCode, store.settings.autoStart]).toEqual(['ja', 'JP', true])
    expect(document.documentElement.lang).toBe('ja')
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).autoStart).toBe(true)
  })

  // Earlier versions saved ports up to 65535; the core also needs the two ports above the local one.
  it.each([
    { stored: 65535, port: 65533, moved: { from: 65535, to: 65533 } },
    { stored: 65534, port: 65533, moved: { from: 65534, to: 65533 } },
    { stored: 80, port: 10808, moved: { from: 80, to: 10808 } },
    { stored: 1023, port: 10808, moved: { from: 1023, to: 10808 } },
    { stored: 0, port: 10808, moved: { from: 0, to: 10808 } },
    { stored: 1024, port: 1024, moved: null },
    { stored: 65533, port: 65533, moved: null },
    { stored: '20000', port: 10808, moved: null },
    { stored: 20000.5, port: 10808, moved: null },
    { stored: null, port: 10808, moved: null },
  ])('a stored local port $stored is read as $port, noted as moved: $moved', async ({ stored, port, moved }) => {
    const text = JSON.stringify({ localPort: stored, killSwitch: true })
    localStorage.setItem(SETTINGS_KEY, text)
    const store = useSettingsStore()
    await store.loadSettings()
    expect(store.settings.localPort).toBe(port)
    expect(store.localPortMoved).toEqual(moved)
    if (port === stored) expect(localStorage.getItem(SETTINGS_KEY)).toBe(text)
    else expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toMatchObject({ localPort: port, killSwitch: true })
  })

  it('forgets the moved port once the port changes again', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ localPort: 65535 }))
    const store = useSettingsStore()
    await store.loadSettings()
    await store.updateSettings({ killSwitch: true })
    expect(store.localPortMoved).toEqual({ from: 65535, to: 65533 })
    await store.updateSettings({ localPort: 20000 })
    expect(store.localPortMoved).toBeNull()
  })

  it('keeps the stored autostart value when the plug-in cannot be asked', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ autoStart: true }))
    host.reject('plugin:autostart|is_enabled', 'launch agent unreadable')
    const store = useSettingsStore()
    await store.loadSettings()
    expect(store.settings.autoStart).toBe(true)
    expect(console.error).toHaveBeenCalledWith('Failed to check autostart status:', 'launch agent unreadable')
  })

  it('switches the launch agent before saving a change of autoStart, and saves even when that fails', async () => {
    const store = useSettingsStore()
    await store.loadSettings()
    await store.updateSettings({ autoStart: true, killSwitch: true })
    expect(host.commands('plugin:autostart|enable')).toHaveLength(1)
    host.reject('plugin:autostart|disable', 'denied')
    await store.updateSettings({ autoStart: false })
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toMatchObject({ autoStart: false, killSwitch: true })
    expect(console.error).toHaveBeenCalledWith('Failed to update autostart:', 'denied')
  })

  it('setLanguage stores a manual choice and null goes back to the system language', async () => {
    const store = useSettingsStore()
    await store.loadSettings()
    expect(await store.setLanguage('fr')).toBe(true)
    expect([store.settings.languageMode, store.settings.language, document.documentElement.lang]).toEqual(['manual', 'fr', 'fr'])
    expect(await store.setLanguage(null)).toBe(true)
    expect([store.settings.languageMode, store.settings.language, document.documentElement.lang]).toEqual(['system', 'de', 'de'])
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).languageMode).toBe('system')
  })

  it('a language changes only once its catalog is here, and a quick series ends on the last choice', async () => {
    const store = useSettingsStore()
    await store.loadSettings()
    // Catalogs no earlier test in this file loaded.
    const choices = [store.setLanguage('ko'), store.setLanguage('th'), store.setLanguage('he')]
    expect([store.settings.language, document.documentElement.lang]).toEqual(['de', 'de'])
    expect(await Promise.all(choices)).toEqual([false, false, true])
    expect([store.settings.language, document.documentElement.lang, document.documentElement.dir]).toEqual(['he', 'he', 'rtl'])
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).language).toBe('he')
  })

  it('a catalog that fails to load keeps the previous language and says so', async () => {
    const store = useSettingsStore()
    await store.loadSettings()
    await store.setLanguage('fr')
    vi.mocked(applyLocale).mockRejectedValueOnce(new Error('chunk missing'))
    expect(await store.setLanguage('ja')).toBe(false)
    expect([store.settings.language, document.documentElement.lang, store.languageLoadFailed]).toEqual(['fr', 'fr', 'ja'])
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).language).toBe('fr')
    expect(useDebugStore().logs[0]).toMatchObject({ level: 'error', message: '语言包加载失败，保留当前语言' })
    expect(useDebugStore().logs[0]!.data).toContain('chunk missing')

    expect(await store.setLanguage('ja')).toBe(true)
    expect([store.settings.language, document.documentElement.lang, store.languageLoadFailed]).toEqual(['ja', 'ja', null])
  })

  it.each([
    { input: ' us ', stored: 'US' },
    { input: 'zz', stored: null },
    { input: 'USA', stored: null },
  ])('setCountryCode($input) stores $stored', async ({ input, stored }) => {
    const store = useSettingsStore()
    store.setCountryCode(input)
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).countryCode).toBe(stored)
  })
})

describe('theme', () => {
  it('follows the operating system in system mode and a fixed choice otherwise', async () => {
    const scheme = darkScheme(false)
    const store = useSettingsStore()
    await store.loadSettings()
    const root = document.documentElement.classList
    expect(root.contains('light')).toBe(true)
    scheme.flip(true)
    await Promise.resolve()
    expect(root.contains('light')).toBe(false)
    await store.updateSettings({ theme: 'light' })
    await Promise.resolve()
    expect(root.contains('light')).toBe(true)
  })
})

describe('region', () => {
  it.each([
    { name: 'fresh (10 minutes)', minutesAgo: 10, requests: 0, code: 'JP' },
    { name: 'stale (31 minutes)', minutesAgo: 31, requests: 1, code: 'US' },
    { name: 'dated in the future', minutesAgo: -5, requests: 1, code: 'US' },
  ])('a detected region that is $name', async ({ minutesAgo, requests, code }) => {
    trusted('JP', minutesAgo)
    geoip(ok({ country_code: 'us' }))
    const store = useSettingsStore()
    await store.loadSettings()
    expect(await store.initCountrySettings()).toBe(code)
    expect(geoipRequests()).toBe(requests)
    expect(store.effectiveCountryCode).toBe(code)
    if (requests > 0) {
      const saved = JSON.parse(localStorage.getItem(TRUSTED_COUNTRY_KEY)!)
      expect(saved.code).toBe('US')
      expect(Math.abs(saved.at - Date.now())).toBeLessThan(MINUTE)
    }
  })

  it('answers the manual region without asking the service', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ countryCode: 'de' }))
    const store = useSettingsStore()
    await store.loadSettings()
    expect(await store.initCountrySettings()).toBe('DE')
    expect(geoipRequests()).toBe(0)
  })

  it('never looks the region up while connected, not even when forced', async () => {
    trusted('JP', 120)
    geoip(ok({ country_code: 'US' }))
    const store = useSettingsStore()
    await store.loadSettings()
    useConnectionStore().setConnected(3)
    expect(await store.redetectCountry()).toBe('JP')
    expect(geoipRequests()).toBe(0)
  })

  it('runs one lookup at a time: a second request joins the one under way', async () => {
    let release!: () => void
    geoip({ ...ok({ country_code: 'US' }), after: new Promise<void>((resolve) => (release = resolve)) })
    const store = useSettingsStore()
    await store.loadSettings()
    const atStart = store.initCountrySettings()
    await vi.waitFor(() => expect(geoipRequests()).toBe(1))
    const fromPage = store.redetectCountry()
    await Promise.resolve()
    expect(store.isDetecting).toBe(true)
    release()
    expect(await Promise.all([atStart, fromPage])).toEqual(['US', 'US'])
    expect(geoipRequests()).toBe(1)
    expect(store.isDetecting).toBe(false)
  })

  it('drops a lookup when a session operation ran meanwhile', async () => {
    let release!: () => void
    geoip({ ...ok({ country_code: 'US' }), after: new Promise<void>((resolve) => (release = resolve)) })
    const store = useSettingsStore()
    await store.loadSettings()
    const detection = store.redetectCountry()
    await vi.waitFor(() => expect(geoipRequests()).toBe(1))
    expect(store.isDetecting).toBe(true)
    useConnectionStore().invalidateOperations()
    release()
    expect(await detection).toBeNull()
    expect([store.detectedCountryCode, store.isDetecting, localStorage.getItem(TRUSTED_COUNTRY_KEY)]).toEqual([null, false, null])
  })

  it.each([
    { name: 'a placeholder code', answer: ok({ country_code: 'XX' }) },
    { name: 'no code', answer: ok({}) },
    { name: 'a failure', answer: { status: 500, body: { success: false, error: { code: 'INTERNAL_ERROR' } } } },
  ])('keeps the previous region after $name', async ({ answer }) => {
    trusted('JP', 45)
    geoip(answer)
    const store = useSettingsStore()
    await store.loadSettings()
    expect(await store.initCountrySettings()).toBe('JP')
    expect(geoipRequests()).toBeGreaterThan(0)
  })

  it.each(['{"code":"JP"', '"JP"', '{"code":"xx","at":1}'])('trusted_country_v1 %s gives no detected region', async (text) => {
    localStorage.setItem(TRUSTED_COUNTRY_KEY, text)
    const store = useSettingsStore()
    await store.loadSettings()
    expect(store.detectedCountryCode).toBeNull()
  })

  it('gives up on the GeoIP lookup after 5 seconds', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    geoip({ ...ok({ country_code: 'US' }), after: new Promise((resolve) => setTimeout(resolve, 60_000)) })
    const store = useSettingsStore()
    await store.loadSettings()
    const detection = store.redetectCountry()
    await vi.advanceTimersByTimeAsync(5000)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(await detection).toBeNull()
    expect(console.warn).toHaveBeenCalledWith('[GeoIP] Backend detection failed:', expect.anything())
  })

  it.each([
    {
      step: 'the session restore',
      stall: () => host.on('plugin:store|load', () => new Promise(() => {})),
    },
    {
      step: 'the token refresh',
      stall: () => {
        new FakeStoreFiles().install(host).saved.set('auth.bin', {
          access_token: jwt(Math.floor(Date.now() / 1000)),
          refresh_token: 'r-1',
        })
        service.on('POST /auth/refresh', { ...ok({}), after: new Promise((resolve) => setTimeout(resolve, 60_000)) })
      },
    },
    { step: 'the base lookup', stall: () => host.on('get_api_base_url', () => new Promise(() => {})) },
  ])('gives up after 5 seconds also when $step before the lookup stalls', async ({ stall }) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    geoip(ok({ country_code: 'US' }))
    const store = useSettingsStore()
    await store.loadSettings()
    stall()
    let settled = false
    const detection = store.redetectCountry().finally(() => (settled = true))
    await vi.advanceTimersByTimeAsync(5000)
    expect(settled).toBe(true)
    expect(await detection).toBeNull()
    expect([store.isDetecting, geoipRequests()]).toEqual([false, 0])
  })

  it('remembers a GeoIP answer for 30 minutes unless forced', async () => {
    geoip(ok({ country_code: 'sg' }))
    const store = useSettingsStore()
    await store.loadSettings()
    await store.redetectCountry()
    localStorage.removeItem(TRUSTED_COUNTRY_KEY)
    setActivePinia(createPinia())
    const fresh = useSettingsStore()
    await fresh.loadSettings()
    expect(await fresh.initCountrySettings()).toBe('SG')
    expect(geoipRequests()).toBe(1)
    await fresh.redetectCountry()
    expect(geoipRequests()).toBe(2)
  })
})

describe('country table', () => {
  it('lists detected, then manual, then the other popular entries, then the rest by display name', () => {
    const sections = buildCountrySections('CN', 'US', 'en')
    expect(sections).toHaveLength(119)
    expect(sections.slice(0, 2)).toEqual([
      { code: 'CN', name: '中国大陆', nameEn: 'China', isDetected: true },
      { code: 'US', name: '美国', nameEn: 'United States', isRecent: true },
    ])
    expect(sections.slice(2, 12).map((c) => [c.code, c.isPopular])).toEqual(
      ['HK', 'TW', 'JP', 'SG', 'KR', 'GB', 'DE', 'FR', 'CA', 'AU'].map((code) => [code, true]),
    )
    const rest = sections.slice(12).map((c) => countryDisplayName(c.code, 'en'))
    expect(rest).toEqual([...rest].sort((a, b) => a.localeCompare(b, 'en')))
    expect(rest[0]).toBe('Albania')
  })

  it('lists a region that is detected and chosen once, as detected', () => {
    const sections = buildCountrySections('JP', 'JP', 'en')
    expect(sections.filter((c) => c.code === 'JP')).toEqual([{ code: 'JP', name: '日本', nameEn: 'Japan', isDetected: true }])
    expect(sections).toHaveLength(119)
  })

  it('ranks exact matches, then prefixes, then the rest', () => {
    expect(searchCountries('jp', null, null, 'en')[0]!.code).toBe('JP')
    const ma = searchCountries('ma', null, null, 'en').map((c) => c.code)
    expect(ma[0]).toBe('MA') // the code equals the query
    const prefixed = ma.slice(1).findIndex((code) => !['MY', 'MT', 'MO'].includes(code))
    expect(new Set(ma.slice(1, 4))).toEqual(new Set(['MY', 'MT', 'MO']))
    expect(prefixed).toBe(3)
    expect(ma).toEqual(expect.arrayContaining(['DE', 'PA', 'RO']))
  })

  it('finds entries by their Chinese name and its initials', () => {
    expect(searchCountries('r', null, null, 'en').map((c) => c.code)).toContain('JP')
    expect(searchCountries('日本', null, null, 'en').map((c) => c.code)).toEqual(['JP'])
  })

  it.each([
    { code: 'jp', locale: 'en', name: 'Japan' },
    { code: 'JP', locale: undefined, name: '日本' },
    { code: '', locale: 'en', name: '' },
    { code: '1', locale: 'en', name: '1' },
  ])('display name of "$code" in $locale is "$name"', ({ code, locale, name }) => {
    expect(countryDisplayName(code, locale)).toBe(name)
  })
})
