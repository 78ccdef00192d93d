import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { i18n } from '@/i18n'
import { useDebugStore } from '@/stores/debug'
import TrafficTrendChart from '../TrafficTrendChart.vue'
import { buildTrend } from '../trend-chart'

/** The stand-in chart library, and how it behaves in each case. */
const library = vi.hoisted(() => {
  const state = {
    load: 'ok' as 'ok' | 'fails',
    render: 'ok' as 'ok' | 'fails',
    update: 'ok' as 'ok' | 'rejects' | 'throws',
    destroyed: 0,
    Chart: null as unknown,
  }
  state.Chart = class {
    constructor(private host: HTMLElement) {}
    render(): Promise<void> {
      if (state.render === 'fails') return Promise.reject(new Error('SVG unavailable'))
      this.host.append(Object.assign(document.createElement('svg'), { className: 'drawn' }))
      return Promise.resolve()
    }
    updateOptions(): Promise<void> {
      if (state.update === 'throws') throw new Error('options out of reach')
      if (state.update === 'rejects') return Promise.reject(new Error('SVG unavailable on redraw'))
      return Promise.resolve()
    }
    destroy(): void {
      state.destroyed += 1
    }
  }
  return state
})

// The module is read on every chart, so a failed load can be told apart per test.
vi.mock('apexcharts/core', () => ({
  get default() {
    if (library.load === 'fails') throw new Error('Failed to fetch dynamically imported module: /assets/apexcharts.js')
    return library.Chart
  },
}))
vi.mock('apexcharts/area', () => ({}))

const GIB = 1024 ** 3
const trend = buildTrend([{ date: '2026-12-08', total_bytes: 2 * GIB, uplink_bytes: GIB / 2, downlink_bytes: 1.5 * GIB }])!
const labels = { download: 'Download', upload: 'Upload', total: 'Total:', totalUpload: 'Up:', totalDownload: 'Down:' }

beforeEach(() => {
  setActivePinia(createPinia())
  for (const channel of ['log', 'error'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
})

async function drawn(load: 'ok' | 'fails', render: 'ok' | 'fails') {
  Object.assign(library, { load, render, update: 'ok', destroyed: 0 })
  const wrapper = mount(TrafficTrendChart, { props: { trend, theme: 'dark', labels }, global: { plugins: [i18n] } })
  await flushPromises()
  return wrapper
}

describe('trend chart', () => {
  it('draws the trend when the library loads', async () => {
    const wrapper = await drawn('ok', 'ok')
    expect(wrapper.find('[data-testid=trend-chart] .drawn').exists()).toBe(true)
    expect(wrapper.text()).not.toContain('No trend data available')
    expect(useDebugStore().logs).toEqual([])
  })

  it.each([
    ['the library fails to load', 'fails', 'ok', 'Failed to fetch dynamically imported module'],
    ['the chart fails to draw', 'ok', 'fails', 'SVG unavailable'],
  ] as const)('when %s, says there is no trend and logs why', async (_, load, render, reason) => {
    const wrapper = await drawn(load, render)
    expect(wrapper.get('[data-testid=trend-chart-failed]').text()).toContain('No trend data available')
    expect(wrapper.find('[data-testid=trend-chart]').isVisible()).toBe(false)
    expect(wrapper.text()).not.toContain('progress_activity')
    expect(useDebugStore().logs).toMatchObject([{ level: 'error', message: '趋势图加载失败', data: expect.stringContaining(reason) }])
  })

  // A refresh, a theme switch and a language switch each redraw the chart in place.
  it.each([
    ['new data', 'rejects', { trend: buildTrend([{ date: '2026-12-09', total_bytes: GIB, uplink_bytes: 0, downlink_bytes: GIB }])! }],
    ['another theme', 'throws', { theme: 'light' }],
    ['other labels', 'rejects', { labels: { ...labels, download: 'Herunterladen' } }],
  ] as const)('when the redraw for %s fails (%s), says there is no trend and logs why', async (_, update, props) => {
    const wrapper = await drawn('ok', 'ok')
    library.update = update
    await wrapper.setProps(props)
    await flushPromises()
    expect(wrapper.get('[data-testid=trend-chart-failed]').text()).toContain('No trend data available')
    expect(wrapper.find('[data-testid=trend-chart]').isVisible()).toBe(false)
    expect(library.destroyed).toBe(1)
    expect(useDebugStore().logs).toMatchObject([{ level: 'error', data: expect.stringMatching(/redraw|out of reach/) }])
  })
})
