// Configurations built by the front end's assembly from the service stand-in's /client/config
// must start the stand-in core: every inbound listens where the configuration says, the inbound
// tagged "api" (where the host looks for the API) answers, and traffic through the local proxy
// reaches its target and is counted on the outbound the rules pick: a private address goes
// "direct", a name no rule sends elsewhere goes to the node. The node traffic is addressed to
// "localhost": the system resolver maps it to the local target, and as a name it meets the
// catch-all rule before any address rule could see that it is private.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { createServer as createVite } from 'vite';
import { freePort, freePortRun, waitFor } from '../app/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.QUORVANE_HOST_BUILD ?? path.join(root, 'build/host');
const standinDir = process.env.QUORVANE_STANDIN_DIR ?? path.join(buildDir, 'tests/standins');
const coreBinary = path.join(standinDir, 'xray');
const serviceBinary = path.join(standinDir, 'service_standin');
const caFile = path.join(buildDir, 'service-ca/ca.pem');

let assembly;
let catalogue;
let work;
let service;
let servicePort;
let token; // a session of the stand-in's demo account: the configuration is a signed-in call
const running = new Set();

function waitForOutput(child, pattern, what, timeoutMs = 10_000) {
  return new Promise((resolve, reject) => {
    let output = '';
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}: ${output}`)), timeoutMs);
    const onData = (chunk) => {
      output += chunk;
      const match = pattern.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    };
    child.stdout?.on('data', onData);
    child.stderr?.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what}: exited with ${code}: ${output}`));
    });
  });
}

function start(binary, args, env = {}) {
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  running.add(child);
  child.once('exit', () => running.delete(child));
  return child;
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGKILL');
  });
}

// One request to the service stand-in; `token` adds the bearer header.
function requestJson(method, url, { body, token } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  return new Promise((resolve, reject) => {
    const request = https.request(url, { method, headers, ca: readFileSync(caFile) }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve(JSON.parse(text)));
    });
    request.on('error', reject);
    if (body !== undefined) request.write(JSON.stringify(body));
    request.end();
  });
}

const getJson = (url, token) => requestJson('GET', url, { token });

/** A local address other than loopback (where a wildcard listener, not a 127.0.0.1 one, answers). */
function lanAddress() {
  const found = Object.values(os.networkInterfaces()).flat().find((a) => a.family === 'IPv4' && !a.internal)
  return found?.address ?? '127.0.0.1'
}

function canConnect(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: host === '0.0.0.0' ? lanAddress() : host, port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

/** A GET through the core's http inbound (plain proxy request with an absolute URL), one per connection. */
function getThroughProxy(proxyPort, url) {
  return new Promise((resolve, reject) => {
    const headers = { Host: new URL(url).host, Connection: 'close' };
    const req = http.request({ host: '127.0.0.1', port: proxyPort, method: 'GET', path: url, headers, agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

const core = (args) => promisify(execFile)(coreBinary, args, { env: { ...process.env, QUORVANE_STANDIN_STATE: work } });

/** The core's uplink counters by outbound tag. */
async function uplinks(apiPort) {
  const stats = JSON.parse((await core(['api', 'statsquery', `--server=127.0.0.1:${apiPort}`, '-json'])).stdout);
  const out = {};
  for (const { name, value } of stats.stat) {
    const [, tag] = /^outbound>>>(.+)>>>traffic>>>uplink$/.exec(name) ?? [];
    if (tag) out[tag] = Number(value);
  }
  return out;
}

/** The servers store's view of a /client/config answer, as plain data. */
function sourceFrom(data, xray, lanShare) {
  const nodes = data.nodes.map((entry) => catalogue.mapNode(entry, 'Unknown'));
  const relayMode = Array.isArray(data.cn_relay_servers) && data.cn_relay_servers.length > 0;
  return {
    nodes,
    recommendedNodeId: catalogue.pickRecommendedNode(nodes, relayMode),
    recommendedYoutubeNodeId: catalogue.pickRecommendedVideoNode(nodes, relayMode),
    canFreeSelectNode: data.membership?.node_selection_mode === 'free_select',
    userInfo: data.user,
    template: data.client_template.config,
    relays: data.cn_relay_servers,
    routingPresets: data.routing_presets,
    xray,
    lanShare,
  };
}

before(async () => {
  for (const file of [coreBinary, serviceBinary, caFile]) {
    assert.ok(existsSync(file), `${file} is missing: build the host (scripts/build.sh) first`);
  }
  const vite = await createVite({
    root,
    configFile: path.join(root, 'vite.config.ts'),
    logLevel: 'error',
    server: { middlewareMode: true, hmr: false, watch: null },
    appType: 'custom',
  });
  assembly = await vite.ssrLoadModule('/src/xray/assembly.ts');
  catalogue = await vite.ssrLoadModule('/src/nodes/catalogue.ts');
  await vite.close();

  work = mkdtempSync(path.join(os.tmpdir(), 'quorvane-assembly-'));
  servicePort = await freePort();
  const config = path.join(work, 'service.json');
  writeFileSync(config, JSON.stringify({ client: { '/relay': { '/client/config': { body_file: 'client_config_relay.json' } } } }));
  service = start(serviceBinary, ['--port', String(servicePort), '--config', config]);
  await waitForOutput(service, /listening/, 'the service stand-in');
  const login = await requestJson('POST', `https://127.0.0.1:${servicePort}/api/v1/auth/login`, {
    body: { email: 'demo@quorvane.test', password: 'quorvane-demo', device_id: 'assembly-test', device_type: 'linux' },
  });
  assert.equal(login.success, true, JSON.stringify(login));
  token = login.data.tokens.access_token;
});

after(async () => {
  await Promise.all([...running].map(stopChild));
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('the stand-in core runs what the assembly builds', () => {
  const cases = [
    {
      name: 'direct mode with LAN share and Stream Boost',
      prefix: '',
      nodeId: 3,
      xray: { bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: true },
      // socks-lan on the wildcard address shares its port with the local http inbound on
      // 127.0.0.1, which macOS allows and the stand-in core allows too.
      lanShare: { enabled: true, bindAddress: '0.0.0.0', username: 'quorvane', password: 'k3y' },
      inbounds: ['socks', 'http', 'socks-lan', 'http-lan', 'api'],
      firstOutbound: 'proxy',
      nodeOutbounds: ['proxy'],
    },
    {
      name: 'relay mode through relays 7 and 9, automatic node',
      prefix: '/relay',
      nodeId: 'auto',
      xray: { bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: false },
      lanShare: { enabled: false, bindAddress: '0.0.0.0', username: 'quorvane', password: '' },
      inbounds: ['socks', 'http', 'api'],
      firstOutbound: 'proxy-7',
      // the balancer picks one of the node's chains at random
      nodeOutbounds: ['proxy-7', 'proxy-9'],
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const answer = await getJson(`https://127.0.0.1:${servicePort}${c.prefix}/api/v1/client/config?country_code=JP`, token);
      assert.equal(answer.success, true);
      const localPort = await freePortRun(3);
      const apiPort = await freePort();
      const quiet = { log: { log() {}, warn() {}, error() {} } };
      const config = assembly.getNodeConfig(sourceFrom(answer.data, c.xray, c.lanShare), c.nodeId, localPort, apiPort, quiet);
      assert.ok(config, 'the assembly built a configuration');
      assert.deepEqual(config.inbounds.map((i) => i.tag), c.inbounds);

      const file = path.join(work, `config-${localPort}.json`);
      writeFileSync(file, JSON.stringify(config));
      const child = start(coreBinary, ['-config', file], { QUORVANE_STANDIN_STATE: work });
      const [, count] = await waitForOutput(child, /started with (\d+) inbounds/, 'the core');
      assert.equal(Number(count), config.inbounds.length);

      for (const inbound of config.inbounds) {
        assert.ok(await canConnect(inbound.listen, inbound.port), `${inbound.tag} listens on ${inbound.listen}:${inbound.port}`);
      }
      const api = config.inbounds.find((i) => i.tag === 'api');
      assert.deepEqual([api.listen, api.port], ['127.0.0.1', apiPort]);
      const listed = (await core(['api', 'lso', `--server=127.0.0.1:${apiPort}`])).stdout.trim().split('\n');
      assert.deepEqual(listed, config.outbounds.map((o) => o.tag));
      assert.equal(listed[0], c.firstOutbound);

      const target = http.createServer((req, res) => res.end('through the core'));
      await new Promise((resolve) => target.listen(0, '127.0.0.1', resolve));
      try {
        const httpInbound = config.inbounds.find((i) => i.tag === 'http');
        const port = target.address().port;
        const nodeCounted = (counted) => c.nodeOutbounds.some((tag) => counted[tag] > 0);

        const privateReply = await getThroughProxy(httpInbound.port, `http://127.0.0.1:${port}/`);
        assert.deepEqual([privateReply.status, privateReply.body], [200, 'through the core']);
        const afterPrivate = await waitFor('the private request counted on "direct"', async () => {
          const counted = await uplinks(apiPort);
          return counted.direct > 0 && counted;
        }, 10_000);
        assert.equal(nodeCounted(afterPrivate), false, `a private address reached the node: ${JSON.stringify(afterPrivate)}`);

        const nodeReply = await getThroughProxy(httpInbound.port, `http://localhost:${port}/`);
        assert.deepEqual([nodeReply.status, nodeReply.body], [200, 'through the core']);
        const afterNode = await waitFor('the node request counted', async () => {
          const counted = await uplinks(apiPort);
          return nodeCounted(counted) && counted;
        }, 10_000);
        assert.deepEqual(
          Object.keys(afterNode).filter((tag) => !c.nodeOutbounds.includes(tag)),
          ['direct'],
          `counted elsewhere: ${JSON.stringify(afterNode)}`,
        );
        assert.equal(afterNode.direct, afterPrivate.direct, 'the node request was counted on "direct" too');
      } finally {
        target.close();
      }
      await stopChild(child);
    });
  }

  test('the stand-in answers the region and the offered languages', async () => {
    const geoip = await getJson(`https://127.0.0.1:${servicePort}/api/v1/client/geoip`);
    const languages = await getJson(`https://127.0.0.1:${servicePort}/api/v1/settings/languages`);
    assert.equal(geoip.data.country_code, 'US');
    assert.equal(languages.data.length, 29);
  });
});
