import { describe, expect, it } from 'vitest'
import { axisLabel, buildTrend, dayLabel, PALETTES, tooltipElement, trendChartOptions } from '../trend-chart'

const GIB = 1024 ** 3
const MIB = 1024 ** 2
const LABELS = { download: 'Download', upload: 'Upload', total: 'Total:', totalUpload: 'Up:', totalDownload: 'Down:' }

const day = (date: string, down: number, up: number, total = down + up) => ({
  date,
  total_bytes: total,
  uplink_bytes: up,
  downlink_bytes: down,
})

describe('trend figures', () => {
  it.each([
    ['a busiest day of 0.3 GB is drawn in MB', [day('2026-03-07', 0.2 * GIB, 0.1 * GIB)], 'MB', [204.8], [102.4]],
    ['rounded to two decimals in MB', [day('2026-03-07', 1.23456 * MIB, 0.005 * MIB)], 'MB', [1.23], [0.01]],
    ['a busiest day of exactly 1 GB is drawn in GB', [day('2026-03-07', 0.75 * GIB, 0.25 * GIB), day('2026-03-08', 1, 1)], 'GB', [0.75, 0], [0.25, 0]],
    ['rounded to two decimals in GB', [day('2026-03-07', 2.345 * GIB, 0.114 * GIB)], 'GB', [2.35], [0.11]],
    ['days without traffic are drawn in GB', [day('2026-03-07', 0, 0)], 'GB', [0], [0]],
    ['unusable byte counts count as 0', [{ date: '2026-03-07', total_bytes: '9', uplink_bytes: -5, downlink_bytes: null }], 'GB', [0], [0]],
  ])('%s', (_name, days, unit, download, upload) => {
    const trend = buildTrend(days)!
    expect(trend.unit).toBe(unit)
    expect(trend.download).toEqual(download)
    expect(trend.upload).toEqual(upload)
  })

  it('decides the unit by the largest daily total, not by the series', () => {
    // Both series stay under 1 GB each, but the day's total reaches it.
    expect(buildTrend([day('2026-03-07', 0.6 * GIB, 0.5 * GIB)])!.unit).toBe('GB')
    expect(buildTrend([day('2026-03-07', 0.4 * GIB, 0.5 * GIB)])!.unit).toBe('MB')
  })

  it('keeps the order received and gives no trend for an empty or missing list', () => {
    const trend = buildTrend([day('2026-03-09', 1, 1), 'junk', day('2026-03-01', 1, 1)])!
    expect(trend.categories).toEqual(['3/9', '3/1'])
    expect(buildTrend([])).toBeNull()
    expect(buildTrend(undefined)).toBeNull()
    expect(buildTrend({ date: '2026-03-07' })).toBeNull()
  })

  it.each([
    ['2026-03-07', '3/7'],
    ['2026-12-25T00:00:00', '12/25'],
    ['not a date', 'not a date'],
    [undefined, ''],
  ])('labels %s as %s', (date, label) => {
    expect(dayLabel(date)).toBe(label)
  })

  it('labels a date-time by its local day', () => {
    const instant = new Date(2026, 2, 7, 23, 30)
    expect(dayLabel(instant.toISOString())).toBe('3/7')
  })

  it.each([
    [204.8, 'MB', '205 MB'],
    [0.4, 'MB', '0 MB'],
    [2.345, 'GB', '2.35 GB'],
    [0, 'GB', '0.00 GB'],
  ] as const)('axis label of %s %s is %s', (value, unit, text) => {
    expect(axisLabel(value, unit)).toBe(text)
  })
})

describe('trend chart options', () => {
  const trend = buildTrend([day('2026-03-07', 0.2 * GIB, 0.1 * GIB), day('2026-03-08', 0.1 * GIB, 0.05 * GIB)])!

  it('draws two smooth gradient areas, download then upload, without toolbar, zoom, legend or labels', () => {
    const options = trendChartOptions(trend, 'dark', LABELS, 'Manrope')
    expect(options.chart).toMatchObject({ type: 'area', background: 'transparent', toolbar: { show: false }, zoom: { enabled: false } })
    expect(options.series).toEqual([
      { name: 'Download', data: [204.8, 102.4] },
      { name: 'Upload', data: [102.4, 51.2] },
    ])
    expect(options.colors).toEqual(['#3B82F6', '#10b981'])
    expect(options.stroke).toEqual({ curve: 'smooth', width: 2 })
    expect(options.fill).toMatchObject({ type: 'gradient', gradient: { opacityFrom: 0.4, opacityTo: 0.1 } })
    expect(options.dataLabels).toEqual({ enabled: false })
    expect(options.legend).toEqual({ show: false })
    expect(options.grid).toMatchObject({ strokeDashArray: 4, xaxis: { lines: { show: true } }, yaxis: { lines: { show: true } } })
    expect(options.xaxis).toMatchObject({ categories: ['3/7', '3/8'], axisBorder: { show: false }, axisTicks: { show: false } })
    const yaxis = options.yaxis as { labels: { formatter: (v: number) => string }; axisBorder: unknown; axisTicks: unknown }
    expect(yaxis).toMatchObject({ axisBorder: { show: false }, axisTicks: { show: false } })
    expect(yaxis.labels.formatter(204.8)).toBe('205 MB')
  })

  it.each(['dark', 'light'] as const)('takes the %s theme colours for grid and labels', (theme) => {
    const options = trendChartOptions(trend, theme, LABELS, 'Manrope')
    expect(options.grid?.borderColor).toBe(PALETTES[theme].grid)
    expect(options.xaxis?.labels?.style).toMatchObject({ colors: PALETTES[theme].label, fontSize: '12px' })
  })

  it('shows a day in GB in the tooltip whatever the axis unit', () => {
    const options = trendChartOptions(trend, 'light', LABELS, 'Manrope')
    const custom = options.tooltip!.custom as (o: { dataPointIndex: number }) => HTMLElement | null
    const box = custom({ dataPointIndex: 0 })!
    expect([...box.children].map((row) => row.textContent)).toEqual(['3/7', 'Total:0.30 GB', 'Up:0.10 GB', 'Down:0.20 GB'])
    expect(box.style.backgroundColor).toBe('rgb(255, 255, 255)')
    expect(box.style.color).toBe('rgb(15, 23, 42)')
    expect(custom({ dataPointIndex: 7 })).toBeNull()
  })

  it('puts texts into the tooltip as text, never as markup', () => {
    const hostile = { label: '<img src=x onerror="window.__ran=1">', totalGb: 1, uploadGb: 0, downloadGb: 1 }
    const box = tooltipElement(hostile, { ...LABELS, total: '<b>Total</b>' }, PALETTES.dark)
    expect(box.querySelector('img, b')).toBeNull()
    expect(box.textContent).toContain('<img src=x')
  })
})
