import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '@/bridge/transport'
import { FakeHost } from '@/test-support/fake-host'
import { useDebugStore } from '../debug'
import { useReleaseStore } from '../release'

let host: FakeHost

beforeEach(() => {
  setActivePinia(createPinia())
  host = new FakeHost()
  setTransport(host)
})

afterEach(() => {
  setTransport(null)
})

const policy = (status: string) => ({
  status,
  current_version: '1.0.13',
  latest_version: '1.1.0',
  min_version: '1.0.0',
  update_url: 'https://quorvane.com/download',
  changelog: '',
  force_message: '',
})

describe('release store', () => {
  it('shares one host call between concurrent refreshes and asks again afterwards', async () => {
    let answer!: (value: unknown) => void
    host.on('check_client_version', () => new Promise((resolve) => (answer = resolve)))
    const release = useReleaseStore()

    const first = release.refresh()
    const second = release.refresh()
    await vi.waitFor(() => expect(host.commands('check_client_version')).toHaveLength(1))
    answer(policy('force_update'))
    expect(await first).toEqual(policy('force_update'))
    expect(await second).toBe(await first)
    expect(release.forceUpdate).toBe(true)
    expect(host.commands('check_client_version')).toHaveLength(1)

    host.answer('check_client_version', policy('ok'))
    await release.refresh()
    expect(release.forceUpdate).toBe(false)
    expect(host.commands('check_client_version')).toHaveLength(2)
  })

  it.each([
    ['rejects', () => host.reject('check_client_version', 'Release policy unavailable')],
    ['does not know the command', () => host.forget('check_client_version')],
  ])('keeps the previous policy when the host %s', async (_label, arrange) => {
    const release = useReleaseStore()
    host.answer('check_client_version', policy('update_available'))
    await release.refresh()
    arrange()
    await expect(release.refresh()).resolves.toEqual(policy('update_available'))
    expect(release.policy?.status).toBe('update_available')
  })
})

describe('debug store', () => {
  beforeEach(() => {
    host.answer('write_log', null)
    for (const channel of ['log', 'warn', 'error', 'debug'] as const) vi.spyOn(console, channel).mockImplementation(() => {})
  })

  it('keeps the 100 newest of 101 entries, newest first', () => {
    const debug = useDebugStore()
    for (let i = 1; i <= 101; i++) debug.info(`entry ${i}`)
    expect(debug.logs).toHaveLength(100)
    expect(debug.logs[0]!.message).toBe('entry 101')
    expect(debug.logs.at(-1)!.message).toBe('entry 2')
  })

  it('mirrors each entry to the console channel of its level and to the host log', async () => {
    vi.useFakeTimers({ now: new Date('2025-02-03T04:05:06.789Z'), toFake: ['Date'] })
    const debug = useDebugStore()
    debug.error('启动失败', { code: 7 })
    debug.warn('careful', 'plain text')
    debug.debug('details')
    debug.info('done')
    vi.useRealTimers()
    await vi.waitFor(() => expect(host.commands('write_log')).toHaveLength(4))

    expect(console.error).toHaveBeenCalledWith('[ERROR] 启动失败', '{\n  "code": 7\n}')
    expect(console.warn).toHaveBeenCalledWith('[WARN] careful', 'plain text')
    expect(console.debug).toHaveBeenCalledWith('[DEBUG] details', '')
    expect(console.log).toHaveBeenCalledWith('[INFO] done', '')
    expect(host.argsOf('write_log').map((a) => a.line)).toEqual([
      '[2025-02-03T04:05:06.789Z] [ERROR] 启动失败 {\n  "code": 7\n}',
      '[2025-02-03T04:05:06.789Z] [WARN] careful plain text',
      '[2025-02-03T04:05:06.789Z] [DEBUG] details',
      '[2025-02-03T04:05:06.789Z] [INFO] done',
    ])
    expect(debug.logs[0]).toMatchObject({ level: 'info', data: null, timestamp: '2025-02-03T04:05:06.789Z' })
  })

  it('formats the current configuration and clears logs', () => {
    const debug = useDebugStore()
    expect(debug.formattedConfig).toBeNull()
    debug.setCurrentConfig({ inbounds: [] })
    expect(debug.formattedConfig).toBe('{\n  "inbounds": []\n}')
    debug.info('x')
    debug.clearLogs()
    expect(debug.logs).toEqual([])
    debug.toggleDebug()
    expect(debug.enabled).toBe(true)
  })
})
