import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { parseStoredNodeId, useConnectionStore, type ConnectionStatus, type SessionSnapshot } from '../connection'

const snapshot: SessionSnapshot = {
  node: { id: 17, name: 'Tokyo 1', serverIp: '203.0.113.7' },
  relays: [{ server_ip: '198.51.100.2' }],
  sample: { tag: 'sample' },
  user: { uuid: 'u-1', email: 'a@example.com' },
  youtube: { tag: 'youtube-out' },
  context: 'JP|smart',
}

function storedKeys() {
  return {
    activeNodeId: localStorage.getItem('activeNodeId'),
    connectedNodeId: localStorage.getItem('connectedNodeId'),
    connectedAt: localStorage.getItem('connectedAt'),
  }
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

afterEach(() => {
  vi.useRealTimers()
})

describe('connection store: actions and persistence', () => {
  it('persists node ids and the connect time through a connect and a disconnect', () => {
    vi.useFakeTimers({ now: new Date('2025-03-01T08:30:00.250Z') })
    const store = useConnectionStore()
    store.setXrayRunning(17)
    expect(storedKeys()).toEqual({ activeNodeId: '17', connectedNodeId: null, connectedAt: null })

    store.setConnecting()
    store.setConnected()
    expect(store.connectedNodeId).toBe(17)
    expect(storedKeys()).toEqual({
      activeNodeId: '17',
      connectedNodeId: '17',
      connectedAt: '2025-03-01T08:30:00.250Z',
    })

    store.setDisconnected()
    // The core keeps running, so its node stays stored.
    expect(storedKeys()).toEqual({ activeNodeId: '17', connectedNodeId: null, connectedAt: null })
    expect(store.status).toBe('disconnected')
  })

  it('stores "auto" as its text and a hot switch keeps the connect time', () => {
    vi.useFakeTimers({ now: new Date('2025-03-01T08:30:00.000Z') })
    const store = useConnectionStore()
    store.setXrayRunning('auto')
    store.setConnected()
    vi.setSystemTime(new Date('2025-03-01T09:00:00.000Z'))
    store.setSwitching(true)
    store.switchedToNode(42)

    expect(store.isSwitching).toBe(false)
    expect(storedKeys()).toEqual({
      activeNodeId: '42',
      connectedNodeId: '42',
      connectedAt: '2025-03-01T08:30:00.000Z',
    })
  })

  it.each<[ConnectionStatus, ConnectionStatus, boolean]>([
    ['connected', 'disconnected', true],
    ['connecting', 'connecting', false],
    ['disconnecting', 'disconnecting', false],
    ['error', 'error', false],
    ['disconnected', 'disconnected', false],
  ])('setXrayStopped while %s leaves status %s', (before, after, clearsConnection) => {
    const store = useConnectionStore()
    store.setXrayRunning(5, snapshot)
    store.setConnected(5)
    store.status = before
    const version = store.sessionVersion

    store.setXrayStopped()

    expect(store.status).toBe(after)
    expect(store.xrayStatus).toBe('stopped')
    expect(store.activeNodeId).toBeNull()
    expect(store.session).toBeNull()
    expect(store.connectedNodeId).toBe(clearsConnection ? null : 5)
    expect(store.sessionVersion).toBe(version + 1)
    expect(storedKeys()).toEqual({ activeNodeId: null, connectedNodeId: null, connectedAt: null })
    expect(localStorage.getItem('running_session')).toBeNull()
  })

  it('persists only node, relays and context of a snapshot, in that order', () => {
    const store = useConnectionStore()
    store.setXrayRunning(17, snapshot)
    expect(localStorage.getItem('running_session')).toBe(
      JSON.stringify({ node: snapshot.node, relays: snapshot.relays, context: snapshot.context }),
    )
    expect(store.session).toEqual(snapshot)
  })

  it('moves sessionVersion on every session change but not on enqueue', async () => {
    const store = useConnectionStore()
    const steps: [string, () => unknown][] = [
      ['runSessionOperation', () => store.runSessionOperation(() => null)],
      ['invalidateOperations', () => store.invalidateOperations()],
      ['setSession', () => store.setSession(snapshot)],
      ['setXrayRunning with a snapshot', () => store.setXrayRunning(3, snapshot)],
      ['setDisconnected', () => store.setDisconnected()],
      ['clearState', () => store.clearState()],
    ]
    for (const [label, step] of steps) {
      const before = store.sessionVersion
      step()
      expect(store.sessionVersion, label).toBeGreaterThan(before)
    }
    const before = store.sessionVersion
    await store.enqueueSessionOperation(() => null)
    store.setXrayRunning(3)
    expect(store.sessionVersion).toBe(before)
  })

  // A connection that ends is a fact, not a user action: what waits behind it (a logout's
  // tear-down among them) still runs; only the heartbeats of the ended session drop.
  it('setDisconnected leaves queued session operations to run and moves the session version', async () => {
    const store = useConnectionStore()
    let release!: () => void
    const blocked = store.runSessionOperation(() => new Promise<string>((resolve) => (release = () => resolve('done'))))
    await Promise.resolve()
    const queued = store.enqueueSessionOperation(() => 'late')
    const version = store.sessionVersion
    store.setDisconnected()
    expect(store.sessionVersion).toBeGreaterThan(version)
    release()
    expect(await blocked).toBe('done')
    expect(await queued).toBe('late')
  })

  it('clearState resets everything and removes the stored choices', () => {
    const store = useConnectionStore()
    store.setXrayRunning(9, snapshot)
    store.setConnected()
    store.setSwitching(true)
    store.clearState()
    expect({
      status: store.status,
      xrayStatus: store.xrayStatus,
      activeNodeId: store.activeNodeId,
      connectedNodeId: store.connectedNodeId,
      connectedAt: store.connectedAt,
      isSwitching: store.isSwitching,
      session: store.session,
    }).toEqual({
      status: 'disconnected',
      xrayStatus: 'stopped',
      activeNodeId: null,
      connectedNodeId: null,
      connectedAt: null,
      isSwitching: false,
      session: null,
    })
    expect(storedKeys()).toEqual({ activeNodeId: null, connectedNodeId: null, connectedAt: null })
    expect(localStorage.getItem('running_session')).toBeNull()
  })
})

describe('connection store: restoreFromStorage', () => {
  it.each([
    ['auto', 'auto'],
    ['17', 17],
    ['17x', 17],
    ['0', null],
    ['x17', null],
    ['', null],
    [' 17', null],
    [null, null],
  ])('reads a stored node id %j as %j', (text, id) => {
    expect(parseStoredNodeId(text)).toBe(id)
  })

  it('with a running core restores 17 as running and connected since now when connectedAt is empty', () => {
    vi.useFakeTimers({ now: new Date('2025-05-05T10:00:00.000Z') })
    localStorage.setItem('activeNodeId', '17')
    localStorage.setItem('connectedNodeId', '17')
    localStorage.setItem('connectedAt', '')
    localStorage.setItem('running_session', JSON.stringify({ node: { id: 17 }, relays: [], context: 'k' }))
    const store = useConnectionStore()

    expect(store.restoreFromStorage(true, 10808)).toBe(true)
    expect(store.xrayStatus).toBe('running')
    expect(store.status).toBe('connected')
    expect(store.activeNodeId).toBe(17)
    expect(store.connectedNodeId).toBe(17)
    expect(store.connectedAt?.toISOString()).toBe('2025-05-05T10:00:00.000Z')
    expect(store.session).toEqual({ node: { id: 17 }, relays: [], context: 'k' })
    // Restoring neither moves the version nor writes back.
    expect(store.sessionVersion).toBe(0)
    expect(localStorage.getItem('connectedAt')).toBe('')
  })

  it('keeps a stored connect time', () => {
    localStorage.setItem('activeNodeId', '3')
    localStorage.setItem('connectedNodeId', '3')
    localStorage.setItem('connectedAt', '2025-01-02T03:04:05.678Z')
    const store = useConnectionStore()
    store.restoreFromStorage(true, 10808)
    expect(store.connectedAt?.toISOString()).toBe('2025-01-02T03:04:05.678Z')
  })

  it.each([
    ['only connectedNodeId stored', { connectedNodeId: '17' }, true, 'connected', 'stopped', null],
    ['only activeNodeId "auto"', { activeNodeId: 'auto' }, false, 'disconnected', 'running', 'auto'],
    ['both ids 0', { activeNodeId: '0', connectedNodeId: '0' }, false, 'disconnected', 'stopped', null],
    ['a snapshot that does not parse', { activeNodeId: '4', running_session: '{oops' }, false, 'disconnected', 'running', 4],
    // The host says the system proxy is not ours: the core is taken up, the connection is not.
    ['a connection whose proxy is gone', { activeNodeId: '4', connectedNodeId: '4' }, false, 'disconnected', 'running', 4, null],
  ])('with a running core and %s', (_label, stored, restored, status, xrayStatus, activeNodeId, proxyPort: number | null = 10808) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value)
    const store = useConnectionStore()
    expect(store.restoreFromStorage(true, proxyPort)).toBe(restored)
    expect(store.facts.proxy).toBe(restored)
    expect(store.status).toBe(status)
    expect(store.xrayStatus).toBe(xrayStatus)
    expect(store.activeNodeId).toBe(activeNodeId)
    expect(store.session).toBeNull()
  })

  it('without a running core only clears the three keys and keeps memory and the snapshot', () => {
    const store = useConnectionStore()
    store.setXrayRunning(8, snapshot)
    store.setConnected()
    expect(store.restoreFromStorage(false, null)).toBe(false)
    expect(store.status).toBe('connected')
    expect(store.connectedNodeId).toBe(8)
    expect(storedKeys()).toEqual({ activeNodeId: null, connectedNodeId: null, connectedAt: null })
    expect(localStorage.getItem('running_session')).not.toBeNull()
  })
})
