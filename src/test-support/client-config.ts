/**
 * The service's `/client/config` answer for front-end tests: a template with its `sample`
 * outbound, an account, a membership and nodes (direct mode unless relays are given).
 */
export const SAMPLE = {
  tag: 'sample',
  protocol: 'vless',
  settings: { vnext: [{ address: 'x', port: 1, users: [{ id: 'x', email: 'x', encryption: 'none' }] }] },
  streamSettings: { network: 'tcp', security: 'tls' },
}

export function serviceNode(id: number, over: Record<string, unknown> = {}) {
  return {
    id,
    node_name: `Node ${id}`,
    country_name: 'Japan',
    country_code: 'JP',
    city: 'Tokyo',
    status: 'active',
    health_status: 'healthy',
    server_ip: `203.0.113.${id}`,
    server_port: 443,
    ...over,
  }
}

export function relayServer(id: number, over: Record<string, unknown> = {}) {
  return { id, server_ip: `198.51.100.${id}`, server_port: 8443, ...over }
}

export function configData(over: Record<string, unknown> = {}) {
  return {
    user: { uuid: 'acc-uuid', email: 'acc@example.test' },
    client_template: { config: { outbounds: [SAMPLE, { tag: 'direct', protocol: 'freedom' }], routing: { rules: [] } } },
    cn_relay_servers: null,
    membership: { node_selection_mode: 'free_select', is_active: true },
    routing_presets: null,
    nodes: [serviceNode(1), serviceNode(2), serviceNode(3, { health_status: 'unhealthy' })],
    ...over,
  }
}
