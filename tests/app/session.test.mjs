// Two actions that overlap and a core that dies out of sight, in the real application window
// against the stand-ins: a node pick that overtakes a disconnect, or the service's forced
// disconnect, while pfctl is slow; settings changes that overtake a region change while pfctl is
// slow; and a core killed while the settings page is shown; and a pfctl that refuses every
// change, as for a user without administrator rights; a network without a default route; a system
// proxy setting that stops taking writes; and a Connect pressed while the region chosen has no
// configuration. The page has to come to rest on what the machine has, and on what the user and
// the service said, and drop a failure once its cause is gone.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { coresRunning, freePortRun, screenshot, settled, waitFor } from './harness.mjs';
import { addFaults, clearFaults, servicePort, setKnobs, setSettings } from './service-standin.mjs';
import { afterTicks, appPerTest, getThroughProxy, goTo, openNodeSelector, screenshotThemes, setKnob, shownState, TARGET_TEXT } from './signed-in-app.mjs';

// The fixture's Singapore node carries Stream Boost credentials of its own, which its proxy
// outbound uses: that tells the nodes apart in the core's configuration.
const SINGAPORE = 3;
const SINGAPORE_UUID = '5a1e6c0e-3f0b-4d7e-9a51-0c2f6b8d1e21';
const HEARTBEAT = '/api/v1/client/heartbeat';

describe('the session in the application window', () => {
  const apps = appPerTest();
  let session;

  async function open(options) {
    session = await apps.open(options);
    const { page, profile } = session;
    const config = () => JSON.parse(readFileSync(profile.configFile, 'utf8'));
    return {
      page,
      profile,
      config,
      button: page.locator('[data-testid=connect-button]'),
      errorLine: page.locator('[data-testid=error-line]'),
      /** What the home page's error line says; '' when it shows none. */
      errorText: async () => {
        const line = page.locator('[data-testid=error-line]');
        return (await line.count()) === 0 ? '' : line.innerText();
      },
      httpPort: () => config().inbounds.find((entry) => entry.tag === 'http').port,
      /** The addresses the running core's proxy outbounds connect to. */
      proxyAddresses: () => [...new Set(config().outbounds.filter((o) => o.tag === 'proxy').map((o) => o.settings.vnext[0].address))],
      knob: (name, on) => setKnob(profile, name, on),
      /** Waits until the page has called `name` and is still waiting for its answer. */
      waitingFor: (name) =>
        page.waitForFunction((n) => window.__bridgeLog.some((e) => e.name === n && !('ok' in e)), name, { timeout: 20_000 }),
      goTo: (name) => goTo(page, name),
      /** From now on, notes every text the home page's line shows, for `linesSaid`. */
      watchLine: () =>
        page.evaluate(() => {
          window.__linesSaid = [];
          new MutationObserver(() => {
            const said = document.querySelector('[data-testid=error-line]')?.innerText ?? '';
            if (said !== '' && window.__linesSaid.at(-1) !== said) window.__linesSaid.push(said);
          }).observe(document.body, { childList: true, subtree: true, characterData: true });
        }),
      linesSaid: () => page.evaluate(() => window.__linesSaid),
      /** Waits until the connection is up with the kill switch's rules loaded. */
      async guarded() {
        await shownState(page, 'connected');
        await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === 'enable_kill_switch' && e.ok === true));
        assert.equal(profile.anchorLoaded(), true);
      },
      /**
       * On the settings page, chooses the region `code` (Germany unless told) while the service
       * fails every configuration request, and waits until the region row says so; gives that row.
       */
      async chooseRegionWhileConfigFails(code = 'DE') {
        await addFaults([{ method: 'GET', path: '/client/config', status: 500, code: 'INTERNAL_ERROR', times: 50 }]);
        await page.locator('[data-testid=region-button]').click();
        const sheet = page.locator('[data-testid=country-selector]');
        await sheet.waitFor();
        await sheet.locator(`[data-testid=country-item][data-code=${code}]`).first().click();
        await sheet.waitFor({ state: 'detached' });
        const said = page.locator('[data-testid=region-error]');
        await said.waitFor({ timeout: 30_000 });
        assert.equal(await said.innerText(), 'Server error. Please try again later.');
        await settled(page);
        return said;
      },
      /** Picks the Singapore node while pfctl holds a step, then lets pfctl go on a few seconds later. */
      async pickSingaporeWhilePfctlHolds() {
        await openNodeSelector(page);
        await page.locator(`[data-testid=node-selector] [data-node-id="${SINGAPORE}"]`).click();
        await new Promise((resolve) => setTimeout(resolve, 3000));
        setKnob(profile, 'pfctl.hold', false);
      },
    };
  }

  test('a node picked while a disconnect waits for pfctl: the disconnect ends, the new node is ready', async () => {
    const app = await open({ settings: { autoConnect: true, killSwitch: true } });
    const { page, profile } = app;
    await app.guarded();

    // pfctl takes its time to lift the kill switch; meanwhile the user picks another node.
    app.knob('pfctl.hold', true);
    await app.button.click();
    await app.waitingFor('disable_kill_switch');
    await app.pickSingaporeWhilePfctlHolds();

    await page.locator('[data-testid=node-selector]').waitFor({ state: 'detached', timeout: 20_000 });
    await shownState(page, 'proxyReady');
    await waitFor('the core on the Singapore node', () => app.config().outbounds.find((o) => o.tag === 'proxy')?.settings.vnext[0].users[0].id === SINGAPORE_UUID);
    assert.equal(await app.button.isEnabled(), true);
    assert.equal(coresRunning().length, 1);
    assert.equal(profile.socksProxy()?.enabled, false);
    assert.equal(profile.anchorLoaded(), false);
    await screenshot(page, 'window-pick-overtakes-disconnect.png');

    // The button works: the next press connects through the new node.
    await app.button.click();
    await shownState(page, 'connected');
    assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
  });

  test('the service ends the session while pfctl is slow and the user picks another node: it stays ended', async () => {
    const app = await open({ settings: { autoConnect: true, killSwitch: true } });
    const { page, profile } = app;
    await app.guarded();

    // The next heartbeat's answer says the traffic is used up; pfctl takes its time to lift the
    // kill switch, and meanwhile the user picks another node.
    await setKnobs({ heartbeat: { force_disconnect: 'traffic_exhausted' } });
    app.knob('pfctl.hold', true);
    await page.clock.fastForward(60_000);
    await app.waitingFor('disable_kill_switch');
    await app.pickSingaporeWhilePfctlHolds();

    const notice = page.locator('[data-testid=notice-dialog]', { hasText: 'Traffic Exhausted' });
    await notice.waitFor({ timeout: 20_000 });
    await page.locator('[data-testid=node-selector]').waitFor({ state: 'detached', timeout: 20_000 });
    await shownState(page, 'proxyReady');
    await settled(page);
    // At most a core that is ready, on the node picked; no proxy, no rules.
    await waitFor('the core on the Singapore node', () => app.config().outbounds.find((o) => o.tag === 'proxy')?.settings.vnext[0].users[0].id === SINGAPORE_UUID);
    assert.equal(coresRunning().length, 1);
    assert.equal(profile.socksProxy()?.enabled, false);
    assert.equal(profile.anchorLoaded(), false);
    assert.notEqual(await page.locator('[data-testid=status-dot]').getAttribute('data-tone'), 'connected');
    await screenshotThemes(page, 'window-forced-disconnect-overtaken');

    // Nothing brings it back on its own; the user's own connect does.
    await page.clock.fastForward(120_000);
    await settled(page);
    await shownState(page, 'proxyReady');
    assert.equal(profile.socksProxy()?.enabled, false);
    await page.getByRole('button', { name: 'Got It' }).click();
    await notice.waitFor({ state: 'detached' });
    await screenshotThemes(page, 'window-forced-disconnect-overtaken-home');
    await app.button.click();
    await shownState(page, 'connected');
    assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
  });

  test('the service ends the session while pfctl is slow and the user commits a port in Settings: its notice opens back on Home', async () => {
    const app = await open({ settings: { killSwitch: true } });
    const { page, profile } = app;
    await shownState(page, 'proxyReady');
    await app.button.click();
    await app.guarded();

    await setKnobs({ heartbeat: { force_disconnect: 'traffic_exhausted' } });
    app.knob('pfctl.hold', true);
    await page.clock.fastForward(60_000);
    await app.waitingFor('disable_kill_switch');
    await app.goTo('settings');
    const port = await freePortRun();
    const field = page.locator('[data-testid=local-port-input]');
    await field.fill(String(port));
    await field.press('Enter');
    await page.locator('[data-testid=local-port-applying]').waitFor();
    await new Promise((resolve) => setTimeout(resolve, 2000));
    app.knob('pfctl.hold', false);
    await page.locator('[data-testid=local-port-applying]').waitFor({ state: 'detached', timeout: 30_000 });
    await settled(page);
    assert.equal(await page.locator('[data-testid=local-port-error]').count(), 0);
    assert.equal(profile.socksProxy()?.enabled, false);
    assert.equal(profile.anchorLoaded(), false);

    await app.goTo('home');
    const notice = page.locator('[data-testid=notice-dialog]', { hasText: 'Traffic Exhausted' });
    await notice.waitFor({ timeout: 20_000 });
    await settled(page);
    await shownState(page, 'proxyReady');
    assert.equal(profile.socksProxy()?.enabled, false);
    await waitFor('a core on the new port', () => coresRunning().length === 1 && app.config().inbounds.find((e) => e.tag === 'socks').port === port);
    await screenshotThemes(page, 'window-forced-disconnect-in-settings-home');

    // The user's own connect brings the connection back, on the port committed.
    await page.getByRole('button', { name: 'Got It' }).click();
    await notice.waitFor({ state: 'detached' });
    await app.button.click();
    await shownState(page, 'connected');
    assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port });
  });

  test('a region whose configuration the service fails to give keeps the connection, its proxy and its rules, and says why', async () => {
    const app = await open({ settings: { autoConnect: true, killSwitch: true } });
    const { page, profile } = app;
    await app.guarded();
    const cores = coresRunning();
    const socks = app.config().inbounds.find((e) => e.tag === 'socks').port;

    await app.goTo('settings');
    try {
      const said = await app.chooseRegionWhileConfigFails();
      assert.equal(await page.locator('[data-testid=status-dot]').getAttribute('data-tone'), 'connected');
      assert.deepEqual(coresRunning(), cores, 'the core runs on');
      assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: socks });
      assert.equal(profile.anchorLoaded(), true);
      await screenshotThemes(page, 'window-region-config-fails-settings', { beforeEach: () => said.scrollIntoViewIfNeeded() });

      await app.goTo('home');
      await shownState(page, 'connected');
      await page.clock.fastForward(60_000);
      await settled(page);
      assert.deepEqual(coresRunning(), cores);
      assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: socks });
      assert.equal(profile.anchorLoaded(), true);
      assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
      await screenshotThemes(page, 'window-region-config-fails-home');
    } finally {
      await clearFaults();
    }
  });

  test('a region whose configuration comes after a failed fetch is taken up by the connected core, which the page names', async () => {
    const app = await open({ settings: { autoConnect: true, killSwitch: true } });
    const { page, profile } = app;
    await app.guarded();
    const socks = app.config().inbounds.find((e) => e.tag === 'socks').port;
    assert.deepEqual(app.proxyAddresses(), ['127.0.0.1']);

    await app.goTo('settings');
    await app.chooseRegionWhileConfigFails();

    // The service recovers and serves Germany's own nodes, at their own addresses (where something
    // answers the latency test).
    await clearFaults();
    await setSettings({ client_config: 'client_config_germany.json' });
    const nodes = await listenAt(['127.0.0.2', '127.0.0.3'].map((address) => ({ address, port: servicePort })));
    try {
      // Back on Home, whose refresh brings the configuration: the core moves to a German node.
      await app.goTo('home');
      await waitFor('the core on a German node', () => ['127.0.0.2', '127.0.0.3'].includes(app.proxyAddresses()[0]));
      await settled(page);
      await shownState(page, 'connected');
      const [address] = app.proxyAddresses();
      const city = address === '127.0.0.2' ? 'Berlin' : 'Munich';
      const named = await page.locator('[data-testid=node-button]').innerText();
      assert.match(named, new RegExp(`Germany · ${city}`));
      assert.doesNotMatch(named, /Japan|Tokyo/);
      assert.equal(coresRunning().length, 1);
      assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: socks });
      assert.equal(profile.anchorLoaded(), true);
      assert.match(readFileSync(profile.anchorFile, 'utf8'), new RegExp(address.replaceAll('.', '\\.')));
      assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
      await screenshotThemes(page, 'window-region-config-comes-later-home');

      await app.goTo('settings');
      await settled(page);
      assert.equal(await page.locator('[data-testid=region-error]').count(), 0);
      await screenshotThemes(page, 'window-region-config-comes-later-settings');
    } finally {
      await nodes.close();
    }
  });

  test('the automatic choice refused for a missing configuration: once the configuration comes, Home drops the refusal', async () => {
    const app = await open({ settings: { autoConnect: true, killSwitch: true } });
    const { page, profile } = app;
    await app.guarded();
    const socks = app.config().inbounds.find((e) => e.tag === 'socks').port;

    await app.goTo('settings');
    await app.chooseRegionWhileConfigFails();

    // Back home the user picks Best Node, which needs the configuration the service will not give.
    await app.goTo('home');
    await shownState(page, 'connected');
    await settled(page);
    await openNodeSelector(page);
    await page.locator('[data-testid=node-selector] [data-testid=auto-node]').click();
    await page.locator('[data-testid=node-selector]').waitFor({ state: 'detached', timeout: 20_000 });
    await settled(page);
    assert.equal(await app.errorText(), 'Server error. Please try again later.');
    await shownState(page, 'connected');

    await clearFaults();
    await setSettings({ client_config: 'client_config_germany.json' });
    const nodes = await listenAt(['127.0.0.2', '127.0.0.3'].map((address) => ({ address, port: servicePort })));
    try {
      await app.goTo('settings');
      await settled(page);
      await app.goTo('home');
      await waitFor('the core on a German node', () => ['127.0.0.2', '127.0.0.3'].includes(app.proxyAddresses()[0]), 30_000);
      await settled(page);
      await shownState(page, 'connected');
      await screenshotThemes(page, 'window-auto-pick-refused-then-config-home');
      // The refusal was about a configuration that is here now: nothing is left to say.
      assert.equal(await app.errorText(), '', 'Home still says why an earlier pick could not be carried out');
      const [address] = app.proxyAddresses();
      assert.match(await page.locator('[data-testid=node-button]').innerText(), new RegExp(`Germany · ${address === '127.0.0.2' ? 'Berlin' : 'Munich'}`));
      assert.equal(coresRunning().length, 1);
      assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: socks });
      assert.match(readFileSync(profile.anchorFile, 'utf8'), new RegExp(address.replaceAll('.', '\\.')));
      assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);

      await app.goTo('settings');
      await settled(page);
      assert.equal(await page.locator('[data-testid=region-error]').count(), 0);
      assert.match(await page.locator('[data-testid=region-button]').innerText(), /Germany/);
      await screenshotThemes(page, 'window-auto-pick-refused-then-config-settings');
    } finally {
      await nodes.close();
    }
  });

  /** Another program takes and drops connections at each `{address, port}`, until `close()`. */
  async function listenAt(endpoints) {
    const servers = await Promise.all(
      endpoints.map(({ address, port }) => new Promise((resolve, reject) => {
        const server = createServer((socket) => socket.destroy());
        server.once('error', reject);
        server.listen(port, address, () => resolve(server));
      })),
    );
    return { close: () => Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve)))) };
  }

  /** Another program listens on each of `ports`, on every address, until `close()`. */
  const holdPorts = (ports) => listenAt(ports.map((port) => ({ address: '0.0.0.0', port })));

  test('LAN ports another program holds: a crash restart onto them ends the connection with the core\'s word, and Connect says why', async () => {
    const lanShare = { enabled: true, bindAddress: '0.0.0.0', username: 'share', password: 'share-secret-16c' };
    const app = await open({ settings: { killSwitch: true, lanShare } });
    const { page, profile } = app;
    await shownState(page, 'proxyReady');
    await app.button.click();
    await app.guarded();
    const socks = app.config().inbounds.find((e) => e.tag === 'socks').port;

    // The core dies, and another proxy program takes the two ports above the local one.
    const [pid] = coresRunning();
    process.kill(Number(pid), 'SIGKILL');
    await waitFor('the core to be gone', () => coresRunning().length === 0);
    const held = await holdPorts([socks + 1, socks + 2]);
    try {
      await page.clock.fastForward(60_000);
      await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === 'restart_xray_process' && 'ok' in e), null, { timeout: 30_000 });
      await app.errorLine.waitFor({ timeout: 30_000 });
      await settled(page);
      assert.match(await app.errorLine.innerText(), new RegExp(`^启动 xray 失败: Failed to start: .*listen tcp [0-9.]+:${socks + 1}: bind: address already in use$`));
      assert.notEqual(await page.locator('[data-testid=connection-status]').getAttribute('data-state'), 'connected');
      assert.deepEqual(coresRunning(), []);
      assert.equal(profile.socksProxy()?.enabled, false);
      assert.equal(profile.anchorLoaded(), false);
      const restarts = await page.evaluate(() => window.__bridgeLog.filter((e) => e.name === 'restart_xray_process').length);
      await page.clock.fastForward(120_000);
      await settled(page);
      assert.equal(await page.evaluate(() => window.__bridgeLog.filter((e) => e.name === 'restart_xray_process').length), restarts, 'no restart loop');
      await screenshotThemes(page, 'window-crash-restart-lan-port-held');

      // The user presses Connect while the ports are still held: the core's own word again.
      await app.button.click();
      await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === 'start_xray' && e.ok === false), null, { timeout: 30_000 });
      await app.errorLine.waitFor();
      await settled(page);
      assert.match(await app.errorLine.innerText(), /bind: address already in use$/);
      assert.notEqual(await page.locator('[data-testid=connection-status]').getAttribute('data-state'), 'connected');
      assert.deepEqual(coresRunning(), []);
      assert.equal(profile.socksProxy()?.enabled, false);
      await screenshotThemes(page, 'window-connect-lan-port-held');
    } finally {
      await held.close();
    }

    // The other program is gone: Connect works.
    await app.button.click();
    await app.guarded();
    assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
  });

  for (const { network, noRoute } of [
    { network: 'on the new service', noRoute: false },
    { network: 'gone at the quit', noRoute: true },
  ]) {
    test(`the default route moves to the dock's wired service while connected; with the network ${network}, a quit leaves no proxy of ours on either service`, async () => {
      const app = await open({ settings: { autoConnect: true } });
      const { page, profile } = app;
      await shownState(page, 'connected');
      const socks = app.config().inbounds.find((e) => e.tag === 'socks').port;
      const ours = { enabled: true, server: '127.0.0.1', port: socks };
      const proxiesOf = (service) => profile.read('networksetup').proxies?.[service] ?? {};
      const WIRED = 'USB 10/100/1000 LAN';

      // The dock's wired service takes the default route; the watchdog sets the proxy there too.
      const state = profile.read('networksetup');
      state.default_device = 'en7';
      writeFileSync(path.join(profile.state, 'networksetup.json'), JSON.stringify(state));
      await afterTicks(page, 'the proxy on the wired service', 15_000, () => proxiesOf(WIRED).socks?.enabled === true);
      assert.deepEqual(proxiesOf(WIRED).socks, ours);
      assert.deepEqual(proxiesOf('Wi-Fi').socks, ours, 'Wi-Fi keeps what was set on it');
      await shownState(page, 'connected');
      await screenshot(page, `window-network-moved-${noRoute ? 'then-gone' : 'connected'}.png`);

      if (noRoute) app.knob('route.no-default', true);
      session.app.kill('SIGTERM');
      assert.deepEqual(await session.app.exited, { code: 0, signal: null });
      for (const service of ['Wi-Fi', WIRED]) {
        for (const kind of ['socks', 'web', 'secureweb']) {
          assert.equal(proxiesOf(service)[kind]?.enabled, false, `${kind} proxy of ${service} still on`);
        }
      }
      assert.deepEqual(coresRunning(), []);
    });
  }

  test('a disconnect after the default route went away clears our proxy on every service and keeps a ready core; the quit leaves nothing', async () => {
    const app = await open({ settings: { autoConnect: true } });
    const { page, profile } = app;
    await shownState(page, 'connected');
    const socks = app.config().inbounds.find((e) => e.tag === 'socks').port;
    const ours = { enabled: true, server: '127.0.0.1', port: socks };
    const proxies = () => profile.read('networksetup').proxies ?? {};
    const WIRED = 'USB 10/100/1000 LAN';

    // The route moves to the dock's wired service, where the watchdog sets the proxy too, so two
    // services carry it when the network then drops its default route.
    const state = profile.read('networksetup');
    state.default_device = 'en7';
    writeFileSync(path.join(profile.state, 'networksetup.json'), JSON.stringify(state));
    await afterTicks(page, 'the proxy on the wired service', 15_000, () => proxies()[WIRED]?.socks?.enabled === true);
    assert.deepEqual(proxies()['Wi-Fi'].socks, ours);
    assert.deepEqual(proxies()[WIRED].socks, ours);
    const assertNoProxyOfOurs = (when) => {
      for (const service of new Set(['Wi-Fi', WIRED, ...Object.keys(proxies())])) {
        for (const kind of ['socks', 'web', 'secureweb']) {
          assert.equal(proxies()[service]?.[kind]?.enabled, false, `${when}: the ${kind} proxy of ${service} is still on`);
        }
      }
    };

    app.knob('route.no-default', true);
    await app.button.click();
    await waitFor('the disconnect to end', async () => !['connected', 'disconnecting'].includes(await page.locator('[data-testid=connection-status]').getAttribute('data-state')));
    await settled(page);
    await screenshotThemes(page, 'window-disconnect-without-default-route');
    // The user's disconnect keeps the core: the page rests on a ready proxy, not on an error.
    const rests = await page.locator('[data-testid=connection-status]').getAttribute('data-state');
    assert.equal(rests, 'proxyReady', `the page rests on ${rests}: ${await app.errorText()}`);
    assert.equal(await app.errorText(), '');
    assert.equal(coresRunning().length, 1, 'the disconnect keeps the core');
    assertNoProxyOfOurs('after the disconnect');

    // The user quits; the exit clean-up still finds no default route.
    session.app.kill('SIGTERM');
    assert.deepEqual(await session.app.exited, { code: 0, signal: null });
    assert.deepEqual(coresRunning(), []);
    assertNoProxyOfOurs('after the quit');
  });

  test('a core killed while Settings is shown is restarted when the user comes back home', async () => {
    const app = await open({ settings: { autoConnect: true } });
    const { page, service } = session;
    await shownState(page, 'connected');
    await app.goTo('settings');

    const [pid] = coresRunning();
    process.kill(Number(pid), 'SIGKILL');
    await waitFor('the core to be gone', () => coresRunning().length === 0);
    const beats = service.requests().filter((r) => r.path === HEARTBEAT).length;

    await app.goTo('home');
    await waitFor('a core again', () => coresRunning().length === 1);
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === 'restart_xray_process' && e.ok === true));
    await shownState(page, 'connected');
    await waitFor('a heartbeat', () => service.requests().filter((r) => r.path === HEARTBEAT).length > beats);
    assert.equal(session.profile.socksProxy()?.enabled, true);
    assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
    await screenshot(page, 'window-core-restarted-on-return.png');
  });

  test('a core that cannot be restarted on the way home ends the connection and says why', async () => {
    const app = await open({ settings: { killSwitch: true } });
    const { page, profile } = session;
    await shownState(page, 'proxyReady');
    await app.button.click();
    await shownState(page, 'connected');
    await waitFor('the kill switch', () => profile.anchorLoaded());
    await app.goTo('settings');

    // Without its configuration file the core cannot be started again as it was.
    rmSync(profile.configFile);
    const [pid] = coresRunning();
    process.kill(Number(pid), 'SIGKILL');
    await waitFor('the core to be gone', () => coresRunning().length === 0);

    await app.watchLine();
    await app.goTo('home');
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === 'restart_xray_process' && e.ok === false));
    // The page says why, then warms a new core up for the next connect: a start begins with a
    // clean line.
    await shownState(page, 'proxyReady');
    await settled(page);
    assert.deepEqual(await app.linesSaid(), ['没有配置文件，无法重启']);
    assert.equal(await app.errorText(), '');
    assert.equal(profile.socksProxy()?.enabled, false);
    assert.equal(profile.anchorLoaded(), false);
    await screenshot(page, 'window-core-lost-on-return.png');
  });

  test('a Connect pressed while the region chosen has no configuration: once it comes, Home says nothing and Connect connects there', async () => {
    const app = await open();
    const { page, profile } = app;
    await shownState(page, 'proxyReady');

    await app.goTo('settings');
    await app.chooseRegionWhileConfigFails('JP');
    try {
      await app.goTo('home');
      await settled(page);
      await app.button.click();
      await app.errorLine.waitFor({ timeout: 30_000 });
      await settled(page);
      assert.equal(await app.errorText(), 'Unable to generate node configuration');
      assert.notEqual(await page.locator('[data-testid=connection-status]').getAttribute('data-state'), 'connected');
      assert.notEqual(profile.socksProxy()?.enabled, true, "a proxy was set");
      await screenshotThemes(page, 'window-connect-without-region-config');
    } finally {
      await clearFaults();
    }

    // The service serves Japan's nodes again; the user looks at Settings and comes back, and the
    // home page's refresh brings the configuration.
    await app.goTo('settings');
    await settled(page);
    await app.goTo('home');
    await settled(page);
    await shownState(page, 'proxyReady');
    assert.equal(await app.errorText(), '', 'Home still says the configuration cannot be had');
    await screenshotThemes(page, 'window-connect-without-region-config-then-config');

    await app.button.click();
    await shownState(page, 'connected');
    await settled(page);
    assert.match(await page.locator('[data-testid=node-button]').innerText(), /Japan · Tokyo/);
    const fetched = session.service.requests().filter((r) => r.path.endsWith('/client/config'));
    assert.equal(new URL(fetched.at(-1).target, 'https://x').searchParams.get('country_code'), 'JP');
    assert.equal(await app.errorText(), '');
    assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
  });

  test('a disconnect whose proxy clear does not take says our proxy stays on; once writes take, Connect and Disconnect leave none of ours', async () => {
    const app = await open({ settings: { autoConnect: true } });
    const { page, profile } = app;
    await shownState(page, 'connected');
    const socks = app.config().inbounds.find((e) => e.tag === 'socks').port;
    const wifi = () => profile.read('networksetup').proxies['Wi-Fi'];
    const oursOn = () => ['socks', 'web', 'secureweb'].filter((kind) => wifi()[kind].enabled && wifi()[kind].server === '127.0.0.1' && [socks, socks + 1].includes(wifi()[kind].port));

    // The system proxy setting stops taking writes: networksetup answers and changes nothing.
    app.knob('networksetup.ignore-writes', true);
    await app.button.click();
    await app.errorLine.waitFor({ timeout: 30_000 });
    await settled(page);
    assert.equal(await app.errorText(), `清除系统代理失败: 设置未生效，SOCKS 代理、安全网页代理(HTTPS)、网页代理(HTTP) 仍指向 127.0.0.1:${socks}`);
    assert.notEqual(await page.locator('[data-testid=connection-status]').getAttribute('data-state'), 'proxyReady');
    assert.deepEqual(oursOn(), ['socks', 'web', 'secureweb']);
    assert.equal(coresRunning().length, 1, 'the core our proxy points at runs on');
    await screenshotThemes(page, 'window-proxy-clear-does-not-take');

    // Writes take again: Connect brings the connection back, Disconnect takes our proxy off.
    app.knob('networksetup.ignore-writes', false);
    await app.button.click();
    await shownState(page, 'connected');
    await settled(page);
    assert.equal(await app.errorText(), '');
    await app.button.click();
    await shownState(page, 'proxyReady');
    await settled(page);
    assert.equal(await app.errorText(), '');
    assert.deepEqual(oursOn(), []);
    await screenshotThemes(page, 'window-proxy-clear-does-not-take-then-takes');
  });

  test('a kill switch that would not come down says so on both pages, and the Settings switch lifts it', async () => {
    const app = await open({ settings: { autoConnect: true, killSwitch: true } });
    const { page, profile } = app;
    await shownState(page, 'connected');
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === 'enable_kill_switch' && e.ok === true));

    // pfctl refuses every change from now on: the disconnect cannot lift the rules.
    app.knob('pfctl.unprivileged', true);
    await app.button.click();
    await shownState(page, 'proxyReady');
    assert.equal(profile.socksProxy()?.enabled, false);
    assert.equal(profile.anchorLoaded(), true);
    assert.match(await app.errorLine.innerText(), /^Failed to turn off Kill Switch/);
    await screenshot(page, 'window-kill-switch-stuck-home.png');

    await app.goTo('settings');
    const note = page.locator('[data-testid=ks-stuck]');
    await note.waitFor();
    await screenshotThemes(page, 'window-kill-switch-stuck-settings', { beforeEach: () => note.scrollIntoViewIfNeeded() });

    // pfctl works again: the switch, still on, turns the rules off.
    app.knob('pfctl.unprivileged', false);
    const toggle = page.locator('[data-testid=kill-switch]');
    assert.equal(await toggle.getAttribute('aria-checked'), 'true');
    await toggle.click();
    await waitFor('the rules to be lifted', () => !profile.anchorLoaded());
    await note.waitFor({ state: 'detached' });
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
  });

  // An ordinary install has no administrator rights: pfctl refuses every change. With the kill
  // switch off nothing of ours is loaded, so lifting it has nothing to do and must not fail.
  test('without administrator rights and the kill switch off, a disconnect and a region change say nothing of it', async () => {
    const app = await open({ beforeReload: ({ profile }) => setKnob(profile, 'pfctl.unprivileged', true) });
    const { page, profile } = app;
    const lifts = () => page.evaluate(() => window.__bridgeLog.filter((e) => e.name === 'disable_kill_switch'));
    await shownState(page, 'proxyReady');
    await app.button.click();
    await shownState(page, 'connected');
    assert.equal(profile.socksProxy()?.enabled, true);

    await app.button.click();
    await shownState(page, 'proxyReady');
    await settled(page);
    const lifted = await lifts();
    assert.ok(lifted.length > 0, 'the disconnect lifts the kill switch');
    assert.deepEqual(lifted.filter((e) => e.ok !== true), []);
    assert.equal(await app.errorLine.count(), 0);
    assert.equal(profile.socksProxy()?.enabled, false);
    assert.equal(profile.anchorLoaded(), false);
    await screenshot(page, 'window-unprivileged-disconnected.png');

    // Connected again, the user picks another region: the core restarts on its configuration.
    await app.button.click();
    await shownState(page, 'connected');
    const [corePid] = coresRunning();
    await app.goTo('settings');
    await page.locator('[data-testid=region-button]').click();
    const sheet = page.locator('[data-testid=country-selector]');
    await sheet.waitFor();
    await sheet.locator('[data-testid=country-item][data-code=DE]').first().click();
    await sheet.waitFor({ state: 'detached' });
    await page.waitForFunction(() => !document.querySelector('[data-testid=region-button] [role=status]'), null, { polling: 50, timeout: 60_000 });
    assert.equal(await page.locator('[data-testid=region-error]').count(), 0);
    assert.match(await page.locator('[data-testid=region-button]').innerText(), /Germany/);
    const fetched = session.service.requests().filter((r) => r.path.endsWith('/client/config'));
    assert.equal(new URL(fetched.at(-1).target, 'https://x').searchParams.get('country_code'), 'DE');
    await screenshotThemes(page, 'window-unprivileged-region-settings');

    await app.goTo('home');
    await shownState(page, 'connected');
    await settled(page);
    assert.equal(await app.errorLine.count(), 0);
    const cores = coresRunning();
    assert.equal(cores.length, 1);
    assert.notEqual(cores[0], corePid, 'the reload restarted the core');
    assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: app.config().inbounds.find((e) => e.tag === 'socks').port });
    assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
    assert.equal(profile.anchorLoaded(), false);
    assert.deepEqual((await lifts()).filter((e) => e.ok !== true), [], 'every lift, the reload\'s too, succeeds');
    await screenshot(page, 'window-unprivileged-region-home.png');
  });

  // While a region change waits for pfctl to lift the kill switch, the user changes a setting
  // the core runs with. The reload had taken the connection down: it comes back on the new
  // region, with the change, the system proxy on the new core and the kill switch up again.
  for (const { change, lan, newPort, shot } of [
    { change: 'LAN sharing turned on', lan: true, newPort: false, shot: 'lan' },
    { change: 'a new local port', lan: false, newPort: true, shot: 'port' },
    { change: 'LAN sharing turned on and then a new local port', lan: true, newPort: true, shot: 'lan-port' },
  ]) {
    test(`a region change held up by pfctl and overtaken by ${change} comes back connected with the kill switch`, async () => {
      const app = await open({ settings: { autoConnect: true, killSwitch: true } });
      const { page, profile } = app;
      await app.guarded();
      const [corePid] = coresRunning();
      const port = newPort ? await freePortRun() : app.config().inbounds.find((e) => e.tag === 'socks').port;

      await app.goTo('settings');
      app.knob('pfctl.hold', true);
      await page.locator('[data-testid=region-button]').click();
      const sheet = page.locator('[data-testid=country-selector]');
      await sheet.waitFor();
      await sheet.locator('[data-testid=country-item][data-code=DE]').first().click();
      await sheet.waitFor({ state: 'detached' });
      await app.waitingFor('disable_kill_switch');

      if (lan) {
        await page.locator('[data-testid=lan-switch]').click();
        await page.locator('[data-testid=lan-applying]').waitFor();
      }
      if (newPort) {
        const field = page.locator('[data-testid=local-port-input]');
        await field.fill(String(port));
        await field.press('Enter');
        await page.locator('[data-testid=local-port-applying]').waitFor();
      }
      // The reload stopped the core and the proxy and still waits for pfctl.
      assert.deepEqual(coresRunning(), []);
      assert.equal(profile.socksProxy()?.enabled, false);
      app.knob('pfctl.hold', false);

      await page.waitForFunction(
        () => !document.querySelector('[data-testid=region-button] [role=status], [data-testid=lan-applying], [data-testid=local-port-applying]'),
        null,
        { polling: 50, timeout: 60_000 },
      );
      // At rest on the Settings page, before the home page's own start-up could make up for a
      // connection left down.
      await waitFor('the sidebar to say connected', async () => (await page.locator('[data-testid=status-dot]').getAttribute('data-tone')) === 'connected');
      await waitFor('the kill switch rules', () => profile.anchorLoaded());
      await settled(page);
      assert.equal(await page.locator('[data-testid=status-dot]').getAttribute('data-tone'), 'connected');
      assert.equal(await page.locator('[data-testid=lan-switch]').getAttribute('aria-checked'), String(lan));
      assert.equal(await page.locator('[data-testid=local-port-input]').inputValue(), String(port));
      assert.match(await page.locator('[data-testid=region-button]').innerText(), /Germany/);
      assert.equal(await page.locator('[data-testid=region-error], [data-testid=local-port-error], [data-testid=lan-error]').count(), 0);
      const cores = coresRunning();
      assert.equal(cores.length, 1);
      assert.notEqual(cores[0], corePid, 'the core was restarted');
      const config = app.config();
      assert.equal(config.inbounds.find((e) => e.tag === 'socks').port, port);
      assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port });
      assert.equal(config.inbounds.some((e) => e.tag === 'socks-lan'), lan);
      const fetched = session.service.requests().filter((r) => r.path.endsWith('/client/config'));
      assert.equal(new URL(fetched.at(-1).target, 'https://x').searchParams.get('country_code'), 'DE');
      assert.equal(profile.anchorLoaded(), true);

      await app.goTo('home');
      await shownState(page, 'connected');
      await settled(page);
      assert.equal(await app.errorLine.count(), 0);
      assert.deepEqual(coresRunning(), cores);
      assert.equal(profile.anchorLoaded(), true);
      assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
      await screenshotThemes(page, `window-region-${shot}-overlap-home`);

      await app.goTo('settings');
      const lanRow = page.locator('[data-testid=lan-switch]');
      await screenshotThemes(page, `window-region-${shot}-overlap-settings`, { beforeEach: () => lanRow.scrollIntoViewIfNeeded() });
    });
  }

  test('LAN sharing turned on while connected, whose core cannot start again, says why under the switch and on Home', async () => {
    const app = await open();
    const { page, profile } = app;
    await shownState(page, 'proxyReady');
    await app.button.click();
    await shownState(page, 'connected');
    await app.goTo('settings');

    // The core's configuration can no longer be written where the core reads it.
    rmSync(profile.configFile);
    mkdirSync(profile.configFile);
    await page.locator('[data-testid=lan-switch]').click();
    const said = page.locator('[data-testid=lan-apply-error]');
    await said.waitFor({ timeout: 30_000 });
    const why = await said.innerText();
    assert.notEqual(why, '');
    assert.equal(await page.locator('[data-testid=lan-switch]').getAttribute('aria-checked'), 'true', 'what the user turned on stays on');
    await waitFor('the system proxy off', () => profile.socksProxy()?.enabled === false);
    assert.deepEqual(coresRunning(), []);
    await screenshotThemes(page, 'window-lan-restart-failed-settings', { beforeEach: () => said.scrollIntoViewIfNeeded() });

    // The file can be written again: Home says what happened, then warms a core up with LAN
    // sharing, which carries the setting; the warm-up begins with a clean line.
    rmSync(profile.configFile, { recursive: true });
    await app.watchLine();
    await app.goTo('home');
    await shownState(page, 'proxyReady');
    await waitFor('a core with the LAN inbounds', () => coresRunning().length === 1 && app.config().inbounds.some((e) => e.tag === 'socks-lan'));
    await settled(page);
    assert.deepEqual(await app.linesSaid(), [why]);
    assert.equal(await app.errorText(), '');
    await screenshotThemes(page, 'window-lan-restart-failed-home');
    await app.goTo('settings');
    await settled(page);
    assert.equal(await page.locator('[data-testid=lan-apply-error]').count(), 0, 'the running core carries LAN sharing');
  });

  /**
   * Without administrator rights (pfctl refuses every change) and the kill switch on, the user
   * connects: the connection comes up, and Home says the kill switch is not.
   */
  async function connectWithoutAdminRights() {
    const app = await open({ settings: { killSwitch: true }, beforeReload: ({ profile }) => setKnob(profile, 'pfctl.unprivileged', true) });
    const { page } = app;
    await shownState(page, 'proxyReady');
    await app.button.click();
    await shownState(page, 'connected');
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === 'enable_kill_switch' && e.ok === false));
    await app.errorLine.waitFor();
    assert.match(await app.errorText(), /^Failed to enable Kill Switch \(administrator privileges may be required\)/);
    return app;
  }

  test('without administrator rights and the kill switch on, a connect works and says the kill switch is not up', async () => {
    const app = await connectWithoutAdminRights();
    const { page, profile } = app;
    assert.equal(profile.anchorLoaded(), false);
    assert.equal(profile.socksProxy()?.enabled, true);
    assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
    await screenshotThemes(page, 'window-unprivileged-kill-switch-on');
  });

  test('without administrator rights, the kill switch turned off in Settings takes its failure off Home', async () => {
    const app = await connectWithoutAdminRights();
    const { page, profile } = app;

    await app.goTo('settings');
    const toggle = page.locator('[data-testid=kill-switch]');
    assert.equal(await toggle.getAttribute('aria-checked'), 'true');
    await toggle.click();
    await waitFor('the switch off', async () => (await toggle.getAttribute('aria-checked')) === 'false');
    await settled(page);
    assert.equal(await page.locator('[data-testid=ks-stuck]').count(), 0);

    await app.goTo('home');
    await shownState(page, 'connected');
    await settled(page);
    await screenshotThemes(page, 'window-unprivileged-kill-switch-turned-off-home');
    // The user has turned it off: a failure to turn it on is no longer news.
    assert.equal(await app.errorText(), '', 'Home still speaks of the kill switch');
    assert.equal(profile.anchorLoaded(), false);
    assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: app.config().inbounds.find((e) => e.tag === 'socks').port });
    assert.equal((await getThroughProxy(app.httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
  });

  test('a stored local port above the range is moved into it, and the settings page says so', async () => {
    const app = await open({ settings: { autoConnect: true, localPort: 65535 } });
    const { page, profile } = app;
    await shownState(page, 'connected');
    assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: 65533 });
    assert.match(await page.locator('[data-testid=local-port]').innerText(), /\b65533$/);

    await app.goTo('settings');
    const note = page.locator('[data-testid=local-port-moved]');
    assert.match(await note.innerText(), /65535.*65533/);
    await note.scrollIntoViewIfNeeded();
    await screenshot(page, 'window-local-port-moved.png');
  });
});
