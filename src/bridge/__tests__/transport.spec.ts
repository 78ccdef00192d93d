import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { HostBridge, QWebChannelInstance, QtSignal } from '../transport'

type TransportModule = typeof import('../transport')

class FakeSignal<Args extends unknown[]> implements QtSignal<Args> {
  private readonly callbacks = new Set<(...args: Args) => void>()
  connect(callback: (...args: Args) => void): void {
    this.callbacks.add(callback)
  }
  disconnect(callback: (...args: Args) => void): void {
    this.callbacks.delete(callback)
  }
  fire(...args: Args): void {
    for (const callback of this.callbacks) callback(...args)
  }
}

interface SentCall {
  id: string
  name: string
  args: Record<string, unknown>
}

/** Stands in for the host's QObject: records what was invoked and fires its signals on demand. */
class FakeBridge implements HostBridge {
  readonly sent: SentCall[] = []
  readonly resolved = new FakeSignal<[string, boolean, string]>()
  readonly emitted = new FakeSignal<[string, string]>()

  invoke(id: string, name: string, argsJson: string): void {
    this.sent.push({ id, name, args: JSON.parse(argsJson) as Record<string, unknown> })
  }

  /** The last call of the given command, once it has gone out. */
  async sentCall(name: string): Promise<SentCall> {
    await vi.waitFor(() => expect(this.sent.some((call) => call.name === name)).toBe(true))
    return this.sent.filter((call) => call.name === name).at(-1)!
  }

  reply(id: string, ok: boolean, value: unknown): void {
    this.resolved.fire(id, ok, JSON.stringify(value))
  }

  emit(event: string, payload: unknown): void {
    this.emitted.fire(event, JSON.stringify(payload))
  }
}

let bridgeModule: TransportModule

beforeEach(async () => {
  // Fresh module state (installed transport, pending connection) for every test.
  vi.resetModules()
  bridgeModule = await import('../transport')
})

describe('invoke', () => {
  it("ignores an answer meant for an earlier page's call", async () => {
    const bridge = new FakeBridge()
    const before = bridgeModule.createChannelTransport(bridge)
    const after = bridgeModule.createChannelTransport(bridge)
    const old = before.invoke('is_vpn_running')
    const current = after.invoke('check_port_available', { port: 10808 })
    const settled = vi.fn()
    void current.then(settled, settled)
    bridge.reply(bridge.sent[0]!.id, true, false)
    expect(await old).toBe(false)
    await Promise.resolve()
    expect(settled).not.toHaveBeenCalled()
    bridge.reply(bridge.sent[1]!.id, true, true)
    expect(await current).toBe(true)
  })


  it.each([
    ['a number', 42],
    ['an object', { url: 'https://api.example', list: [1, 'two'] }],
    ['null (a unit result)', null],
    ['a string', 'darwin-aarch64'],
  ])('resolves with %s parsed from the reply', async (_label, value) => {
    const bridge = new FakeBridge()
    const transport = bridgeModule.createChannelTransport(bridge)

    const result = transport.invoke('some_command', { localPort: 10808 })
    const call = await bridge.sentCall('some_command')
    expect(call.args).toEqual({ localPort: 10808 })
    bridge.reply(call.id, true, value)

    await expect(result).resolves.toEqual(value)
  })

  it('sends an empty object when the command takes no arguments', async () => {
    const bridge = new FakeBridge()
    void bridgeModule.createChannelTransport(bridge).invoke('get_app_version')
    expect((await bridge.sentCall('get_app_version')).args).toEqual({})
  })

  it('rejects with the error text itself, not an Error object', async () => {
    const bridge = new FakeBridge()
    const result = bridgeModule.createChannelTransport(bridge).invoke('start_xray')
    bridge.reply((await bridge.sentCall('start_xray')).id, false, 'UPDATE_REQUIRED')

    await expect(result).rejects.toBe('UPDATE_REQUIRED')
  })

  it('matches replies to their calls when they come back out of order', async () => {
    const bridge = new FakeBridge()
    const transport = bridgeModule.createChannelTransport(bridge)
    const names = ['first', 'second', 'third']
    const results = names.map((name) => transport.invoke<string>(name))
    await bridge.sentCall('third')

    expect(new Set(bridge.sent.map((call) => call.id)).size).toBe(3)
    for (const call of [...bridge.sent].reverse()) bridge.reply(call.id, true, `answer to ${call.name}`)

    await expect(Promise.all(results)).resolves.toEqual(names.map((name) => `answer to ${name}`))
  })

  it('ignores replies for unknown or already answered ids', async () => {
    const bridge = new FakeBridge()
    const result = bridgeModule.createChannelTransport(bridge).invoke('x')
    const { id } = await bridge.sentCall('x')
    bridge.reply('999', true, 'stray')
    bridge.reply(id, true, 'right')
    bridge.reply(id, false, 'late duplicate')

    await expect(result).resolves.toBe('right')
  })

  it('rejects with a text when the reply is not JSON', async () => {
    const bridge = new FakeBridge()
    const result = bridgeModule.createChannelTransport(bridge).invoke('x')
    bridge.resolved.fire((await bridge.sentCall('x')).id, true, '{broken')

    await expect(result).rejects.toMatch(/invalid reply.*\{broken/)
  })

  it('rejects with a text when the arguments cannot be serialised', async () => {
    const bridge = new FakeBridge()
    const result = bridgeModule.createChannelTransport(bridge).invoke('x', { big: 1n })

    await expect(result).rejects.toEqual(expect.any(String))
    expect(bridge.sent).toEqual([])
  })
})

describe('listen', () => {
  /** Starts a listen and answers the host side of it with `eventId`. */
  async function listenWith(bridge: FakeBridge, transport: ReturnType<TransportModule['createChannelTransport']>,
    event: string, handler: (payload: unknown) => void, eventId: number) {
    const pending = transport.listen(event, handler)
    await vi.waitFor(() =>
      expect(bridge.sent.filter((c) => c.name === 'plugin:event|listen' && c.args.event === event)).not.toEqual([]))
    const call = bridge.sent.filter((c) => c.name === 'plugin:event|listen' && c.args.event === event).at(-1)!
    bridge.reply(call.id, true, eventId)
    return { unlisten: await pending, call }
  }

  it('registers with the host, dispatches by event name and stops after unlisten', async () => {
    const bridge = new FakeBridge()
    const transport = bridgeModule.createChannelTransport(bridge)
    const toggles: unknown[] = []
    const progress: unknown[] = []
    const progressToo: unknown[] = []

    const toggle = await listenWith(bridge, transport, 'tray://toggle-connection', (p) => toggles.push(p), 7)
    const first = await listenWith(bridge, transport, 'updater://progress', (p) => progress.push(p), 8)
    await listenWith(bridge, transport, 'updater://progress', (p) => progressToo.push(p), 9)

    expect(toggle.call.args).toEqual({ event: 'tray://toggle-connection', handler: expect.any(Number) })
    expect(first.call.args.handler).not.toBe(toggle.call.args.handler)

    bridge.emit('tray://toggle-connection', null)
    bridge.emit('updater://progress', { downloaded: 10, total: 100 })
    bridge.emit('tray://open-node-selector', null)
    expect(toggles).toEqual([null])
    expect(progress).toEqual([{ downloaded: 10, total: 100 }])
    expect(progressToo).toEqual([{ downloaded: 10, total: 100 }])

    const done = first.unlisten()
    const unlistenCall = await bridge.sentCall('plugin:event|unlisten')
    expect(unlistenCall.args).toEqual({ event: 'updater://progress', eventId: 8 })
    bridge.reply(unlistenCall.id, true, null)
    await done

    bridge.emit('updater://progress', { downloaded: 100, total: 100 })
    expect(progress).toHaveLength(1)
    expect(progressToo).toEqual([
      { downloaded: 10, total: 100 },
      { downloaded: 100, total: 100 },
    ])

    // A second unlisten asks the host nothing more.
    await first.unlisten()
    expect(bridge.sent.filter((c) => c.name === 'plugin:event|unlisten')).toHaveLength(1)
  })

  it('keeps dispatching to the other handlers when one throws', async () => {
    const bridge = new FakeBridge()
    const transport = bridgeModule.createChannelTransport(bridge)
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const seen: unknown[] = []
    await listenWith(bridge, transport, 'e', () => { throw new Error('boom') }, 1)
    await listenWith(bridge, transport, 'e', (p) => seen.push(p), 2)

    bridge.emit('e', 5)

    expect(seen).toEqual([5])
    expect(error).toHaveBeenCalled()
  })

  it('drops the handler and rejects when the host refuses the listen', async () => {
    const bridge = new FakeBridge()
    const transport = bridgeModule.createChannelTransport(bridge)
    const seen: unknown[] = []
    const pending = transport.listen('e', (p) => seen.push(p))
    bridge.reply((await bridge.sentCall('plugin:event|listen')).id, false, 'not allowed')

    await expect(pending).rejects.toBe('not allowed')
    bridge.emit('e', 1)
    expect(seen).toEqual([])
  })
})

describe('installed transport', () => {
  let originalQt: Window['qt']

  beforeEach(() => {
    originalQt = window.qt
    document.head.querySelectorAll('script').forEach((s) => s.remove())
  })

  afterEach(() => {
    window.qt = originalQt
    delete window.QWebChannel
  })

  function channelScript(): HTMLScriptElement | null {
    return document.head.querySelector('script[src="/qwebchannel.js"]')
  }

  /** A QWebChannel stand-in that publishes `objects` asynchronously, as Qt's does. */
  function fakeChannelClass(objects: Record<string, unknown>, seenTransports: unknown[]) {
    return class {
      objects = objects
      constructor(transport: unknown, onReady: (channel: QWebChannelInstance) => void) {
        seenTransports.push(transport)
        setTimeout(() => onReady(this))
      }
    }
  }

  it('lets calls made before the channel is ready wait for it', async () => {
    const bridge = new FakeBridge()
    const webChannelTransport = { send() {} }
    const seenTransports: unknown[] = []
    window.qt = { webChannelTransport }
    expect(bridgeModule.hostChannelAvailable()).toBe(true)

    const early = bridgeModule.getTransport().invoke<string>('get_platform')
    const connected = bridgeModule.connectHostTransport()

    const script = channelScript()
    expect(script).not.toBeNull()
    expect(bridge.sent).toEqual([])
    window.QWebChannel = fakeChannelClass({ bridge }, seenTransports)
    script!.dispatchEvent(new Event('load'))
    await connected

    expect(seenTransports).toEqual([webChannelTransport])
    bridge.reply((await bridge.sentCall('get_platform')).id, true, 'darwin-aarch64')
    await expect(early).resolves.toBe('darwin-aarch64')
  })

  it('fails calls at once, early and late, when the page starts without a web-channel transport', async () => {
    delete window.qt
    const early = bridgeModule.getTransport().invoke('get_platform')
    bridgeModule.startHostTransport()
    const late = bridgeModule.getTransport().invoke('get_version')

    const unavailable = expect.stringMatching(/^host bridge unavailable: /)
    await expect(early).rejects.toEqual(unavailable)
    await expect(late).rejects.toEqual(unavailable)
    await expect(bridgeModule.getTransport().listen('e', () => {})).rejects.toEqual(unavailable)
    expect(channelScript()).toBeNull()
  })

  it('does not load the channel script outside the host', async () => {
    delete window.qt
    expect(bridgeModule.hostChannelAvailable()).toBe(false)
    await expect(bridgeModule.connectHostTransport()).rejects.toThrow()
    expect(channelScript()).toBeNull()
  })

  it.each([
    ['the script fails to load', (script: HTMLScriptElement) => script.dispatchEvent(new Event('error'))],
    ['the host publishes no bridge object', (script: HTMLScriptElement) => {
      window.QWebChannel = fakeChannelClass({}, [])
      script.dispatchEvent(new Event('load'))
    }],
  ])('fails waiting calls with a text when %s', async (_label, breakChannel) => {
    window.qt = { webChannelTransport: {} }
    const early = bridgeModule.getTransport().invoke('get_platform')
    const connected = bridgeModule.connectHostTransport()
    breakChannel(channelScript()!)

    await expect(connected).rejects.toThrow()
    await expect(early).rejects.toEqual(expect.stringMatching(/^host bridge unavailable: /))
  })

  it('routes calls to the transport a test installs', async () => {
    const invoke = vi.fn(async () => 'from fake')
    const fake = { invoke, listen: vi.fn() } as unknown as import('../transport').Transport
    const early = bridgeModule.getTransport().invoke('x', { a: 1 })
    bridgeModule.setTransport(fake)

    await expect(early).resolves.toBe('from fake')
    expect(invoke).toHaveBeenCalledWith('x', { a: 1 })
  })
})
