import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { applyLocale, i18n, t } from '@/i18n'
import { useSettingsStore } from '@/stores/settings'
import CountrySelector from '../CountrySelector.vue'

let pinia: Pinia
let sheet: VueWrapper | undefined

function open(detected: string | null, manual: string | null): VueWrapper {
  const settings = useSettingsStore()
  settings.detectedCountryCode = detected
  settings.settings.countryCode = manual
  sheet = mount(CountrySelector, { props: { visible: true }, global: { plugins: [pinia, i18n] }, attachTo: document.body })
  return sheet
}

/** The sheet lives at the top of the document body. */
const inSheet = (selector: string) => [...document.querySelectorAll<HTMLElement>(`[data-testid=country-selector] ${selector}`)]
const codesIn = (section: string) => inSheet(`[data-section=${section}] [data-testid=country-item]`).map((item) => item.dataset.code)
const heading = (section: string) => inSheet(`[data-section=${section}] h3`)[0]?.textContent?.trim()
const sectionOrder = () => inSheet('[data-section]').map((section) => section.dataset.section)

async function search(text: string): Promise<void> {
  const field = inSheet('[data-testid=country-search]')[0] as HTMLInputElement
  field.value = text
  field.dispatchEvent(new Event('input'))
  await flushPromises()
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  applyLocale('en')
  localStorage.clear()
})

afterEach(() => {
  sheet?.unmount()
  sheet = undefined
  document.body.innerHTML = ''
})

describe('the region list without a query', () => {
  it('shows automatic detection, then detected, recent, popular (two columns) and the others with their count', async () => {
    open('CN', 'US')
    await flushPromises()
    expect(sectionOrder()).toEqual(['detected', 'recent', 'popular', 'others'])
    expect(codesIn('detected')).toEqual(['CN'])
    expect(codesIn('recent')).toEqual(['US'])
    expect(codesIn('popular')).toEqual(['HK', 'TW', 'JP', 'SG', 'KR', 'GB', 'DE', 'FR', 'CA', 'AU'])
    expect(inSheet('[data-section=popular] ul')[0]!.className).toContain('grid-cols-2')
    expect(codesIn('others')).toHaveLength(107)
    expect(heading('others')).toBe(`${t('region.others')} (107)`)
    expect(inSheet('[data-testid=country-auto-detail]')[0]!.textContent).toContain('China')
    // Only the manual region is marked; automatic detection is not.
    expect(inSheet('[aria-pressed=true]').map((item) => item.dataset.code ?? item.dataset.testid)).toEqual(['US'])
    expect(document.body.textContent).toContain(t('region.hint'))
  })

  it('lists a region that is both detected and chosen once, as detected, and marks automatic detection without a choice', async () => {
    open('JP', 'JP')
    await flushPromises()
    expect(sectionOrder()).toEqual(['detected', 'popular', 'others'])
    expect(codesIn('detected')).toEqual(['JP'])
    sheet!.unmount()
    document.body.innerHTML = ''
    open('JP', null)
    await flushPromises()
    expect(inSheet('[data-testid=country-auto]')[0]!.getAttribute('aria-pressed')).toBe('true')
  })

  it('says "detecting" on the automatic row while a detection runs', async () => {
    open(null, null)
    useSettingsStore().isDetecting = true
    await flushPromises()
    expect(inSheet('[data-testid=country-auto-detail]')[0]!.textContent).toContain(t('settings.detecting'))
  })

  it('takes the focus into the search field when it opens', async () => {
    open(null, null)
    await flushPromises()
    expect(document.activeElement).toBe(inSheet('[data-testid=country-search]')[0])
  })
})

describe('searching', () => {
  it.each([
    ['jp', ['JP']],
    ['ja', ['JM', 'JP']],
    ['united', ['AE', 'GB', 'US']],
  ])('%s lists %j first', async (query, first) => {
    open(null, null)
    await search(query)
    expect(codesIn('results').slice(0, first.length)).toEqual(first)
    expect(heading('results')).toBe(`${t('region.searchResults')} (${codesIn('results').length})`)
  })

  it('finds 日本 by its initials', async () => {
    open(null, null)
    await search('r')
    expect(codesIn('results')).toContain('JP')
  })

  it('says so when nothing matches', async () => {
    open(null, null)
    await search('atlantis')
    expect(inSheet('[data-testid=country-no-results]')[0]!.textContent).toContain(t('region.noResults'))
    expect(inSheet('[data-testid=country-no-results]')[0]!.textContent).toContain(t('region.noResultsHint'))
  })
})

describe('choosing', () => {
  it('sets the manual region, reports the entry and closes', async () => {
    open('CN', null)
    await search('germ')
    inSheet('[data-code=DE]')[0]!.click()
    await flushPromises()
    expect(useSettingsStore().settings.countryCode).toBe('DE')
    expect(JSON.parse(localStorage.getItem('app_settings')!).countryCode).toBe('DE')
    expect(sheet!.emitted('select')).toEqual([[expect.objectContaining({ code: 'DE', nameEn: 'Germany' })]])
    expect(sheet!.emitted('update:visible')).toEqual([[false]])
  })

  it('reports automatic detection with no code and clears the manual region', async () => {
    open('CN', 'US')
    await flushPromises()
    inSheet('[data-testid=country-auto]')[0]!.click()
    await flushPromises()
    expect(useSettingsStore().settings.countryCode).toBeNull()
    expect(sheet!.emitted('select')).toEqual([[{ code: null }]])
  })

  it('clears the query when it closes', async () => {
    open(null, null)
    await search('fr')
    await sheet!.setProps({ visible: false })
    await sheet!.setProps({ visible: true })
    await flushPromises()
    expect((inSheet('[data-testid=country-search]')[0] as HTMLInputElement).value).toBe('')
    expect(sectionOrder()).toEqual(['popular', 'others'])
  })
})
