/**
 * What the session owner's files share: the stores they work on, and the ledger the owner keeps
 * beside the connection store's facts, for each store (so for each run of the front end).
 */
import { useConnectionStore, type ActionKind } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { useServersStore } from '@/stores/servers'
import { useSettingsStore } from '@/stores/settings'

export function stores() {
  return {
    connection: useConnectionStore(),
    servers: useServersStore(),
    settings: useSettingsStore(),
    debug: useDebugStore(),
    release: useReleaseStore(),
  }
}

/** What restarts under way owe the user: the connection as the first of them found it. */
export interface Owed {
  /** A core ran, or a crashed one was on its way back: one runs again. */
  running: boolean
  /** The connection was up: it is up again, the system proxy on the core that runs. */
  connected: boolean
}

export interface Ledger {
  /** Crash restarts under way: until each has its answer, the settling leaves the connection to it. */
  recoveries: number
  /**
   * Crash restarts since a beat last found the core alive, or the user last acted: a core found dead
   * at the next check after its crash restart died right after it, however long that check came after.
   */
  crashRestarts: number
  /** What a restart that took the connection down owes, until an operation that ends current pays it. */
  owed: Owed | null
  /** The operation running now (operations never overlap); null between them. */
  run: Run | null
}

/** An operation as it runs: its kind, and whether it failed to do what it was for. */
export interface Run {
  kind: ActionKind
  unfinished: boolean
}

/** A value kept for each connection store (so for each run of the front end), made on first use. */
export function perStore<T>(make: () => T): () => T {
  const values = new WeakMap<object, T>()
  return () => {
    const connection = useConnectionStore()
    let value = values.get(connection)
    if (value === undefined) values.set(connection, (value = make()))
    return value
  }
}

export const ledger = perStore<Ledger>(() => ({ recoveries: 0, crashRestarts: 0, owed: null, run: null }))

/**
 * The running operation failed to do what it was for, without a text of its own on the home page
 * (a standing condition says why, or there was nothing it could do): the failures of its kind said
 * before stay.
 */
export function unfinished(): void {
  const run = ledger().run
  if (run) run.unfinished = true
}

/**
 * The running operation failed with `text`: the home page's line says it, as a failure of the
 * operation's kind, until an action of that kind ends without failure. Said only by an operation
 * that is still current.
 */
export function report(text: string): void {
  const run = ledger().run
  stores().connection.reportFailure(run?.kind ?? 'restart', text)
  unfinished()
}
