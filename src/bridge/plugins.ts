/**
 * Thin wrappers for the framework plug-in commands the front end calls directly. Unlike the
 * application's own commands they keep the host's rejection: callers decide what a failure means.
 */
import { getTransport, type Unlisten } from './transport'

function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return getTransport().invoke<T>(command, args)
}

// ---- store: key-value files in the application data directory ----

export interface StoreHandle {
  readonly rid: number
  /** The value under `key`, or undefined when the key is absent. */
  get<T>(key: string): Promise<T | undefined>
  set(key: string, value: unknown): Promise<void>
  /** Whether the key existed. */
  delete(key: string): Promise<boolean>
  /** Writes the store to its file; changes before that live in the host's memory only. */
  save(): Promise<void>
}

/** Loads (or finds the already loaded) store file `path` and returns a handle to it. */
export async function loadStore(path: string): Promise<StoreHandle> {
  const rid = await call<number>('plugin:store|load', { path })
  return {
    rid,
    async get<T>(key: string) {
      const [value, exists] = await call<[T, boolean]>('plugin:store|get', { rid, key })
      return exists ? value : undefined
    },
    async set(key: string, value: unknown) {
      await call<null>('plugin:store|set', { rid, key, value })
    },
    delete: (key: string) => call<boolean>('plugin:store|delete', { rid, key }),
    async save() {
      await call<null>('plugin:store|save', { rid })
    },
  }
}

// ---- dialog: native message and question boxes ----

export type DialogKind = 'info' | 'warning' | 'error'

export interface MessageOptions {
  title?: string
  kind?: DialogKind
  okLabel?: string
}

export interface AskOptions extends MessageOptions {
  cancelLabel?: string
}

export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await call<null>('plugin:dialog|message', { message: text, ...options })
}

/** A yes/no question; true for yes. */
export const ask = (text: string, options: AskOptions = {}): Promise<boolean> =>
  call<boolean>('plugin:dialog|ask', { message: text, ...options })

// ---- opener, process, autostart ----

/** Opens a URL in the system's browser (or the program named by `openWith`). */
export async function openUrl(url: string, openWith?: string): Promise<void> {
  await call<null>('plugin:opener|open_url', openWith === undefined ? { url } : { url, with: openWith })
}

/** Restarts the application; the page goes away with it. */
export async function restartApp(): Promise<void> {
  await call<null>('plugin:process|restart')
}

export async function enableAutostart(): Promise<void> {
  await call<null>('plugin:autostart|enable')
}

export async function disableAutostart(): Promise<void> {
  await call<null>('plugin:autostart|disable')
}

export const isAutostartEnabled = (): Promise<boolean> => call<boolean>('plugin:autostart|is_enabled')

// ---- events and the main window ----

export type { Unlisten }

/** Listens for a host event until the returned function is called. */
export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return getTransport().listen<T>(event, handler)
}

export const CLOSE_REQUESTED_EVENT = 'window://close-requested'

export async function hideWindow(): Promise<void> {
  await call<null>('plugin:window|hide')
}

export async function destroyWindow(): Promise<void> {
  await call<null>('plugin:window|destroy')
}

export interface CloseRequest {
  /** Keeps the window open; without it the window is destroyed once the handler returns. */
  preventDefault(): void
}

/**
 * Takes over the main window's close button: while listening, the host no longer closes the
 * window itself but reports each request here.
 */
export function onCloseRequested(handler: (request: CloseRequest) => void | Promise<void>): Promise<Unlisten> {
  return listen<unknown>(CLOSE_REQUESTED_EVENT, () => {
    let prevented = false
    const request: CloseRequest = {
      preventDefault: () => {
        prevented = true
      },
    }
    void (async () => {
      try {
        await handler(request)
      } catch (error) {
        console.error('close request handler failed:', error)
      }
      if (!prevented) await destroyWindow().catch((error: unknown) => console.error('window destroy:', error))
    })()
  })
}
