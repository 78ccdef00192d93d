import { describe, expect, it } from 'vitest'
import { deviceIcon, deviceRows, formatGb, levelName, periodCards, planName, topNodes, usageView } from '../traffic'

describe('formatGb', () => {
  it.each([
    [0.005, '5.12 MB'],
    [0, '0.00 MB'],
    [0.0099, '10.14 MB'],
    [0.01, '10 MB'],
    [0.5, '512 MB'],
    [0.9999, '1024 MB'],
    [1, '1.00 GB'],
    [12.3, '12.30 GB'],
    [1536.456, '1536.46 GB'],
    [undefined, '-'],
    [null, '-'],
    ['12.3', '-'],
    [Number.NaN, '-'],
    [Number.POSITIVE_INFINITY, '-'],
    [-0.5, '-'],
    [{}, '-'],
  ])('%s GB shows as %s', (value, shown) => {
    expect(formatGb(value)).toBe(shown)
  })
})

describe('monthly usage', () => {
  it.each([
    ['95 % of 100 GB', { usage_percent: 95, used_gb: 95, limit_gb: 100 }, '95.0%', 'danger', 95, ['0 GB', '50 GB', '100 GB']],
    ['90 % is red', { usage_percent: 90, limit_gb: 10 }, '90.0%', 'danger', 90, ['0 GB', '5 GB', '10 GB']],
    ['70 % is yellow', { usage_percent: 70, limit_gb: 25 }, '70.0%', 'warning', 70, ['0 GB', '13 GB', '25 GB']],
    ['69.9 % is green', { usage_percent: 69.94, limit_gb: 7.4 }, '69.9%', 'success', 69.94, ['0 GB', '4 GB', '7 GB']],
    ['120 % fills the bar', { usage_percent: 120, limit_gb: 100 }, '120.0%', 'danger', 100, ['0 GB', '50 GB', '100 GB']],
    ['a negative share draws nothing', { usage_percent: -5 }, '-5.0%', 'success', 0, ['0 GB', '50 GB', '100 GB']],
    ['no percentage: blue, empty', { used_gb: 3 }, null, 'info', 0, ['0 GB', '50 GB', '100 GB']],
    ['a percentage as text counts as none', { usage_percent: '95', limit_gb: 100 }, null, 'info', 0, ['0 GB', '50 GB', '100 GB']],
    ['null percentage', { usage_percent: null, limit_gb: 0 }, null, 'info', 0, ['0 GB', '50 GB', '100 GB']],
    ['no membership_traffic at all', undefined, null, 'info', 0, ['0 GB', '50 GB', '100 GB']],
  ])('%s', (_name, traffic, percentText, tone, width, marks) => {
    const view = usageView(traffic)
    expect(view.percentText).toBe(percentText)
    expect(view.barTone).toBe(tone)
    expect(view.barWidth).toBe(width)
    expect(view.marks).toEqual(marks)
  })

  it.each([
    [{ used_gb: 12.3, limit_gb: 100 }, '12.30 GB', '100.00 GB'],
    [{ used_gb: 0.5, limit_gb: 0 }, '512 MB', null],
    [{ used_gb: 0.5, limit_gb: -3 }, '512 MB', null],
    [{ used_gb: '4', limit_gb: '100' }, '-', null],
    [{}, '-', null],
  ])('amounts of %j: used %s of %s', (traffic, used, limit) => {
    const view = usageView(traffic)
    expect(view.usedText).toBe(used)
    expect(view.limitText).toBe(limit)
  })
})

describe('plan and periods', () => {
  it.each([
    [{ level_name: 'Gold', plan_name: 'Yearly' }, 'Gold', 'Yearly'],
    [{}, 'Premium', null],
    [{ level_name: '  ', plan_name: 42 }, 'Premium', null],
  ])('%j: badge %s, plan %s', (data, level, plan) => {
    expect(levelName(data)).toBe(level)
    expect(planName(data)).toBe(plan)
  })

  it('gives the four periods in order with their amounts, "-" where a figure is unusable', () => {
    const cards = periodCards({
      today: { total_gb: 1.5, uplink_gb: 0.25, downlink_gb: 1.25 },
      yesterday: { total_gb: 'lots', uplink_gb: -1 },
      last_30_days: null,
    })
    expect(cards.map((c) => [c.labelKey, c.icon, c.total, c.upload, c.download])).toEqual([
      ['traffic.today', 'today', '1.50 GB', '256 MB', '1.25 GB'],
      ['traffic.yesterday', 'history', '-', '-', '-'],
      ['traffic.last7days', 'date_range', '-', '-', '-'],
      ['traffic.last30days', 'calendar_month', '-', '-', '-'],
    ])
  })
})

describe('top nodes', () => {
  it('takes the first five in the order received, each bar a share of the first', () => {
    const rows = topNodes([
      { node_id: 1, node_name: 'Tokyo 1', country_code: 'JP', total_gb: 4, total_bytes: 4000 },
      { node_id: 2, node_name: 'Frankfurt', country_code: 'de', total_gb: 1, total_bytes: 1000 },
      { node_id: 3, node_name: 'No country', total_gb: 0.5, total_bytes: 500 },
      'garbage',
      { node_id: 4, node_name: 'Bigger than the first', country_code: 'US', total_gb: 8, total_bytes: 8000 },
      { node_id: 5, node_name: 'Text bytes', country_code: 'SG', total_gb: 1, total_bytes: '1000' },
      { node_id: 6, node_name: 'Sixth', country_code: 'FR', total_gb: 1, total_bytes: 1000 },
    ])
    expect(rows.map((r) => [r.rank, r.name, r.countryCode, r.total, r.share])).toEqual([
      [1, 'Tokyo 1', 'jp', '4.00 GB', 100],
      [2, 'Frankfurt', 'de', '1.00 GB', 25],
      [3, 'No country', null, '512 MB', 12.5],
      [4, 'Bigger than the first', 'us', '8.00 GB', 100],
      [5, 'Text bytes', 'sg', '1.00 GB', 0],
    ])
  })

  it('draws no bars when the first entry has no bytes, and gives nothing for a list that is not one', () => {
    expect(topNodes([{ node_name: 'A', total_bytes: 0 }, { node_name: 'B', total_bytes: 10 }]).map((r) => r.share)).toEqual([0, 0])
    expect(topNodes({ node_name: 'A' })).toEqual([])
    expect(topNodes(undefined)).toEqual([])
  })
})

describe('devices', () => {
  it.each([
    ['ios', 'smartphone'],
    ['android', 'smartphone'],
    ['windows', 'laptop_windows'],
    ['macos', 'laptop_mac'],
    ['linux', 'computer'],
    ['tv', 'devices'],
    [undefined, 'devices'],
    ['__proto__', 'devices'],
  ])('%s has the icon %s', (type, icon) => {
    expect(deviceIcon(type)).toBe(icon)
  })

  it('lists each device record with its amounts', () => {
    expect(
      deviceRows([
        { device_id: 'a', device_name: 'Mac', device_type: 'macos', total_gb: 2, uplink_gb: 0.5, downlink_gb: 1.5 },
        null,
        { device_id: 'b', device_type: 'ios', total_gb: '2' },
      ]).map((d) => [d.icon, d.name, d.total, d.upload, d.download]),
    ).toEqual([
      ['laptop_mac', 'Mac', '2.00 GB', '512 MB', '1.50 GB'],
      ['smartphone', 'b', '-', '-', '-'],
    ])
  })
})
