import { describe, expect, it, vi } from 'vitest'
import type { NodeRecord } from '@/nodes/catalogue'
import { SAMPLE } from '@/test-support/client-config'
import { trafficDelta } from '@/stores/connection'
import { planRelayDelta } from '../useHeartbeat'
import { isOurProxy } from '@/connection/steps'
import { failoverCandidates } from '../useTunnelProbe'

describe('traffic delta', () => {
  const base = { upload: 100, download: 1000 }
  it.each([
    ['counters grew', { upload: 150, download: 1600 }, { upload: 50, download: 600 }, { upload: 150, download: 1600 }],
    ['no counters: zero, baseline kept', { upload: 0, download: 0 }, { upload: 0, download: 0 }, base],
    // A beat that read its counters before a newer beat reported them: nothing twice, nothing back.
    ['counters read before the last report: zero, baseline kept', { upload: 90, download: 900 }, { upload: 0, download: 0 }, base],
    ['one counter below the baseline: zero, baseline kept', { upload: 40, download: 2000 }, { upload: 0, download: 0 }, base],
    ['garbage reads as zero', { upload: 'x', download: null }, { upload: 0, download: 0 }, base],
    ['not an object', 'oops', { upload: 0, download: 0 }, base],
  ])('%s', (_, stats, delta, baseline) => {
    expect(trafficDelta(base, stats)).toEqual({ delta, baseline })
  })
})

describe('relay change plan', () => {
  const relay = (id: number) => ({ id, server_ip: `198.51.100.${id}`, server_port: 8443 })
  const youtube = { tag: 'youtube-out', settings: { vnext: [{ address: '203.0.113.50' }] }, streamSettings: { sockopt: { dialerProxy: 'relay-7' } } }
  const session = (ids: number[], withVideo = false) => ({
    relays: ids.map(relay),
    node: { id: 2, serverIp: '203.0.113.2', serverPort: 443 },
    sample: SAMPLE,
    user: { uuid: 'u', email: 'e@x' },
    youtube: withVideo ? youtube : null,
  })

  it('removes present relays, adds new ones after the kept ones', () => {
    const plan = planRelayDelta(session([7, 9]), { add: [relay(9), relay(11)], remove: [9, 42] }, vi.fn())
    expect(plan.relays.map((r) => r.id)).toEqual([7, 11])
    expect(plan.removeTags).toEqual(['proxy-9', 'relay-9'])
    expect(plan.addOutbounds.map((o) => o.tag)).toEqual(['relay-11', 'proxy-11'])
    expect(plan.youtube).toBeNull()
  })

  it('never empties the relay set: the last removal is kept', () => {
    const kept = vi.fn()
    const plan = planRelayDelta(session([7, 9]), { add: [], remove: [7, 9] }, kept)
    expect(kept).toHaveBeenCalledOnce()
    expect(plan.relays.map((r) => r.id)).toEqual([9])
    expect(plan.removeTags).toEqual(['proxy-7', 'relay-7'])
  })

  it('moves the video outbound to a new first relay in the same change', () => {
    const plan = planRelayDelta(session([7, 9], true), { add: [], remove: [7] }, vi.fn())
    expect(plan.removeTags).toEqual(['proxy-7', 'relay-7', 'youtube-out'])
    expect(plan.youtube!.streamSettings.sockopt.dialerProxy).toBe('relay-9')
    expect(plan.addOutbounds.at(-1)).toBe(plan.youtube)
    expect(youtube.streamSettings.sockopt.dialerProxy).toBe('relay-7')
  })
})

describe('proxy watchdog', () => {
  it.each([
    [{ enable: true, host: '127.0.0.1', port: 10808 }, true],
    [{ enable: true, host: ' LOCALHOST ', port: 10808 }, true],
    [{ enable: true, host: '[::1]', port: 10808 }, true],
    [{ enable: true, host: '::1', port: 10808 }, true],
    [{ enable: true, host: '127.0.0.1', port: 10809 }, false],
    [{ enable: false, host: '127.0.0.1', port: 10808 }, false],
    [{ enable: true, host: '10.0.0.2', port: 10808 }, false],
  ])('%o is ours: %s', (info, ours) => {
    expect(isOurProxy(info, 10808)).toBe(ours)
  })
})

describe('fail-over candidates', () => {
  const node = (id: number, serverIp: string | undefined = `203.0.113.${id}`) => ({ id, serverIp, online: true }) as NodeRecord
  it('puts the recommended node first, then the other online nodes with an address', () => {
    const online = [node(1), node(2), node(3, ''), node(4)]
    expect(failoverCandidates(node(4), online, 1).map((n) => n.id)).toEqual([4, 2])
    expect(failoverCandidates(node(1), online, 1).map((n) => n.id)).toEqual([2, 4])
  })
})
