// The supervision of a connected session over time, in the real application window: the user
// leaves the home page and comes back, a connect ends while another page is shown, a restart
// while connected, a pre-start that waits for the node list. The service stand-in counts the
// heartbeats and adds up the traffic they report; the page's clock is driven by the test.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { coresRunning, waitFor } from './harness.mjs';
import { addFaults, clearFaults, readState } from './service-standin.mjs';
import { appPerTest, DEMO_EMAIL, getThroughProxy, goTo, setKnob, shownState } from './signed-in-app.mjs';

const HEARTBEAT = '/api/v1/client/heartbeat';
const MiB = 1024 * 1024;
// Request and answer headers, the probes' and the exit-address check's few bytes.
const OVERHEAD = 64 * 1024;

/** The session's helpers over one opened application. */
function driver(session) {
  const { page, profile, service } = session;
  const config = () => JSON.parse(readFileSync(profile.configFile, 'utf8'));
  return {
    beats: () => service.requests().filter((r) => r.method === 'POST' && r.path === HEARTBEAT).length,
    trafficUsed: async () => (await readState()).accounts.find((a) => a.email === DEMO_EMAIL).traffic_used,
    bridgeCalls: (name) => page.evaluate((n) => window.__bridgeLog.filter((e) => e.name === n).length, name),
    config,
    httpPort: () => config().inbounds.find((entry) => entry.tag === 'http').port,
    knob: (name, on) => setKnob(profile, name, on),
    /** Runs `action` and waits until the page has the answer of the heartbeat it sends. */
    async beat(action) {
      const answered = page.waitForResponse((r) => r.url().endsWith(HEARTBEAT), { timeout: 20_000 });
      await action();
      await answered;
    },
    goTo: (name) => goTo(page, name),
  };
}

describe('supervision over the life of the home page', () => {
  const apps = appPerTest();
  let session;

  async function open(options) {
    session = await apps.open(options);
    return driver(session);
  }

  test('traffic is reported once however often the user leaves the home page and comes back', async () => {
    const app = await open();
    const { page } = session;
    await shownState(page, 'proxyReady');
    await app.beat(() => page.locator('[data-testid=connect-button]').click());
    await shownState(page, 'connected');
    const usedBefore = await app.trafficUsed();

    const sent = 3 * MiB;
    const fetched = await getThroughProxy(app.httpPort(), session.sites.url(`/bytes/${sent}`));
    assert.equal(fetched.body.length, sent);

    for (let visit = 0; visit < 3; visit++) {
      await app.goTo('settings');
      await app.beat(() => app.goTo('home'));
      await shownState(page, 'connected');
    }
    await app.beat(() => page.clock.fastForward(60_000));

    const reported = (await app.trafficUsed()) - usedBefore;
    assert.ok(reported >= sent && reported < sent + OVERHEAD, `reported ${reported} bytes for ${sent} sent`);
    assert.equal(app.beats(), 5);
  });

  test('a connect that ends on another page, a return, and a restart while connected: one heartbeat, probes again', async () => {
    const app = await open({
      settings: { autoConnect: true, killSwitch: true },
      // The auto-connect's system-proxy step waits until the test lets it go.
      beforeReload: ({ profile }) => setKnob(profile, 'networksetup.hold', true),
    });
    const { page } = session;
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === 'set_proxy' && !('ok' in e)), null, {
      timeout: 30_000,
    });
    await app.goTo('settings');
    app.knob('networksetup.hold', false);
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.name === 'set_proxy' && e.ok === true));
    await waitFor('the system proxy', () => session.profile.socksProxy()?.enabled === true);

    // On the settings page nothing supervises, however long the user stays.
    await page.clock.fastForward(65_000);
    await page.clock.fastForward(65_000);
    assert.equal(app.beats(), 0);
    assert.equal(await app.bridgeCalls('probe_tunnel'), 0);

    // Back home: one beat at once, then one a minute, each increment reported once.
    await app.beat(() => app.goTo('home'));
    await shownState(page, 'connected');
    assert.equal(app.beats(), 1);
    const usedBefore = await app.trafficUsed();
    const sent = 256 * 1024;
    await getThroughProxy(app.httpPort(), session.sites.url(`/bytes/${sent}`));
    await app.beat(() => page.clock.fastForward(60_000));
    await app.beat(() => page.clock.fastForward(60_000));
    assert.equal(app.beats(), 3);
    const reported = (await app.trafficUsed()) - usedBefore;
    assert.ok(reported >= sent && reported < sent + OVERHEAD, `reported ${reported} bytes for ${sent} sent`);

    // A mode change restarts the core while connected; the system proxy already points at the
    // new core's port, and a probe's tick falls into the kill-switch step that follows the
    // restart. Afterwards the probe runs again.
    app.knob('pfctl.hold', true);
    const loads = await app.bridgeCalls('enable_kill_switch');
    await page.locator('[data-mode=videoOnly]').click();
    await page.waitForFunction((before) => window.__bridgeLog.filter((e) => e.name === 'enable_kill_switch').length > before, loads, {
      timeout: 20_000,
    });
    await page.clock.fastForward(25_000);
    app.knob('pfctl.hold', false);
    await page.waitForFunction(() => window.__bridgeLog.filter((e) => e.name === 'enable_kill_switch').every((e) => 'ok' in e), null, {
      timeout: 20_000,
    });
    await shownState(page, 'connected');
    assert.ok(JSON.stringify(app.config().routing).includes('"network":"tcp,udp"'), 'the core runs video-only');
    const probes = await app.bridgeCalls('probe_tunnel');
    await page.clock.fastForward(25_000);
    await page.waitForFunction((n) => window.__bridgeLog.filter((e) => e.name === 'probe_tunnel').length > n, probes, {
      timeout: 20_000,
    });
    assert.equal(coresRunning().length, 1);
  });

  test('a pre-start waiting for the node list does not overtake the connect the user presses', async () => {
    const app = await open({
      // The service refuses the node list while the page opens.
      beforeReload: () => addFaults([{ path: '/client/config', method: 'GET', status: 503, times: 1000 }]),
    });
    const { page, service } = session;
    await waitFor('the refused node list', () => service.requests().some((r) => r.path.startsWith('/api/v1/client/config')));
    await page.locator('[data-testid=connect-button]').waitFor();
    assert.deepEqual(coresRunning(), []);

    await clearFaults();
    await page.locator('[data-testid=connect-button]').click();
    await shownState(page, 'connected');
    // What overtook the connect came several seconds later: give it the time, in both clocks.
    await new Promise((resolve) => setTimeout(resolve, 5000));
    await page.clock.fastForward(15_000);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(await page.locator('[data-testid=connection-status]').getAttribute('data-state'), 'connected');
    assert.equal(session.profile.socksProxy()?.enabled, true);
    assert.equal(coresRunning().length, 1);
    assert.ok(app.beats() >= 1);
  });
});
