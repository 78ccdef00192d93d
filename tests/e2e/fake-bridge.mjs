// A fake desktop host for the built front end in Chromium: it publishes a "bridge" object
// through a QWebChannel stand-in, answers commands from a table, keeps store-plug-in files in
// memory and records every call, so the real transport and stores run unchanged on top of it.
//
// Installed with `context.addInitScript(installFakeBridge, config)`; the page then exposes
// `window.__fakeHost` with `calls`, `emit(event, payload)` and `answer(cmd, value)`. An answer
// `{ error }` rejects; `{ hold: true }` is never answered; `{ byArg, values, otherwise }` answers by
// the value of one argument. Unless a test answers it, `is_vpn_running` says whether the core the
// page started last still runs, as the host would when the page asks after a start.

/** Runs inside the page before any of its scripts. */
export function installFakeBridge(config) {
  const answers = new Map(Object.entries(config.answers ?? {}))
  const files = new Map(Object.entries(config.files ?? {}).map(([p, data]) => [p, { ...data }]))
  const rids = new Map()
  const calls = []
  let nextEventId = 1
  // The core, as the page's own start and stop commands left it.
  let coreRunning = false
  const coreAfter = { start_xray: true, start_vpn: true, restart_xray_process: true, stop_xray: false, stop_vpn: false }

  const signal = () => {
    const callbacks = new Set()
    return {
      connect: (cb) => callbacks.add(cb),
      disconnect: (cb) => callbacks.delete(cb),
      fire: (...args) => callbacks.forEach((cb) => cb(...args)),
    }
  }

  const storeCommands = {
    load: ({ path }) => {
      if (!files.has(path)) files.set(path, {})
      if (!rids.has(path)) rids.set(path, rids.size + 1)
      return rids.get(path)
    },
    get: ({ rid, key }) => {
      const data = fileOf(rid)
      return key in data ? [data[key], true] : [null, false]
    },
    set: ({ rid, key, value }) => {
      fileOf(rid)[key] = value
      return null
    },
    delete: ({ rid, key }) => {
      const data = fileOf(rid)
      const existed = key in data
      delete data[key]
      return existed
    },
    save: () => null,
  }

  function fileOf(rid) {
    for (const [path, id] of rids) if (id === rid) return files.get(path)
    throw `store ${rid} not found`
  }

  function handle(name, args) {
    const store = /^plugin:store\|(\w+)$/.exec(name)
    if (store && storeCommands[store[1]]) return storeCommands[store[1]](args)
    if (name === 'plugin:event|listen') return nextEventId++
    if (name === 'plugin:event|unlisten') return null
    if (answers.has(name)) {
      let answer = answers.get(name)
      // { byArg: 'address', values: { ... }, otherwise }: the answer picked by one argument.
      if (answer && typeof answer === 'object' && 'byArg' in answer) {
        const key = String(args[answer.byArg])
        answer = key in answer.values ? answer.values[key] : answer.otherwise
      }
      if (answer && typeof answer === 'object' && 'error' in answer) throw answer.error
      if (name in coreAfter) coreRunning = coreAfter[name]
      return answer
    }
    if (name === 'is_vpn_running') return coreRunning
    // The host always has the autostart plug-in; the settings store asks it at start.
    if (name === 'plugin:autostart|is_enabled') return false
    throw `Command ${name} not found`
  }

  const bridge = {
    resolved: signal(),
    emitted: signal(),
    invoke(id, name, argsJson) {
      const args = JSON.parse(argsJson)
      calls.push({ name, args })
      if (answers.get(name)?.hold) return // never answered
      setTimeout(() => {
        try {
          bridge.resolved.fire(id, true, JSON.stringify(handle(name, args) ?? null))
        } catch (error) {
          bridge.resolved.fire(id, false, JSON.stringify(String(error)))
        }
      }, 0)
    },
  }

  window.qt = { webChannelTransport: {} }
  window.QWebChannel = class {
    constructor(_transport, onReady) {
      this.objects = { bridge }
      setTimeout(() => onReady(this), 0)
    }
  }
  window.__fakeHost = {
    calls,
    files,
    names: () => calls.map((c) => c.name),
    answer: (name, value) => answers.set(name, value),
    emit: (event, payload) => bridge.emitted.fire(event, JSON.stringify(payload ?? null)),
  }
}

/** The answers of a host whose commands all succeed quietly. */
export const quietHost = {
  write_log: null,
  refresh_remote_endpoints: null,
  get_api_base_url: 'https://api.quorvane.invalid/api/v1',
  check_client_version: {
    status: 'ok',
    current_version: '1.0.13',
    latest_version: '1.0.13',
    min_version: '1.0.0',
    update_url: '',
    changelog: '',
    force_message: '',
  },
  'plugin:window|hide': null,
  'plugin:opener|open_url': null,
  quit_app: null,
}
