/**
 * The host's tunnel commands over a small model of the machine, for front-end tests: a core that
 * runs or not (with the configuration it got and its traffic counters), the system proxy, the
 * kill switch and the local ports in use. A test faults a command (`fail`), holds it until it
 * releases it (`hold`), or changes the model behind the page's back (a crash, a foreign proxy).
 */
import type { FakeHost } from './fake-host'

export interface ProxyState {
  enable: boolean
  host: string
  port: number
}

type Args = Record<string, unknown>

export class FakeTunnel {
  core: { config: Record<string, unknown>; localPort: number } | null = null
  crashed = false
  counters = { upload: 0, download: 0 }
  proxy: ProxyState = { enable: false, host: '', port: 0 }
  killSwitch: string[] | null = null
  /** Ports some other program holds. */
  readonly takenPorts = new Set<number>()
  /** The first free port `find_available_port` reports; 0 when none is found. */
  nextFreePort: number | null = null
  probeOk = true
  exitIp: string | null = '198.51.100.77'
  /** Outbound tags and outbounds of every accepted relay delta. */
  readonly relayDeltas: { remove: string[]; add: Record<string, unknown>[] }[] = []
  readonly coreStarts: Record<string, unknown>[] = []

  private readonly failures = new Map<string, string>()
  private readonly failOnceFor = new Map<string, string>()
  private readonly holds = new Map<string, Promise<void>>()

  /** Makes `cmd` fail with `text` until `heal`; "" fails without a text. */
  fail(cmd: string, text: string): this {
    this.failures.set(cmd, text)
    return this
  }

  /** Makes only the next call of `cmd` fail with `text`. */
  failOnce(cmd: string, text: string): this {
    this.failOnceFor.set(cmd, text)
    return this
  }

  heal(cmd: string): this {
    this.failures.delete(cmd)
    this.failOnceFor.delete(cmd)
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

  /** The core died on its own. */
  crash(): void {
    this.crashed = true
  }

  /** The address the running core's direct-mode "proxy" outbound connects to. */
  proxyAddress(): string | undefined {
    const outbounds = (this.core?.config.outbounds ?? []) as { tag?: string; settings?: { vnext?: { address?: string }[] } }[]
    return outbounds.find((outbound) => outbound.tag === 'proxy')?.settings?.vnext?.[0]?.address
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

  install(host: FakeHost): this {
    const handlers: Record<string, (args: Args) => unknown> = {
      is_vpn_running: () => this.coreRunning,
      check_port_available: ({ port }) => this.portFree(Number(port)),
      find_available_port: ({ startPort }) => {
        if (this.nextFreePort === 0) throw '没有可用端口'
        if (this.nextFreePort !== null) return this.nextFreePort
        let port = Number(startPort)
        while (!this.portFree(port)) port += 1
        return port
      },
      start_xray: ({ config, localPort }) => {
        this.core = { config: JSON.parse(String(config)) as Record<string, unknown>, localPort: Number(localPort) }
        this.crashed = false
        this.counters = { upload: 0, download: 0 }
        this.coreStarts.push(this.core.config)
        return null
      },
      stop_xray: () => {
        this.core = null
        this.crashed = false
        return null
      },
      // Core and system proxy together, as the host's combined commands do.
      start_vpn: (args) => {
        handlers.start_xray!(args)
        this.proxy = { enable: true, host: '127.0.0.1', port: Number(args.localPort) }
        return null
      },
      stop_vpn: () => {
        this.proxy = { ...this.proxy, enable: false }
        return handlers.stop_xray!({})
      },
      restart_xray_process: () => {
        if (!this.core) throw '没有配置文件，无法重启'
        this.crashed = false
        this.counters = { upload: 0, download: 0 }
        return null
      },
      check_xray_health: ({ wasRunning }) => (this.coreRunning ? 'running' : wasRunning && this.core ? 'crashed' : 'stopped'),
      get_xray_stats: () => JSON.stringify(this.coreRunning ? this.counters : { upload: 0, download: 0 }),
      apply_relay_delta: ({ removeTagsJson, addOutboundsJson }) => {
        if (!this.coreRunning) throw 'xray api: connection refused'
        this.relayDeltas.push({ remove: JSON.parse(String(removeTagsJson)), add: JSON.parse(String(addOutboundsJson)) })
        return null
      },
      set_proxy: ({ host: proxyHost, port }) => {
        this.proxy = { enable: true, host: String(proxyHost), port: Number(port) }
        return null
      },
      clear_proxy: () => {
        this.proxy = { ...this.proxy, enable: false }
        return null
      },
      get_system_proxy_info: () => ({ ...this.proxy }),
      enable_kill_switch: ({ nodeIps }) => {
        this.killSwitch = [...(nodeIps as string[])]
        return null
      },
      disable_kill_switch: () => {
        this.killSwitch = null
        return null
      },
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
        const once = this.failOnceFor.get(cmd)
        if (once !== undefined) {
          this.failOnceFor.delete(cmd)
          throw once
        }
        const failure = this.failures.get(cmd)
        if (failure !== undefined) throw failure
        return handler(args)
      })
    }
    return this
  }
}
