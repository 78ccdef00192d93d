import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { i18n } from '@/i18n'
import TrafficPage from '@/pages/TrafficPage.vue'
import { useDebugStore } from '@/stores/debug'
import { useSettingsStore } from '@/stores/settings'
import { useUserStore } from '@/stores/user'
import { jwt, ok, type ServiceAnswer } from '@/test-support/fake-service'
import { $, $$, click, textOf, usePageWorld } from '@/test-support/page-world'

// The chart itself runs in the browser tests; here it shows what it was given.
vi.mock('@/components/traffic/TrafficTrendChart.vue', () => ({
  default: defineComponent({
    props: ['trend', 'theme', 'labels'],
    setup: (props) => () =>
      h('div', { 'data-testid': 'chart-stub', 'data-unit': props.trend.unit, 'data-theme': props.theme }, props.trend.categories.join(',')),
  }),
}))

const world = usePageWorld(() => import('@/pages/TrafficPage.vue'))

const GIB = 1024 ** 3

const FULL = {
  level_name: 'Gold',
  plan_name: 'Yearly Pro',
  expires_at: '2026-12-31T12:00:00Z',
  traffic_reset_at: '2026-06-01T12:00:00Z',
  membership_traffic: { usage_percent: 72.35, used_gb: 72.35, limit_gb: 100 },
  today: { total_gb: 1.5, uplink_gb: 0.25, downlink_gb: 1.25 },
  yesterday: { total_gb: 0.005, uplink_gb: 0.001, downlink_gb: 0.004 },
  last_7_days: { total_gb: 12.3, uplink_gb: 2.3, downlink_gb: 10 },
  last_30_days: { total_gb: 40, uplink_gb: 10, downlink_gb: 30 },
  daily_trend: [
    { date: '2026-05-18', total_bytes: 0.3 * GIB, uplink_bytes: 0.1 * GIB, downlink_bytes: 0.2 * GIB },
    { date: '2026-05-19', total_bytes: 0.1 * GIB, uplink_bytes: 0, downlink_bytes: 0.1 * GIB },
  ],
  by_node: [
    { node_id: 1, node_name: 'Tokyo Premium 01', country_code: 'JP', total_gb: 4, total_bytes: 4 * GIB },
    { node_id: 2, node_name: 'Frankfurt', country_code: 'DE', total_gb: 1, total_bytes: GIB },
  ],
  by_device: [{ device_id: 'd1', device_name: 'Work Mac', device_type: 'macos', total_gb: 3, uplink_gb: 1, downlink_gb: 2 }],
}

const refusal = (status: number, code: string): ServiceAnswer => ({
  status,
  body: { success: false, error: { code, message: `${code} from the service` } },
})

/** Rank, name and total of a top-node row. */
const nodeLine = (row: HTMLElement) => [
  textOf(row.firstElementChild),
  textOf(row.querySelector('[data-testid=node-name]')),
  textOf(row.querySelector('[data-testid=node-total]')),
]

const trafficRequests = () => world.service.requests.filter((r) => r.path === '/client/traffic')

describe('traffic page', () => {
  it('shows usage against the plan, the plan, the periods, the trend, top nodes and devices', async () => {
    world.service.on('GET /client/traffic', ok(FULL))
    await world.open('/traffic')

    const query = new URL(trafficRequests()[0]!.url).searchParams
    expect(query.get('lang')).toBe(useSettingsStore().settings.language)
    expect(query.get('tz')).toBe(Intl.DateTimeFormat().resolvedOptions().timeZone)

    expect(textOf($('[data-testid=level-badge]'))).toBe('Gold')
    expect(textOf($('[data-testid=usage-percent]'))).toBe('72.3%')
    expect(textOf($('[data-testid=usage-amounts]'))).toBe('72.35 GB / 100.00 GB')
    expect($('[data-testid=usage-bar]')!.className).toContain('bg-tx-warning')
    expect($('[data-testid=usage-bar]')!.style.width).toBe('72.35%')
    expect($$('[data-testid=usage-marks] span').map(textOf)).toEqual(['0 GB', '50 GB', '100 GB'])
    expect(textOf($('[data-testid=reset-date]'))).toBe('Resets Jun 1, 2026')
    expect(textOf($('[data-testid=plan-name]'))).toBe('Yearly Pro')
    expect(textOf($('[data-testid=plan-expiry]'))).toBe('Expires Dec 31, 2026')

    expect($$('[data-testid=period-total]').map(textOf)).toEqual(['1.50 GB', '5.12 MB', '12.30 GB', '40.00 GB'])
    expect(textOf($('[data-testid=period-today]'))).toBe('Today1.50 GB256 MB1.25 GB')

    const chart = $('[data-testid=chart-stub]')!
    expect(chart.dataset.unit).toBe('MB')
    expect(textOf(chart)).toBe('5/18,5/19')

    const nodes = $$('[data-testid=top-node]')
    expect(nodes.map(nodeLine)).toEqual([
      ['1', 'Tokyo Premium 01', '4.00 GB'],
      ['2', 'Frankfurt', '1.00 GB'],
    ])
    expect(nodes[0]!.querySelector('[data-testid=node-name]')!.getAttribute('title')).toBe('Tokyo Premium 01')
    expect(nodes.map((n) => n.querySelector('img')?.getAttribute('src') ?? null)).toEqual([
      expect.stringContaining('jp.svg'),
      expect.stringContaining('de.svg'),
    ])
    expect(nodes[1]!.querySelector<HTMLElement>('[data-testid=node-share]')!.style.width).toBe('25%')
    expect(textOf($('[data-testid=device]'))).toBe('Work Mac3.00 GB↑ 1.00 GB↓ 2.00 GB')
    expect($('[data-testid=device] .material-symbols-outlined')!.textContent).toBe('laptop_mac')
  })

  it('shows an unlimited plan by its used amount, without a percentage', async () => {
    world.service.on('GET /client/traffic', ok({ membership_traffic: { usage_percent: null, used_gb: 0.5, limit_gb: 0 } }))
    await world.open('/traffic')
    expect($('[data-testid=usage-percent]')).toBeNull()
    expect(textOf($('[data-testid=usage-unlimited]'))).toBe('Unlimited')
    expect(textOf($('[data-testid=usage-amounts]'))).toBe('Used 512 MB')
    expect($('[data-testid=usage-bar]')!.className).toContain('bg-tx-primary')
    expect($('[data-testid=usage-bar]')!.style.width).toBe('0%')
    expect(textOf($('[data-testid=plan-name]'))).toBe('Basic Member')
    expect(textOf($('[data-testid=plan-expiry]'))).toBe('Unlimited')
    expect(textOf($('[data-testid=level-badge]'))).toBe('Premium')
  })

  it('survives an answer with missing fields, negative amounts and numbers as text', async () => {
    world.service.on(
      'GET /client/traffic',
      ok({
        level_name: 42,
        expires_at: 'someday',
        traffic_reset_at: { when: 'soon' },
        membership_traffic: { usage_percent: '88', used_gb: -3, limit_gb: '100' },
        today: { total_gb: '1.5', uplink_gb: -1, downlink_gb: null },
        yesterday: 'none',
        daily_trend: 'none',
        by_node: [null, 'x', { node_name: 'Only name' }],
        by_device: { device_name: 'not a list' },
      }),
    )
    await world.open('/traffic')
    expect($('[data-testid=traffic-error]')).toBeNull()
    expect(textOf($('[data-testid=usage-amounts]'))).toBe('Used -')
    expect($('[data-testid=reset-date]')).toBeNull()
    expect(textOf($('[data-testid=plan-expiry]'))).toBe('Unlimited')
    expect($$('[data-testid=period-total]').map(textOf)).toEqual(['-', '-', '-', '-'])
    expect(textOf($('[data-testid=no-trend]'))).toBe('No trend data available')
    expect($$('[data-testid=top-node]').map(nodeLine)).toEqual([['1', 'Only name', '-']])
    expect(textOf($('[data-testid=top-node]'))).toContain('Only name')
    expect($('[data-testid=top-node] img')).toBeNull()
    expect($('[data-testid=devices]')).toBeNull()
  })

  it('shows empty sections for a success without data', async () => {
    world.service.on('GET /client/traffic', { status: 200, body: { success: true } })
    await world.open('/traffic')
    expect(textOf($('[data-testid=no-nodes]'))).toBe('No node data available')
    expect(textOf($('[data-testid=no-trend]'))).toBe('No trend data available')
  })

  it.each([
    ['no membership', refusal(403, 'NO_MEMBERSHIP'), "You don't have an active membership"],
    ['a server error', refusal(500, 'INTERNAL_ERROR'), 'Server error. Please try again later.'],
    ['an unknown code', refusal(400, 'TRAFFIC_ODD'), 'TRAFFIC_ODD from the service'],
    ['a refusal without a message', { status: 400, body: { success: false, error: { code: 'TRAFFIC_ODD' } } }, 'Request failed'],
    ['an answer that does not say it succeeded', { status: 200, body: { message: 'Try later' } }, 'Try later'],
    ['an undecided answer without a message', { status: 200, body: { data: {} } }, 'Request failed'],
  ])('shows %s in a red panel with a retry that loads again', async (_name, answer, text) => {
    world.service.on('GET /client/traffic', answer)
    await world.open('/traffic')
    expect(textOf($('[data-testid=traffic-error] [role=alert]'))).toBe(text)
    expect($('[data-testid=monthly-usage]')).toBeNull()

    world.service.on('GET /client/traffic', ok(FULL))
    await click($('[data-testid=retry]'))
    expect($('[data-testid=traffic-error]')).toBeNull()
    expect(textOf($('[data-testid=usage-percent]'))).toBe('72.3%')
    expect(trafficRequests()).toHaveLength(2)
  })

  it('keeps the data while refreshing, with the button disabled and saying so', async () => {
    world.service.on('GET /client/traffic', ok(FULL))
    await world.open('/traffic')
    let release!: () => void
    world.service.on('GET /client/traffic', { ...ok({ ...FULL, level_name: 'Platinum' }), after: new Promise<void>((r) => (release = r)) })
    const refresh = $<HTMLButtonElement>('[data-testid=refresh]')!
    refresh.click()
    await flushPromises()
    expect(refresh.disabled).toBe(true)
    expect(textOf(refresh)).toBe('Loading...')
    expect(textOf($('[data-testid=level-badge]'))).toBe('Gold')
    release()
    await flushPromises()
    expect(refresh.disabled).toBe(false)
    expect(textOf(refresh)).toBe('Refresh')
    expect(textOf($('[data-testid=level-badge]'))).toBe('Platinum')
  })

  it('loads once the access token arrives when opened before the session', async () => {
    world.service.on('GET /client/traffic', ok(FULL))
    await useUserStore().restoreSession()
    await useUserStore().logout()
    const wrapper = mount(TrafficPage, { global: { plugins: [world.pinia, world.router, i18n] } })
    await flushPromises()
    expect(trafficRequests()).toHaveLength(0)
    await useUserStore().setAuth({ tokens: { access_token: jwt(4_102_444_800), refresh_token: 'r' } })
    await flushPromises()
    await useUserStore().setAuth({ tokens: { access_token: jwt(4_102_444_801), refresh_token: 'r' } })
    await flushPromises()
    expect(trafficRequests()).toHaveLength(1)
    expect(wrapper.find('[data-testid=usage-percent]').text()).toBe('72.3%')
    wrapper.unmount()
  })

  // Only a refusal keeps the page closed: an answer need not say that it succeeded.
  it.each([
    ['a successful answer', ok({ url: 'https://svc.example/wl?t=1' })],
    ['an answer without a success flag', { status: 200, body: { data: { url: 'https://svc.example/wl?t=1' } } }],
  ])('opens plan management in the browser, signed in, from %s', async (_name, answer) => {
    world.service.on('GET /client/traffic', ok(FULL)).on('POST /auth/web-login-token', answer)
    await world.open('/traffic')
    await click($('[data-testid=manage-plan]'))
    expect(world.service.requests.find((r) => r.path === '/auth/web-login-token')!.body).toEqual({ redirect_path: '/dashboard/membership' })
    expect(world.host.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://svc.example/wl?t=1' }])
    expect(useDebugStore().logs.map((l) => l.message).reverse()).toEqual(['正在生成登录链接...', '已打开浏览器'])
  })

  it.each([
    ['an answer without a link', ok({}), 'Failed to generate login link'],
    ['a refusal', refusal(400, 'WEB_LOGIN_DISABLED'), 'WEB_LOGIN_DISABLED from the service'],
  ])('only logs %s from plan management', async (_name, answer, logged) => {
    world.service.on('GET /client/traffic', ok(FULL)).on('POST /auth/web-login-token', answer)
    await world.open('/traffic')
    await click($('[data-testid=manage-plan]'))
    expect(world.host.argsOf('plugin:opener|open_url')).toEqual([])
    const failure = useDebugStore().logs[0]!
    expect([failure.level, failure.message, failure.data]).toEqual(['error', '打开会员页面失败', logged])
    expect($('[data-testid=traffic-error]')).toBeNull()
  })
})
