// The main road in the real application window, as a user walks it: a stored session opens the
// home page, the user picks a node in the node selector and connects, browses through the local
// proxy, turns the kill switch on and switches node while connected, and disconnects; meanwhile
// the core is killed and the system proxy changed from outside, and the connected session
// repairs both. Everything runs against the stand-ins (core, macOS tools, service); every
// service call is a real HTTPS request from the page to the service stand-in. The page's clock
// is driven by the test, so the heartbeat's minute and the watchdog's seconds pass at once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { coresRunning, invoke, screenshot, settled, waitFor } from './harness.mjs';
import { readState } from './service-standin.mjs';
import {
  afterTicks as ticks,
  DEMO_EMAIL,
  getThroughProxy,
  openNodeSelector,
  openSignedInApp,
  pickNode,
  shownState,
  TARGET_TEXT,
} from './signed-in-app.mjs';

// The fixture's Singapore node carries Stream Boost credentials of its own, which its proxy
// outbound uses instead of the device's: that tells the nodes apart in the core's configuration.
const SINGAPORE = 3;
const SINGAPORE_UUID = '5a1e6c0e-3f0b-4d7e-9a51-0c2f6b8d1e21';
const HONG_KONG = 4;

describe('the home page in the application window', () => {
  let session;
  const pageErrors = [];

  before(async () => {
    session = await openSignedInApp();
    session.page.on('pageerror', (error) => pageErrors.push(error.message));
  });

  after(async () => {
    await session?.close();
  });

  test('connect, stay connected through a crash and a foreign proxy, switch node, disconnect', async () => {
    const { page, profile, sites, login, app } = session;
    const bridgeLog = () => page.evaluate(() => window.__bridgeLog);
    const lastCall = async (name) => (await bridgeLog()).filter((entry) => entry.name === name && 'ok' in entry).at(-1);
    const config = () => JSON.parse(readFileSync(profile.configFile, 'utf8'));
    const inbound = (tag) => config().inbounds.find((entry) => entry.tag === tag).port;
    const proxyUser = () => config().outbounds.find((entry) => entry.tag === 'proxy')?.settings.vnext[0].users[0].id;
    const device = async () =>
      (await readState()).accounts.find((account) => account.email === DEMO_EMAIL).devices.find((d) => d.device_id === login.device.device_id);

    const afterTicks = (what, ms, check) => ticks(page, what, ms, check);
    const openSelector = () => openNodeSelector(page);
    const pick = (id) => pickNode(page, id);

    async function shots(name) {
      for (const theme of ['dark', 'light']) {
        await page.evaluate((light) => document.documentElement.classList.toggle('light', light), theme === 'light');
        await screenshot(page, `${name}-${theme}.png`);
      }
      await page.evaluate(() => document.documentElement.classList.remove('light'));
    }

    // The stored session opens the home page, which brings a core up to "proxy ready".
    await shownState(page, 'proxyReady');
    assert.equal(coresRunning().length, 1);
    assert.notEqual(profile.socksProxy()?.enabled, true);
    await shots('window-home-ready');

    await openSelector();
    // The service names countries in the window's language.
    const label = (id) => page.locator(`[data-testid=node-selector] [data-node-id="${id}"]`).innerText();
    assert.match(await label(5), /United States · Los Angeles/);
    assert.match(await label(SINGAPORE), /Singapore/);
    await shots('window-node-selector');
    await page.locator('[data-testid=close-node-selector]').click();
    await pick(SINGAPORE);
    await waitFor('the core to run the Singapore node', () => proxyUser() === SINGAPORE_UUID);

    // Connect: the system proxy points at the core's local inbound, the tray says connected.
    await page.locator('[data-testid=connect-button]').click();
    await shownState(page, 'connected');
    const socks = inbound('socks');
    assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: socks });
    const tray = await waitFor('the tray texts of the connection', async () => {
      const call = await lastCall('update_tray');
      return call?.args.status.startsWith('● Connected') ? call : null;
    });
    assert.equal(tray.ok, true);
    assert.equal(tray.args.status, '● Connected · Singapore');
    assert.equal(tray.args.toggle, 'Disconnect');
    await shots('window-home-connected');

    // Browsing through the local proxy reaches the site; the next beat reports the traffic, which
    // the service adds to the account. (The beat sent on connecting may already carry the exit
    // address check's few bytes.)
    const trafficUsed = async () => (await readState()).accounts.find((a) => a.email === DEMO_EMAIL).traffic_used;
    const first = await waitFor('the beat sent on connecting', async () => (await device())?.last_heartbeat);
    assert.equal(first.connected_node_id, SINGAPORE);
    const usedBefore = await trafficUsed();
    assert.deepEqual(await getThroughProxy(inbound('http'), sites.url('/page')), { status: 200, body: TARGET_TEXT });
    await afterTicks('the next beat to report traffic', 60_000, async () => (await trafficUsed()) > usedBefore);
    const beat = (await device()).last_heartbeat;
    assert.equal(beat.connected_node_id, SINGAPORE);
    assert.ok(beat.download > TARGET_TEXT.length, JSON.stringify(beat));
    assert.equal((await trafficUsed()) - usedBefore, beat.upload + beat.download);

    // The kill switch goes on in the settings; the page, opened again, finds the connection, and
    // the switch to another node while connected loads the anchor with that node's address.
    await page.evaluate(() => {
      const stored = JSON.parse(localStorage.getItem('app_settings'));
      localStorage.setItem('app_settings', JSON.stringify({ ...stored, killSwitch: true }));
    });
    await settled(page);
    await page.reload({ waitUntil: 'load' });
    await shownState(page, 'connected');
    await pick(HONG_KONG);
    await waitFor('the core to run the Hong Kong node', () => proxyUser() === login.device.xray_uuid);
    await waitFor('the kill switch', () => profile.anchorLoaded());
    assert.match(readFileSync(profile.anchorFile, 'utf8'), /pass out quick to 127\.0\.0\.1\n/);
    assert.equal(await page.locator('[data-testid=connection-status]').getAttribute('data-state'), 'connected');
    assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: inbound('socks') });

    // The core dies: the next beat restarts it.
    const [crashed] = coresRunning();
    process.kill(Number(crashed), 'SIGKILL');
    await waitFor('the core to be gone', () => coresRunning().length === 0);
    await afterTicks('a new core', 60_000, () => coresRunning().length === 1 && coresRunning()[0] !== crashed);
    assert.equal((await lastCall('restart_xray_process'))?.ok, true);
    assert.equal(await page.locator('[data-testid=connection-status]').getAttribute('data-state'), 'connected');

    // Someone turns the system proxy off: the watchdog sets it again.
    const proxies = profile.read('networksetup');
    for (const entry of Object.values(proxies.proxies['Wi-Fi'])) if (entry && typeof entry === 'object') entry.enabled = false;
    writeFileSync(path.join(profile.state, 'networksetup.json'), JSON.stringify(proxies));
    await afterTicks('the system proxy to be restored', 15_000, () => profile.socksProxy()?.enabled === true);
    assert.deepEqual(profile.socksProxy(), { enabled: true, server: '127.0.0.1', port: inbound('socks') });

    // Disconnect: proxy off, anchor flushed; the core stays ready for the next connect until the
    // application quits, whose clean-up ends it.
    await page.locator('[data-testid=connect-button]').click();
    await shownState(page, 'proxyReady');
    assert.equal(profile.socksProxy().enabled, false);
    assert.equal(profile.anchorLoaded(), false);
    assert.equal(existsSync(profile.anchorFile), false);
    assert.equal(coresRunning().length, 1);
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);

    await invoke(page, 'quit_app').catch(() => {});
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.deepEqual(coresRunning(), []);
  });
});
