// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { iconNamesIn, subsetIconFont } from './icon-font.mjs'

const FONT = readFileSync(
  join(
    import.meta.dirname,
    '../node_modules/@fontsource-variable/material-symbols-outlined/files/material-symbols-outlined-latin-fill-normal.woff2',
  ),
)

describe('iconNamesIn', () => {
  it.each([
    ['literal text of an icon element', '<span class="material-symbols-outlined text-xl" aria-hidden="true">open_in_new</span>', ['open_in_new']],
    ['strings of an interpolation', `<span class="x material-symbols-outlined">{{ forced ? 'error' : "system_update" }}</span>`, ['error', 'system_update']],
    ['compared strings are not icons', `<span class="material-symbols-outlined">{{ reason === 'home.exhausted' ? 'data_usage' : 'workspace_premium' }}</span>`, ['data_usage', 'workspace_premium']],
    ['an interpolation of a variable names nothing itself', '<span class="material-symbols-outlined">{{ item.icon }}</span>', []],
    ['a static icon attribute', '<TextField v-model="email" icon="mail" />', ['mail']],
    ['a bound icon attribute', `<Row :icon="on ? 'toggle_on' : 'toggle_off'" />`, ['toggle_on', 'toggle_off']],
    ['a bound icon attribute calling a function', '<Row :icon="platformIcon(platform)" />', []],
    ['an icon property', "{ path: '/', labelKey: 'app.nav.home', icon: 'home' }", ['home']],
    ['a constant ending in _ICON or Icon', "const UNKNOWN_ICON = 'devices_other'\nlet statusIcon = 'wifi'", ['devices_other', 'wifi']],
    ['the values of an icon table', "const DEVICE_ICONS: Record<string, string> = {\n  ios: 'smartphone',\n  'mac os': 'laptop_mac',\n}", ['smartphone', 'laptop_mac']],
    ['the strings of an icon list', "const spinnerIcons = ['progress_activity', 'autorenew']", ['progress_activity', 'autorenew']],
    ['text of an element without the icon class', '<span class="text-xl">home</span>', []],
    ['other properties and attributes', `{ title: 'Home', iconSize: '24px' } <img alt="icon" :class="{ icon: true }" />`, []],
  ])('%s', (_what, text, names) => {
    expect(iconNamesIn(text)).toEqual(names)
  })
})

// fontTools takes a few seconds on the full font.
describe('subsetIconFont', { timeout: 60_000 }, () => {
  it('keeps exactly the named icons, far smaller than the full font', () => {
    const cut = subsetIconFont(FONT, ['home', 'settings'])
    expect(cut.length).toBeLessThan(FONT.length / 50)
    expect(cut.subarray(0, 4).toString('latin1')).toBe('wOF2')
    // The cut font still turns the kept names into icons, and only those.
    expect(subsetIconFont(cut, ['home', 'settings']).length).toBeGreaterThan(0)
    expect(() => subsetIconFont(cut, ['devices'])).toThrow(/no icon named 'devices'/)
  })

  it('fails naming every icon the font does not have', () => {
    expect(() => subsetIconFont(FONT, ['home', 'no_such_icon', 'home_page_x'])).toThrow(
      /no icon named 'home_page_x', 'no_such_icon'/,
    )
  })
})
