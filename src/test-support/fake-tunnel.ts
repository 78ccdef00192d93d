/**
 * The host's tunnel commands over a small model of the machine, for front-end tests: a core that
 * runs or not (with the configuration it got and its traffic counters), the system proxy, the
 * kill switch and the local ports in use. A test faults a command (`fail`), holds it until it
 * releases it (`hold`), or changes the model behind the page's back (a crash, a foreign proxy).
 *
 * A faulted command fails the way the host's does: after the side effects the host has already
 * carried out by then (a start has stopped the old core, `set_proxy` has written the proxy before
 * its read-back failed, an enable has flushed the rules that were active, a relay change has removed the outbounds it
 * replaces). `fail(cmd, text, 'before')` fails before anything changed instead, as a refused
 * argument, the release gate or an enable whose flush of the active rules pfctl refused (they
 * stay loaded); `'spawn'` fails a start whose new core does not come up (the old one stopped, the
 * system proxy untouched); `'partway'` fails a command half-way through: `clear_proxy` after the
 * SOCKS proxy went off, with the web proxies it did not reach still on (so the proxy reads as it
 * was), `start_vpn` after its core started, with the proxy still on the old port whose core it
 * stopped, `stop_vpn` after the proxy went off and before the core stopped, an enable after its
 * rules were loaded (pf would not enable, or the anchor was not seen), with the flag left off.
 *
 * Every start waits for its core, as the host does: a core that cannot open one of its inbounds
 * (another program holds the local port or a LAN port) exits during its start, which fails with
 * the core's own line and leaves no core. A core can also die only after its start was answered:
 * at once (`exitAfterStart = 'at once'`), or after the host next said it runs (`'later'`).
 */
import type { FakeHost } from './fake-host'

export interface ProxyState {
  enable: boolean
  host: string
  port: number
}

type Args = Record<string, unknown>

/**
 * Where a faulted command fails: after the host's side effects up to the failing step, before any,
 * for the starts when the new core does not come up (the old one stopped, nothing else done), or
 * half-way through a command of several host steps.
 */
export type FailurePoint = 'after' | 'before' | 'spawn' | 'partway'

interface Failure {
  text: string
  point: FailurePoint
  once: boolean
}

export const UPDATE_REQUIRED = 'UPDATE_REQUIRED'
/** How the host fails a start whose core exited while it opened its inbounds. */
export function coreExitedText(listen: string, port: number): string {
  return `启动 xray 失败: Failed to start: listen tcp ${listen}:${port}: bind: address already in use`
}
export const PFCTL_DENIED = 'pfctl -a com.tervanox.killswitch -f /etc/pf.anchors/com.tervanox.killswitch 失败（需要管理员权限）: pfctl: /dev/pf: Permission denied'

// The commands the host refuses while an update is forced, before they change anything.
const GATED = new Set(['start_vpn', 'start_xray', 'restart_xray_process', 'set_proxy'])

export class FakeTunnel {
  /** The core the host holds: the configuration it runs and the port it was started on. */
  core: { config: Record<string, unknown>; localPort: number } | null = null
  /** The last configuration written (its `config.json`), which outlives a stopped core. */
  configOnDisk: { config: Record<string, unknown>; localPort: number } | null = null
  /** The held core is not running: it died, or a start failed after writing its configuration. */
  crashed = false
  /** The core died after the front end last asked the host whether it runs. */
  deathUnseen = false
  counters = { upload: 0, download: 0 }
  proxy: ProxyState = { enable: false, host: '', port: 0 }
  /** The system proxy was last set by another program, not through our commands. */
  proxyForeign = false
  /** The rules of ours pf holds (the addresses let out), whether or not the host's flag knows of them. */
  killSwitch: string[] | null = null
  /**
   * The rules were loaded by an enable that failed after that (pf would not enable, or the anchor
   * was not seen): the host's flag is off, its anchor file says that rules may be loaded.
   */
  killSwitchHalfLoaded = false
  /**
   * The next core started dies after the host answered its start with success: at once, or once
   * the host has said it runs one more time; `'every'` makes every core started die so, later.
   */
  exitAfterStart: 'at once' | 'later' | 'every' | null = null
  /** The running core dies once the host has said it runs. */
  private dieAfterQuestion = false
  /** The commands whose injected failure fired, in order. */
  readonly fired: string[] = []
  /** pfctl refuses every change, as on an install without administrator rights. */
  unprivileged = false
  /** The host's release gate refuses the commands that start traffic. */
  updateRequired = false
  /** Ports some other program holds. */
  readonly takenPorts = new Set<number>()
  /** The first free port `find_available_port` reports; 0 when none is found. */
  nextFreePort: number | null = null
  probeOk = true
  exitIp: string | null = '198.51.100.77'
  /** Outbound tags and outbounds of every accepted relay delta. */
  readonly relayDeltas: { remove: string[]; add: Record<string, unknown>[] }[] = []
  readonly coreStarts: Record<string, unknown>[] = []

  private readonly failures = new Map<string, Failure>()
  private readonly holds = new Map<string, Promise<void>>()

  /** Makes `cmd` fail with `text` until `heal`; "" fails without a text. */
  fail(cmd: string, text: string, point: FailurePoint = 'after'): this {
    this.failures.set(cmd, { text, point, once: false })
    return this
  }

  /** Makes only the next call of `cmd` fail with `text`. */
  failOnce(cmd: string, text: string, point: FailurePoint = 'after'): this {
    this.failures.set(cmd, { text, point, once: true })
    return this
  }

  /** Whether the next call of `cmd` fails. */
  failing(cmd: string): boolean {
    return this.failures.has(cmd)
  }

  heal(cmd: string): this {
    this.failures.delete(cmd)
    return this
  }

  /** Holds every call of `cmd` until the returned function is called. */
  hold(cmd: string): () => void {
    let release!: () => void
    this.holds.set(
      cmd,
      new Promise<void>((resolve) => {
        release = () => {
          this.holds.delete(cmd)
          resolve()
        }
      }),
    )
    return release
  }

  private setOwnProxy(host: string, port: number): void {
    this.proxy = { enable: true, host, port }
    this.proxyForeign = false
  }

  /** Another program sets the system proxy (or turns it off). */
  setForeignProxy(proxy: ProxyState): void {
    this.proxy = proxy
    if (proxy.enable) this.proxyForeign = true
  }

  /** The core died on its own. */
  crash(): void {
    if (this.coreRunning) this.deathUnseen = true
    this.crashed = true
  }

  /** The address the running core's direct-mode "proxy" outbound connects to. */
  proxyAddress(): string | undefined {
    const outbounds = (this.core?.config.outbounds ?? []) as { tag?: string; settings?: { vnext?: { address?: string }[] } }[]
    return outbounds.find((outbound) => outbound.tag === 'proxy')?.settings?.vnext?.[0]?.address
  }

  /** The host's kill-switch flag: an enable completed and nothing flushed since. */
  get killSwitchFlag(): boolean {
    return this.killSwitch !== null && !this.killSwitchHalfLoaded
  }

  get coreRunning(): boolean {
    return this.core !== null && !this.crashed
  }

  /** The ports the running core's local inbounds listen on. */
  private corePorts(): number[] {
    if (!this.coreRunning) return []
    const inbounds = (this.core!.config.inbounds ?? []) as { port?: number }[]
    return inbounds.map((inbound) => Number(inbound.port)).filter((port) => port > 0)
  }

  private portFree(port: number): boolean {
    return !this.takenPorts.has(port) && !this.corePorts().includes(port)
  }

  private startCore({ config, localPort }: Args): void {
    this.runCore({ config: JSON.parse(String(config)) as Record<string, unknown>, localPort: Number(localPort) })
    this.coreStarts.push(this.core!.config)
  }

  /** The first inbound of `config` that another program holds, as the core names it. */
  private heldInbound(config: Record<string, unknown>): { listen: string; port: number } | null {
    const inbounds = (config.inbounds ?? []) as { listen?: string; port?: number }[]
    for (const inbound of inbounds) {
      if (typeof inbound.port === 'number' && this.takenPorts.has(inbound.port)) {
        return { listen: inbound.listen ?? '0.0.0.0', port: inbound.port }
      }
    }
    return null
  }

  /**
   * Runs `core`. One that cannot open an inbound exits during its start: the host, which waits
   * for it, lets go of it and fails the start with the core's line. One set to die after its start
   * dies once the host has answered.
   */
  private runCore(core: { config: Record<string, unknown>; localPort: number }): void {
    this.core = core
    this.configOnDisk = core
    this.crashed = false
    this.deathUnseen = false
    this.dieAfterQuestion = false
    this.counters = { upload: 0, download: 0 }
    const held = this.heldInbound(core.config)
    if (held) {
      this.core = null
      throw coreExitedText(held.listen, held.port)
    }
    const exit = this.exitAfterStart
    if (exit === 'at once') {
      this.exitAfterStart = null
      this.crash()
    } else if (exit === 'later' || exit === 'every') {
      if (exit === 'later') this.exitAfterStart = null
      this.dieAfterQuestion = true
    }
  }

  /** The host said the core runs: one set to die after that dies now. */
  private saidRunning(): boolean {
    const running = this.coreRunning
    if (running && this.dieAfterQuestion) {
      this.dieAfterQuestion = false
      this.crash()
    }
    return running
  }

  /** The outbounds of the running core with `remove` taken out and `add` put in, as the core's API does them. */
  private swapOutbounds(remove: string[], add: Record<string, unknown>[]): void {
    if (!this.core) return
    const kept = ((this.core.config.outbounds ?? []) as { tag?: string }[]).filter((outbound) => !remove.includes(String(outbound.tag)))
    this.core = { ...this.core, config: { ...this.core.config, outbounds: [...kept, ...add] } }
  }

  /** The host lets go of its core whatever the kill gave. */
  private stopCore(): void {
    this.core = null
    this.crashed = false
    this.deathUnseen = false
    this.dieAfterQuestion = false
  }

  /** What the host has done when `cmd` fails at its usual point. */
  private readonly sideEffects: Record<string, (args: Args) => void> = {
    // The old core is stopped and the new configuration written before the spawn fails.
    start_xray: ({ config, localPort }) => {
      this.stopCore()
      this.configOnDisk = { config: JSON.parse(String(config)) as Record<string, unknown>, localPort: Number(localPort) }
    },
    restart_xray_process: () => this.stopCore(),
    // The new core runs; the system proxy was written and its read-back failed.
    start_vpn: (args) => {
      this.startCore(args)
      this.setOwnProxy('127.0.0.1', Number(args.localPort))
    },
    // The outbounds it replaces are gone; the core refused the new ones.
    apply_relay_delta: ({ removeTagsJson }) => {
      if (this.coreRunning) this.swapOutbounds(JSON.parse(String(removeTagsJson)) as string[], [])
    },
    // The proxy is off; the core's kill failed, and the host forgot it all the same.
    stop_vpn: () => {
      this.proxy = { ...this.proxy, enable: false }
      this.stopCore()
    },
    stop_xray: () => this.stopCore(),
    set_proxy: ({ host, port }) => this.setOwnProxy(String(host), Number(port)),
    // The active rules are flushed before the new ones are refused ("before": the flush itself
    // was refused, and the old rules hold). Half-loaded rules are no active switch: nothing
    // flushes them first, and a refused load leaves them.
    enable_kill_switch: () => {
      if (!this.killSwitchHalfLoaded) this.killSwitch = null
    },
  }

  /** What the host has done when a command of several host steps fails half-way through. */
  private readonly partwayFailures: Record<string, (args: Args) => void> = {
    // The SOCKS proxy is off; the web proxies it did not reach are on, and the proxy reads as it was.
    clear_proxy: () => {},
    // The new core runs; setting the proxy failed before it moved, so it points at the old core's
    // port, where nothing listens any more.
    start_vpn: (args) => this.startCore(args),
    // The proxy is off, and the command ends there: the core still runs.
    stop_vpn: () => {
      this.proxy = { ...this.proxy, enable: false }
    },
    // The rules are loaded; pf would not enable, or the anchor was not seen in the main ruleset.
    // Without administrator rights the load itself is refused: nothing gets that far.
    enable_kill_switch: ({ nodeIps }) => {
      if (this.unprivileged) return
      this.killSwitch = [...(nodeIps as string[])]
      this.killSwitchHalfLoaded = true
    },
  }

  /** What the host has done when a start fails because its new core does not come up. */
  private readonly spawnFailures: Record<string, (args: Args) => void> = {
    // The old core is stopped and the new configuration written; the system proxy is untouched.
    start_xray: (args) => this.sideEffects.start_xray!(args),
    start_vpn: (args) => this.sideEffects.start_xray!(args),
    restart_xray_process: () => this.stopCore(),
  }

  install(host: FakeHost): this {
    const handlers: Record<string, (args: Args) => unknown> = {
      is_vpn_running: () => {
        this.deathUnseen = false
        return this.saidRunning()
      },
      check_port_available: ({ port }) => this.portFree(Number(port)),
      find_available_port: ({ startPort }) => {
        if (this.nextFreePort === 0) throw '没有可用端口'
        if (this.nextFreePort !== null) return this.nextFreePort
        let port = Number(startPort)
        while (!this.portFree(port)) port += 1
        return port
      },
      start_xray: (args) => {
        if (!this.coreRunning && this.takenPorts.has(Number(args.localPort))) throw `端口 ${String(args.localPort)} 已被占用，请在设置中更换端口`
        this.startCore(args)
        return null
      },
      stop_xray: () => {
        this.stopCore()
        return null
      },
      // Core and system proxy together, as the host's combined commands do.
      start_vpn: (args) => {
        handlers.start_xray!(args)
        this.setOwnProxy('127.0.0.1', Number(args.localPort))
        return null
      },
      stop_vpn: () => {
        this.proxy = { ...this.proxy, enable: false }
        return handlers.stop_xray!({})
      },
      // The configuration on disk starts again, also after the core was stopped.
      restart_xray_process: () => {
        if (!this.configOnDisk) throw '没有配置文件，无法重启'
        this.runCore(this.configOnDisk)
        return null
      },
      // The host cannot tell a core that died from one that was never started: the front end
      // asks about a core it believes in, and anything but a live one is "crashed" then.
      check_xray_health: ({ wasRunning }) => {
        this.deathUnseen = false
        return this.saidRunning() ? 'running' : wasRunning ? 'crashed' : 'stopped'
      },
      get_xray_stats: () => JSON.stringify(this.coreRunning ? this.counters : { upload: 0, download: 0 }),
      apply_relay_delta: ({ removeTagsJson, addOutboundsJson }) => {
        if (!this.coreRunning) throw 'xray api: connection refused'
        const delta = { remove: JSON.parse(String(removeTagsJson)) as string[], add: JSON.parse(String(addOutboundsJson)) as Record<string, unknown>[] }
        this.relayDeltas.push(delta)
        this.swapOutbounds(delta.remove, delta.add)
        return null
      },
      set_proxy: ({ host: proxyHost, port }) => {
        this.setOwnProxy(String(proxyHost), Number(port))
        return null
      },
      clear_proxy: () => {
        this.proxy = { ...this.proxy, enable: false }
        return null
      },
      get_system_proxy_info: () => ({ ...this.proxy }),
      enable_kill_switch: ({ nodeIps }) => {
        if (this.unprivileged) throw PFCTL_DENIED
        this.killSwitch = [...(nodeIps as string[])]
        this.killSwitchHalfLoaded = false
        return null
      },
      // Nothing of ours loaded (no flag, no anchor file): nothing to refuse.
      disable_kill_switch: () => {
        if (this.killSwitch !== null && this.unprivileged) throw PFCTL_DENIED
        this.killSwitch = null
        this.killSwitchHalfLoaded = false
        return null
      },
      is_kill_switch_active: () => this.killSwitchFlag,
      probe_tunnel: () => {
        if (!this.probeOk || !this.coreRunning) throw '探测失败: timeout'
        return 42
      },
      get_exit_ip: () => {
        if (!this.exitIp) throw '无法获取出口 IP'
        return this.exitIp
      },
      update_tray: () => null,
    }
    for (const [cmd, handler] of Object.entries(handlers)) {
      host.on(cmd, async (args) => {
        const held = this.holds.get(cmd)
        if (held) await held
        if (this.updateRequired && GATED.has(cmd)) throw UPDATE_REQUIRED
        const failure = this.failures.get(cmd)
        if (failure) {
          if (failure.once) this.failures.delete(cmd)
          this.fired.push(cmd)
          const effects =
            failure.point === 'spawn'
              ? (this.spawnFailures[cmd] ?? this.sideEffects[cmd])
              : failure.point === 'partway'
                ? (this.partwayFailures[cmd] ?? this.sideEffects[cmd])
                : failure.point === 'after'
                  ? this.sideEffects[cmd]
                  : undefined
          try {
            effects?.(args)
          } catch {
            // A start whose core could not open its inbounds got no further either.
          }
          throw failure.text
        }
        return handler(args)
      })
    }
    return this
  }

  /**
   * An update is offered, and its install fails with `text` after the exit clean-up, as in a
   * build that is not in an application bundle.
   */
  failUpdateInstall(host: FakeHost, text: string): this {
    host.answer('check_app_update', { version: '1.0.20', notes: '' })
    host.on('install_app_update', () => {
      this.exitCleanup()
      throw text
    })
    return this
  }

  /**
   * The exit clean-up an update install runs before it replaces the application: the kill
   * switch, the system proxy, then the core.
   */
  exitCleanup(): void {
    // A core that died unseen before is as unseen after: nobody has asked about it yet.
    const ran = this.coreRunning || this.deathUnseen
    if (!this.unprivileged) {
      this.killSwitch = null
      this.killSwitchHalfLoaded = false
    }
    this.proxy = { ...this.proxy, enable: false }
    this.stopCore()
    // Gone behind the front end's back, as a crash is.
    this.deathUnseen = ran
  }
}
