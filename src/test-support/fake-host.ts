/**
 * A stand-in for the desktop host behind the bridge transport, for unit tests. Commands are
 * answered by handlers a test installs; a command without a handler rejects the way the host
 * rejects an unknown name. It also keeps store-plug-in files in memory.
 */
import type { Transport, Unlisten } from '@/bridge/transport'

type Handler = (args: Record<string, unknown>) => unknown

export interface RecordedCall {
  cmd: string
  args: Record<string, unknown>
}

export class FakeHost implements Transport {
  readonly calls: RecordedCall[] = []
  private readonly handlers = new Map<string, Handler>()
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>()

  /** Answers `cmd` with the handler's value; a thrown value becomes the rejection. */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler)
    return this
  }

  /** Answers `cmd` with a fixed value. */
  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value)
  }

  /** Rejects `cmd` with the error text. */
  reject(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text
    })
  }

  /** Holds every later call of `cmd` until `until` settles, then answers as before. */
  hold(cmd: string, until: Promise<unknown>): this {
    const handler = this.handlers.get(cmd)
    if (!handler) throw new Error(`no handler for ${cmd} to hold`)
    return this.on(cmd, async (args) => {
      await until
      return handler(args)
    })
  }

  /** Makes `cmd` unknown again, as on a host that does not have it yet. */
  forget(cmd: string): this {
    this.handlers.delete(cmd)
    return this
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args })
    const handler = this.handlers.get(cmd)
    if (!handler) return Promise.reject(`Command ${cmd} not found`)
    try {
      return Promise.resolve(handler(args)) as Promise<T>
    } catch (error) {
      return Promise.reject(error)
    }
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    this.calls.push({ cmd: 'plugin:event|listen', args: { event } })
    let set = this.listeners.get(event)
    if (!set) {
      set = new Set()
      this.listeners.set(event, set)
    }
    const entry = handler as (payload: unknown) => void
    set.add(entry)
    return async () => {
      set.delete(entry)
    }
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload)
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0
  }

  /** The commands called, in order, optionally only those named. */
  commands(...names: string[]): string[] {
    return this.calls.map((c) => c.cmd).filter((cmd) => names.length === 0 || names.includes(cmd))
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
  }
}

/**
 * The store plug-in over in-memory files: `saved` holds what `save` wrote, `live` what the host
 * holds in memory. `failLoad` makes the next loads fail.
 */
export class FakeStoreFiles {
  readonly saved = new Map<string, Record<string, unknown>>()
  private readonly live = new Map<number, { path: string; data: Record<string, unknown> }>()
  private readonly ridByPath = new Map<string, number>()
  private nextRid = 1
  failLoad = 0

  install(host: FakeHost): this {
    host.on('plugin:store|load', ({ path }) => {
      if (this.failLoad > 0) {
        this.failLoad -= 1
        throw `failed to read ${String(path)}`
      }
      const file = String(path)
      const known = this.ridByPath.get(file)
      if (known !== undefined) return known
      const rid = this.nextRid++
      this.ridByPath.set(file, rid)
      this.live.set(rid, { path: file, data: { ...(this.saved.get(file) ?? {}) } })
      return rid
    })
    host.on('plugin:store|get', ({ rid, key }) => {
      const data = this.store(rid).data
      const name = String(key)
      return name in data ? [data[name], true] : [null, false]
    })
    host.on('plugin:store|set', ({ rid, key, value }) => {
      this.store(rid).data[String(key)] = value
      return null
    })
    host.on('plugin:store|delete', ({ rid, key }) => {
      const data = this.store(rid).data
      const existed = String(key) in data
      delete data[String(key)]
      return existed
    })
    host.on('plugin:store|save', ({ rid }) => {
      const store = this.store(rid)
      this.saved.set(store.path, { ...store.data })
      return null
    })
    return this
  }

  private store(rid: unknown): { path: string; data: Record<string, unknown> } {
    const store = this.live.get(Number(rid))
    if (!store) throw `store ${String(rid)} not found`
    return store
  }
}
