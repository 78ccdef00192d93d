// End-to-end checks of tunnel control in the real application against the stand-ins: every
// tunnel command through the bridge, the clean-up after a crash, and the ways to quit (the exit
// signals of a kill, a logout or a shutdown among them).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { connect as connectTcp, createServer } from 'node:net';
import { once } from 'node:events';
import path from 'node:path';
import {
  call,
  closeApp,
  corePath,
  coresRunning,
  freePort,
  invoke,
  killLeftoverCores,
  launch,
  openApp,
  stop,
  tunnelProfile,
  waitFor,
} from './harness.mjs';

function coreConfig(socks, api) {
  return JSON.stringify({
    inbounds: [
      { tag: 'socks-in', listen: '127.0.0.1', port: socks, protocol: 'socks' },
      { tag: 'api', listen: '127.0.0.1', port: api, protocol: 'dokodemo-door' },
    ],
    outbounds: [{ tag: 'proxy', protocol: 'vless' }, { tag: 'direct', protocol: 'freedom' }],
  });
}

async function start(profile, args = []) {
  const session = await openApp(profile, { args });
  const { page } = session;
  // Wait until the router has settled on its first route (#/onboarding) and the page has loaded.
  await waitFor('the front end to settle on a route', () => new URL(page.url()).hash !== '', 30_000);
  await page.waitForLoadState('load');
  assert.deepEqual(await call(page, 'get_version'), { ok: true, value: '1.0.13' });
  // The start-up clean-up runs in the background; a tunnel command answers only after it.
  assert.equal((await call(page, 'is_vpn_running')).ok, true);
  return session;
}

async function ok(page, name, args) {
  const answer = await call(page, name, args);
  assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

async function connectSession(page, socks) {
  await ok(page, 'start_xray', { config: coreConfig(socks, await freePort()), localPort: socks });
  await ok(page, 'set_proxy', { host: '127.0.0.1', port: socks });
  await ok(page, 'enable_kill_switch', { proxyPort: socks, nodeIps: ['203.0.113.7', 'node.example.com'] });
}

// A loopback port whose listener never accepts and whose queue is full, so that connects to it
// stall until their own time limit. Node accepts every connection by itself; perl (part of every
// Debian system) holds the listener.
async function stalledListener() {
  const holder = spawn('perl', ['-MSocket', '-e', `
    socket(my $s, PF_INET, SOCK_STREAM, 0) or die $!;
    bind($s, pack_sockaddr_in(0, INADDR_LOOPBACK)) or die $!;
    listen($s, 0) or die $!;
    my ($port) = unpack_sockaddr_in(getsockname($s));
    $| = 1; print "$port\n"; sleep 300;`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(holder.stdout, 'data');
  const port = Number(String(line).trim());
  const fillers = [0, 1].map(() => connectTcp(port, '127.0.0.1').on('error', () => {}));
  await new Promise((r) => setTimeout(r, 100));
  return {
    port,
    close() {
      for (const f of fillers) f.destroy();
      holder.kill('SIGKILL');
    },
  };
}

function assertAllUndone(profile, socks) {
  assert.equal(profile.socksProxy()?.enabled, false, 'the system proxy is still on');
  assert.equal(profile.anchorLoaded(), false, 'the pf anchor is still loaded');
  assert.equal(existsSync(profile.anchorFile), false, 'the anchor file is still there');
  assert.deepEqual(coresRunning(), [], 'a core is still running');
}

describe('tunnel control', () => {
  before(() => {
    assert.ok(existsSync(corePath), `the stand-in core is not installed at ${corePath}`);
    assert.deepEqual(coresRunning(), [], 'a core of this installation was already running');
  });

  test('every tunnel command answers through the bridge', async () => {
    const profile = tunnelProfile();
    const { app, browser, page } = await start(profile);
    const node = createServer((s) => s.end());
    await new Promise((r) => node.listen(0, '127.0.0.1', r));
    try {
      const socks = await freePort();
      const config = coreConfig(socks, await freePort());
      assert.equal(await ok(page, 'is_vpn_running'), false);
      assert.equal(await ok(page, 'check_xray_health', { wasRunning: false }), 'stopped');
      assert.equal(await ok(page, 'check_port_available', { port: socks }), true);
      assert.equal(await ok(page, 'find_available_port', { startPort: socks }), socks);
      const latency = await ok(page, 'test_node_latency', { address: '127.0.0.1', port: node.address().port });
      assert.equal(typeof latency, 'number');
      assert.deepEqual(await call(page, 'restart_xray_process'), { ok: false, value: '没有配置文件，无法重启' });
      const refused = await call(page, 'start_xray', { localPort: socks });
      assert.deepEqual(refused, {
        ok: false,
        value: 'invalid args `config` for command `start_xray`: command start_xray missing required key config',
      });
      assert.equal(await ok(page, 'start_xray', { config, localPort: socks }), null);
      assert.equal(readFileSync(profile.configFile, 'utf8'), config, 'config.json holds the text verbatim');
      assert.equal(await ok(page, 'is_vpn_running'), true);
      assert.equal(await ok(page, 'check_xray_health', { wasRunning: true }), 'running');
      await waitFor('the core to listen', () => ok(page, 'check_port_available', { port: socks }).then((free) => !free));
      assert.deepEqual(JSON.parse(await ok(page, 'get_xray_stats')), { upload: 0, download: 0 });
      assert.equal(await ok(page, 'apply_relay_delta', { removeTagsJson: '["direct"]', addOutboundsJson: '[{"tag":"relay-1"}]' }), null);
      assert.equal(await ok(page, 'restart_xray_process'), null);
      assert.equal(await ok(page, 'set_proxy', { host: '127.0.0.1', port: socks }), null);
      assert.deepEqual(await ok(page, 'get_system_proxy_info'), { enable: true, host: '127.0.0.1', port: socks });
      assert.equal(await ok(page, 'is_system_proxy_enabled'), true);

      // The probe endpoints are the build's public services: without internet they fail, but
      // they still answer, through the core's inbound.
      const probe = await call(page, 'probe_tunnel', { localPort: socks });
      assert.ok(probe.ok ? typeof probe.value === 'number' : /^探测(失败|返回状态)/.test(probe.value), probe.value);
      const exit = await call(page, 'get_exit_ip', { localPort: socks });
      assert.ok(exit.ok || exit.value === '无法获取出口 IP', exit.value);

      assert.equal(await ok(page, 'enable_kill_switch', { proxyPort: socks, nodeIps: ['203.0.113.7', ''] }), null);
      assert.equal(await ok(page, 'is_kill_switch_active'), true);
      assert.match(readFileSync(profile.anchorFile, 'utf8'), /pass out quick to 203\.0\.113\.7\nblock out all\n$/);
      const injected = await call(page, 'enable_kill_switch', { proxyPort: socks, nodeIps: ['1.2.3.4\npass out all'] });
      assert.equal(injected.ok, false);
      assert.match(injected.value, /"1\.2\.3\.4\\npass out all"$/);
      assert.equal(await ok(page, 'is_kill_switch_active'), true, 'a refused list left the switch on');
      assert.equal(await ok(page, 'disable_kill_switch'), null);
      assert.equal(await ok(page, 'is_kill_switch_active'), false);

      assert.equal(await ok(page, 'clear_proxy'), null);
      assert.deepEqual(await ok(page, 'get_system_proxy_info'), { enable: false, host: '127.0.0.1', port: 10808 });
      assert.equal(await ok(page, 'stop_vpn'), null);
      assert.equal(await ok(page, 'is_vpn_running'), false);
      assert.equal(await ok(page, 'start_vpn', { config, localPort: socks }), null);
      assert.equal(profile.socksProxy().enabled, true);
      assert.equal(await ok(page, 'stop_xray'), null);
      assert.equal(await ok(page, 'check_xray_health', { wasRunning: true }), 'crashed');

      // The answer is sent before the loop ends, but the page may be gone before DevTools
      // relays it: accept either.
      const quit = await invoke(page, 'quit_app').catch((e) => ({ closed: e.message }));
      assert.ok(quit.closed || (quit.ok && quit.value === null), JSON.stringify(quit));
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      assertAllUndone(profile, socks);
    } finally {
      node.close();
      await browser.close().catch(() => {});
      await stop(app);
      profile.remove();
    }
  });

  test('a crashed run leaves nothing behind at the next start', async () => {
    const profile = tunnelProfile();
    const socks = await freePort();
    let first = await start(profile);
    let second;
    try {
      await connectSession(first.page, socks);
      await waitFor('the core to listen', () => coresRunning().length === 1);
      first.app.kill('SIGKILL');
      await first.app.exited;
      await first.browser.close().catch(() => {});
      assert.equal(profile.socksProxy().enabled, true, 'the crash should leave the proxy on');
      assert.equal(profile.anchorLoaded(), true);
      assert.equal(coresRunning().length, 1, 'the crash should leave the core running');

      second = await start(profile);
      assertAllUndone(profile, socks);
      assert.match(second.app.output, /\[startup-cleanup\] 已清除残留的系统代理设置/);
      assert.match(second.app.output, /\[startup-cleanup\] 已结束 1 个孤儿 xray 进程/);
      assert.equal(await ok(second.page, 'is_kill_switch_active'), false);
      await invoke(second.page, 'quit_app').catch(() => {});
      assert.equal((await second.app.exited).code, 0);

      // The stored configuration names `socks`; a local proxy on another port is not ours.
      const foreign = (await freePort()).toString();
      const state = profile.read('networksetup');
      state.proxies['Wi-Fi'].socks = { enabled: true, server: '127.0.0.1', port: Number(foreign) };
      writeFileSync(path.join(profile.state, 'networksetup.json'), JSON.stringify(state));
      const third = await start(profile);
      try {
        assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: Number(foreign) });
        assert.doesNotMatch(third.app.output, /已清除残留的系统代理设置/);
      } finally {
        await closeApp(third);
      }
    } finally {
      await closeApp(first);
      await closeApp(second);
      killLeftoverCores();
      profile.remove();
    }
  });

  test('what cannot work is refused instead of being reported as done', async () => {
    const profile = tunnelProfile();
    const { app, browser, page } = await start(profile);
    const node = createServer((s) => s.end());
    await new Promise((r) => node.listen(0, '127.0.0.1', r));
    try {
      for (const entry of ['0.0.0.0/0', '::/0']) {
        assert.deepEqual(await call(page, 'enable_kill_switch', { proxyPort: 10808, nodeIps: ['203.0.113.7', entry] }), {
          ok: false,
          value: `Kill Switch 地址无效（只接受 IP 地址、CIDR 网段或主机名）: "${entry}"`,
        });
      }
      assert.equal(await ok(page, 'is_kill_switch_active'), false);
      assert.equal(existsSync(profile.anchorFile), false, 'an anchor that blocks nothing was written');

      for (const host of ['', '/etc/passwd']) {
        assert.deepEqual(await call(page, 'set_proxy', { host, port: 10808 }), {
          ok: false,
          value: `系统代理地址无效（只接受 IP 地址或主机名）: "${host}"`,
        });
      }
      assert.equal(profile.socksProxy()?.enabled ?? false, false);
      assert.deepEqual(await call(page, 'test_node_latency', { address: '127.0.0.1\u0000evil', port: node.address().port }), {
        ok: false,
        value: '节点地址无效（只接受 IP 地址或主机名）: "127.0.0.1\\0evil"',
      });

      const socks = await freePort();
      assert.deepEqual(await call(page, 'start_vpn', { config: coreConfig(socks, await freePort()), localPort: 0 }), {
        ok: false,
        value: '端口 0 无效，请在设置中更换端口',
      });
      assert.equal(await ok(page, 'start_vpn', { config: coreConfig(socks, await freePort()), localPort: socks }), null);
      const connected = profile.socksProxy();
      assert.deepEqual(connected, { enabled: true, server: '127.0.0.1', port: socks });

      // The core refuses the configuration and ends: its own words are the error, the proxy stays.
      const next = await freePort();
      const refused = await call(page, 'start_vpn', { config: '{', localPort: next });
      assert.equal(refused.ok, false);
      assert.equal(refused.value, `启动 xray 失败: Failed to start: main: failed to load config files: [${profile.configFile}]`);
      assert.deepEqual(profile.socksProxy(), connected, 'the proxy moved to a core that is not running');
      assert.equal(await ok(page, 'is_vpn_running'), false);
      assert.deepEqual(coresRunning(), [], 'a core outlived the refused start');
      assert.match(app.output, /Failed to start: main: failed to load config files/, "the core's output still reaches the host's");
      assert.equal(await ok(page, 'stop_vpn'), null);
    } finally {
      node.close();
      await closeApp({ app, browser });
      profile.remove();
    }
  });

  test('a proxy left behind by a run that died while switching ports is cleared at the next start', async () => {
    const profile = tunnelProfile();
    const [portA, portB] = [await freePort(), await freePort()];
    const first = await start(profile);
    let second;
    try {
      await ok(first.page, 'start_vpn', { config: coreConfig(portA, await freePort()), localPort: portA });
      assert.deepEqual(JSON.parse(readFileSync(profile.proxyRecord, 'utf8')), { ports: [portA], services: ['Wi-Fi'] });
      first.app.kill('SIGKILL');
      await first.app.exited;
      await first.browser.close().catch(() => {});
      // The state a kill right after `start_vpn` on B rewrote config.json leaves: the proxy at A,
      // config.json naming only B, the record naming A.
      writeFileSync(profile.configFile, coreConfig(portB, await freePort()));
      assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: portA });

      second = await start(profile);
      assert.equal(profile.socksProxy().enabled, false, 'the proxy still points at the dead run');
      assert.match(second.app.output, /\[startup-cleanup\] 已清除残留的系统代理设置/);
      assert.equal(existsSync(profile.proxyRecord), false, 'the record outlived the clean-up');
      assert.deepEqual(coresRunning(), []);
    } finally {
      await closeApp(first);
      await closeApp(second);
      killLeftoverCores();
      profile.remove();
    }
  });

  test('a disconnect does not wait behind stalled latency probes', async () => {
    const profile = tunnelProfile();
    const { app, browser, page } = await start(profile);
    const stalled = await stalledListener();
    try {
      const socks = await freePort();
      await ok(page, 'start_xray', { config: coreConfig(socks, await freePort()), localPort: socks });
      const seen = await page.evaluate(async ({ port, count }) => {
        let settled = 0;
        window.__probes = Promise.all(
          Array.from({ length: count }, () =>
            window.__testBridge.call('test_node_latency', { address: '127.0.0.1', port }).finally(() => settled++),
          ),
        );
        const stop = await window.__testBridge.call('stop_xray', {});
        return { stop, settledBeforeStop: settled };
      }, { port: stalled.port, count: 32 });
      assert.deepEqual(seen.stop, { ok: true, value: null });
      assert.equal(seen.settledBeforeStop, 0, 'stop_xray answered only after stalled probes had ended');
      assert.equal(await ok(page, 'is_vpn_running'), false);
      stalled.close();
      const probes = await page.evaluate(() => window.__probes);
      assert.ok(probes.every((p) => !p.ok && p.value.startsWith('连接失败: ')), JSON.stringify(probes[0]));
    } finally {
      stalled.close();
      await closeApp({ app, browser });
      profile.remove();
    }
  });

  test('a second launch with --quit ends the running one after its clean-up', async () => {
    const profile = tunnelProfile();
    const socks = await freePort();
    const first = await start(profile);
    try {
      await connectSession(first.page, socks);
      const second = launch(profile, { args: ['--quit'] });
      assert.equal((await second.exited).code, 0, second.output);
      assert.deepEqual(await first.app.exited, { code: 0, signal: null });
      assertAllUndone(profile, socks);
    } finally {
      await first.browser.close().catch(() => {});
      await stop(first.app);
      profile.remove();
    }
  });

  test('an exit signal ends a connected run after its clean-up', async (t) => {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      await t.test(signal, async () => {
        const profile = tunnelProfile();
        const socks = await freePort();
        const { app, browser, page } = await start(profile);
        try {
          await connectSession(page, socks);
          await waitFor('the core to listen', () => coresRunning().length === 1);
          // The second one comes while the first is being handled: it must not cut the clean-up short.
          app.kill(signal);
          app.kill(signal);
          assert.deepEqual(await app.exited, { code: 0, signal: null });
          assertAllUndone(profile, socks);
          assert.match(app.output, new RegExp(`\\[signals\\] ${signal} received: exiting`));
        } finally {
          await closeApp({ app, browser });
          killLeftoverCores();
          profile.remove();
        }
      });
    }
  });
});
