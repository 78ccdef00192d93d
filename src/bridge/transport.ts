/**
 * The one seam between the front end and the desktop host.
 *
 * The host publishes a QObject named "bridge" over Qt WebChannel. A command goes out through
 * `invoke(id, name, argsJson)` and comes back later, possibly out of order, as the signal
 * `resolved(id, ok, payloadJson)`; host events arrive as the signal `emitted(event,
 * payloadJson)`. Everything above this module talks to a `Transport`, so tests install a fake
 * with `setTransport`.
 */

export type Unlisten = () => Promise<void>

export interface Transport {
  /** Resolves with the command's value; rejects with the host's error text (a string). */
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>
  /** Registers a handler for a host event; the returned function removes it again. */
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>
}

/** A Qt signal as QWebChannel exposes it to JavaScript. */
export interface QtSignal<Args extends unknown[]> {
  connect(callback: (...args: Args) => void): void
  disconnect(callback: (...args: Args) => void): void
}

/** The host's "bridge" object as seen through QWebChannel. */
export interface HostBridge {
  invoke(id: string, name: string, argsJson: string): void
  resolved: QtSignal<[id: string, ok: boolean, payloadJson: string]>
  emitted: QtSignal<[event: string, payloadJson: string]>
}

export interface QWebChannelInstance {
  objects: Record<string, unknown>
}

export type QWebChannelConstructor = new (
  transport: unknown,
  onReady: (channel: QWebChannelInstance) => void,
) => QWebChannelInstance

declare global {
  interface Window {
    qt?: { webChannelTransport?: unknown }
    QWebChannel?: QWebChannelConstructor
  }
}

/** Served by the host from the app's own origin, so `script-src 'self'` admits it. */
const CHANNEL_SCRIPT_URL = '/qwebchannel.js'
const BRIDGE_OBJECT = 'bridge'
const LISTEN_COMMAND = 'plugin:event|listen'
const UNLISTEN_COMMAND = 'plugin:event|unlisten'

type EventHandler = (payload: unknown) => void

interface PendingCall {
  resolve: (value: unknown) => void
  reject: (reason: string) => void
}

function parsePayload(json: string): unknown {
  return json === '' ? null : JSON.parse(json)
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

/** Builds a transport over the host's bridge object. */
export function createChannelTransport(bridge: HostBridge): Transport {
  // Ids unique to this page: after a reload the host may still answer the old page's calls, and
  // those answers must not resolve the new page's calls of the same number.
  const idPrefix = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}-`
  let lastCallId = 0
  let lastHandlerId = 0
  const pending = new Map<string, PendingCall>()
  const handlers = new Map<string, Map<number, EventHandler>>()

  bridge.resolved.connect((id, ok, payloadJson) => {
    const call = pending.get(id)
    if (!call) return
    pending.delete(id)
    let payload: unknown
    try {
      payload = parsePayload(payloadJson)
    } catch {
      call.reject(ok ? `invalid reply from the host: ${payloadJson}` : payloadJson)
      return
    }
    if (ok) call.resolve(payload)
    else call.reject(typeof payload === 'string' ? payload : JSON.stringify(payload))
  })

  bridge.emitted.connect((event, payloadJson) => {
    const listeners = handlers.get(event)
    if (!listeners || listeners.size === 0) return
    let payload: unknown
    try {
      payload = parsePayload(payloadJson)
    } catch {
      console.error(`host event ${event}: payload is not JSON`)
      return
    }
    // A copy, so a handler that unlistens does not disturb this dispatch.
    for (const handler of [...listeners.values()]) {
      try {
        handler(payload)
      } catch (error) {
        console.error(`handler of host event ${event} failed:`, error)
      }
    }
  })

  function removeHandler(event: string, handlerId: number): void {
    const listeners = handlers.get(event)
    listeners?.delete(handlerId)
    if (listeners?.size === 0) handlers.delete(event)
  }

  function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const id = `${idPrefix}${++lastCallId}`
      pending.set(id, { resolve: resolve as (value: unknown) => void, reject })
      try {
        bridge.invoke(id, cmd, JSON.stringify(args))
      } catch (error) {
        pending.delete(id)
        reject(errorText(error))
      }
    })
  }

  async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    const handlerId = ++lastHandlerId
    // Registered before the host knows of it, so no event sent in between is lost.
    let listeners = handlers.get(event)
    if (!listeners) {
      listeners = new Map()
      handlers.set(event, listeners)
    }
    listeners.set(handlerId, handler as EventHandler)

    let eventId: number
    try {
      eventId = await invoke<number>(LISTEN_COMMAND, { event, handler: handlerId })
    } catch (error) {
      removeHandler(event, handlerId)
      throw error
    }

    let listening = true
    return async () => {
      if (!listening) return
      listening = false
      removeHandler(event, handlerId)
      await invoke<null>(UNLISTEN_COMMAND, { event, eventId })
    }
  }

  return { invoke, listen }
}

// ---- the installed transport ----

interface Waiter {
  resolve: (transport: Transport) => void
  reject: (reason: string) => void
}

let installed: Transport | null = null
let failure: string | null = null
let waiters: Waiter[] = []
let connecting: Promise<Transport> | null = null

function whenReady(): Promise<Transport> {
  if (installed) return Promise.resolve(installed)
  if (failure !== null) return Promise.reject(failure)
  return new Promise((resolve, reject) => waiters.push({ resolve, reject }))
}

/** Installs the transport every caller uses; `null` goes back to waiting for one. */
export function setTransport(transport: Transport | null): void {
  installed = transport
  failure = null
  if (!transport) return
  const ready = waiters
  waiters = []
  for (const waiter of ready) waiter.resolve(transport)
}

function failTransport(reason: string): void {
  failure = reason
  const failed = waiters
  waiters = []
  for (const waiter of failed) waiter.reject(reason)
}

const deferredTransport: Transport = {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    return whenReady().then((transport) => transport.invoke<T>(cmd, args))
  },
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    return whenReady().then((transport) => transport.listen<T>(event, handler))
  },
}

/**
 * The transport to call the host with. Calls made before one is installed wait for it, and
 * fail with the reason when connecting to the host failed.
 */
export function getTransport(): Transport {
  return deferredTransport
}

/** True when the page runs inside the desktop host's web view. */
export function hostChannelAvailable(): boolean {
  return window.qt?.webChannelTransport != null
}

function loadChannelScript(): Promise<QWebChannelConstructor> {
  return new Promise((resolve, reject) => {
    const script = document.createElement('script')
    script.src = CHANNEL_SCRIPT_URL
    script.onload = () => {
      if (window.QWebChannel) resolve(window.QWebChannel)
      else reject(new Error(`${CHANNEL_SCRIPT_URL} did not define QWebChannel`))
    }
    script.onerror = () => reject(new Error(`could not load ${CHANNEL_SCRIPT_URL}`))
    document.head.appendChild(script)
  })
}

async function openHostChannel(): Promise<Transport> {
  const channelTransport = window.qt?.webChannelTransport
  if (channelTransport == null) throw new Error('not running inside the desktop host')
  const QWebChannel = window.QWebChannel ?? (await loadChannelScript())
  const channel = await new Promise<QWebChannelInstance>((resolve) => {
    new QWebChannel(channelTransport, resolve)
  })
  const bridge = channel.objects[BRIDGE_OBJECT] as HostBridge | undefined
  if (!bridge) throw new Error(`the host published no "${BRIDGE_OBJECT}" object`)
  return createChannelTransport(bridge)
}

/**
 * Start-up: connects in the background inside the host; without a web-channel transport there is
 * no host to wait for, so every call fails at once and settles the way its wrapper says.
 */
export function startHostTransport(): void {
  if (!hostChannelAvailable()) {
    failTransport('host bridge unavailable: not running inside the desktop host')
    return
  }
  connectHostTransport().catch((error: unknown) => console.error('host bridge:', error))
}

/** Connects to the host once and installs the result as the transport. */
export function connectHostTransport(): Promise<Transport> {
  connecting ??= openHostChannel().then(
    (transport) => {
      setTransport(transport)
      return transport
    },
    (error: unknown) => {
      connecting = null
      failTransport(`host bridge unavailable: ${errorText(error)}`)
      throw error
    },
  )
  return connecting
}
