// Xray configuration assembly: getNodeConfig over a catalogue of 1,000 nodes in relay mode with
// 20 relays, against a plain deep copy (JSON round trip) of the same template. Prints the median
// time per build and the ratio.
import { performance } from 'node:perf_hooks';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const samples = Number(process.env.BENCH_SAMPLES ?? 31);
const perSample = Number(process.env.BENCH_BUILDS ?? 200);

const vite = await createServer({
  root,
  configFile: path.join(root, 'vite.config.ts'),
  logLevel: 'error',
  server: { middlewareMode: true, hmr: false, watch: null },
  appType: 'custom',
});
const { getNodeConfig } = await vite.ssrLoadModule('/src/xray/assembly.ts');
await vite.close();

const sniffing = { enabled: true, destOverride: ['http', 'tls', 'quic'], domainsExcluded: ['courier.push.apple.com'] };
const template = {
  log: { loglevel: 'warning', dnsLog: false },
  dns: { servers: ['https+local://1.1.1.1/dns-query', { address: '223.5.5.5', domains: ['geosite:cn'] }], queryStrategy: 'UseIPv4' },
  inbounds: [
    { tag: 'socks', port: 10808, protocol: 'socks', sniffing, settings: { auth: 'noauth', udp: true } },
    { tag: 'http', port: 10809, protocol: 'http', sniffing, settings: { allowTransparent: false } },
  ],
  outbounds: [
    {
      tag: 'sample',
      protocol: 'vless',
      settings: { vnext: [{ address: 'sample.invalid', port: 443, users: [{ id: '', email: '', encryption: 'none', flow: 'xtls-rprx-vision' }] }] },
      streamSettings: {
        network: 'tcp',
        security: 'reality',
        realitySettings: { serverName: 'www.example.com', fingerprint: 'chrome', publicKey: 'x'.repeat(43), shortId: 'abcd1234', spiderX: '/' },
        sockopt: { tcpFastOpen: true },
      },
      mux: { enabled: false, concurrency: -1 },
    },
    { tag: 'direct', protocol: 'freedom', settings: { domainStrategy: 'UseIPv4' } },
    { tag: 'block', protocol: 'blackhole', settings: { response: { type: 'http' } } },
    { tag: 'dns-out', protocol: 'dns' },
  ],
  routing: {
    domainStrategy: 'IPIfNonMatch',
    rules: [
      { type: 'field', port: 53, network: 'udp', outboundTag: 'dns-out' },
      { type: 'field', domain: ['geosite:category-ads-all'], outboundTag: 'block' },
      { type: 'field', domain: ['geosite:cn'], outboundTag: 'direct' },
      { type: 'field', ip: ['geoip:cn'], outboundTag: 'direct' },
      { type: 'field', domain: ['geosite:openai', 'geosite:anthropic', 'domain:example.ai'], balancerTag: 'proxy-balancer' },
      { type: 'field', domain: ['geosite:github', 'geosite:google', 'geosite:microsoft'], balancerTag: 'proxy-balancer' },
      { type: 'field', ip: ['geoip:telegram', '91.108.4.0/22', '149.154.160.0/20'], balancerTag: 'proxy-balancer' },
      { type: 'field', protocol: ['bittorrent'], outboundTag: 'direct' },
      { type: 'field', network: 'tcp,udp', balancerTag: 'proxy-balancer' },
    ],
    balancers: [{ tag: 'proxy-balancer', selector: ['proxy-'], strategy: { type: 'leastPing' } }],
  },
  policy: { levels: { 0: { handshake: 4, connIdle: 300, uplinkOnly: 1, downlinkOnly: 1 } }, system: {} },
};

const nodes = Array.from({ length: 1000 }, (_, i) => ({
  id: i + 1,
  online: i % 17 !== 0,
  serverIp: `10.${(i >> 8) & 255}.${i & 255}.1`,
  serverPort: 443,
  youtubeAdfree: i % 5 === 0,
  latency: 40 + (i % 300),
  relayLatencyMs: 60 + (i % 200),
}));
const relays = Array.from({ length: 20 }, (_, i) => ({
  id: 100 + i,
  server_ip: `198.51.100.${i + 1}`,
  server_port: 20000 + i,
  ...(i % 2 === 0
    ? {
        dialer_config: {
          protocol: 'vless',
          settings: { vnext: [{ address: '', port: 0, users: [{ encryption: 'none' }] }] },
          streamSettings: { network: 'tcp', security: 'tls', tlsSettings: { serverName: 'relay.example', alpn: ['h2', 'http/1.1'] } },
        },
      }
    : {}),
}));
const source = {
  nodes,
  recommendedNodeId: 2,
  recommendedYoutubeNodeId: 996,
  canFreeSelectNode: true,
  userInfo: { uuid: '0b8f0d5e-0000-4000-8000-00000000acc1', email: '7_42_0badc0de@user.example' },
  template,
  relays,
  routingPresets: {
    streaming_services: {
      netflix: { name: 'Netflix', domains: ['geosite:netflix'] },
      disney: { name: 'Disney+', domains: ['geosite:disney'] },
      youtube: { name: 'YouTube', domains: ['geosite:youtube'] },
    },
  },
  xray: { bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: true },
  lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password: 'pw' },
};
const quiet = { log: { log() {}, warn() {}, error() {} } };

const build = () => getNodeConfig(source, 937, 10808, 10085, quiet);
const copy = () => JSON.parse(JSON.stringify(template));

const check = build();
if (!check || check.outbounds.length !== 2 * relays.length + 4) throw new Error('assembly did not produce the relay configuration');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let sink = 0;
function sample(fn) {
  const t0 = performance.now();
  for (let i = 0; i < perSample; i++) sink += fn() ? 1 : 0;
  return (performance.now() - t0) / perSample;
}
// The two are sampled in turn, so a change in the machine's load affects both alike.
function measure() {
  for (let i = 0; i < 5; i++) sample(build) + sample(copy); // warm-up
  const builds = [];
  const copies = [];
  for (let s = 0; s < samples; s++) {
    builds.push(sample(build));
    copies.push(sample(copy));
  }
  return [median(builds), median(copies)];
}

const [assembly, baseline] = measure();
const us = (ms) => (ms * 1000).toFixed(1);
console.log(
  `xray assembly (1000 nodes, 20 relays): getNodeConfig ${us(assembly)} us, template deep copy ${us(baseline)} us, ratio ${(assembly / baseline).toFixed(2)} (goal < 3)`,
);
if (sink === 0) console.log('');
