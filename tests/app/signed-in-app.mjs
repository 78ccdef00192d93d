// The real application for a user who signed in before, against every stand-in: the core and
// the macOS tools (each in folders of this run), the service stand-in with the demo account, and
// a local web server that stands for the sites the user browses to and for the probe services
// (connectivity check, IP echo). The page's bridge calls are recorded, and its clock can be driven
// by the caller, so minute-long timers pass at once.
import { after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import path from 'node:path';
import { coresRunning, connect, freePort, launch, recordBridgeCalls, screenshot, stop, tunnelProfile, waitFor } from './harness.mjs';
import { signIn, startService, stopService } from './service-standin.mjs';

export const DEMO_EMAIL = 'demo@quorvane.test';
export const DEMO_PASSWORD = 'quorvane-demo';
export const TARGET_TEXT = 'hello from the target';

/** The local sites: `/bytes/<n>` answers n bytes, any other page TARGET_TEXT. */
export async function startLocalSites() {
  const server = createServer((req, res) => {
    const bytes = /^\/bytes\/(\d+)$/.exec(req.url);
    if (bytes) {
      res.end(Buffer.alloc(Number(bytes[1]), 'q'));
    } else if (req.url === '/generate_204') {
      res.writeHead(204);
      res.end();
    } else if (req.url === '/ip') {
      res.end('198.51.100.77');
    } else {
      res.end(TARGET_TEXT);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, port: server.address().port, url: (p) => `http://127.0.0.1:${server.address().port}${p}` };
}

/** The session a sign-in leaves in the store file. */
export function storeSession(profile, login) {
  const dir = path.join(profile.env.XDG_DATA_HOME, 'com.quorvane.desktop');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    path.join(dir, 'auth.bin'),
    JSON.stringify({
      access_token: login.tokens.access_token,
      refresh_token: login.tokens.refresh_token,
      device_id: login.device.device_id,
      device_db_id: String(login.device.id),
      xray_uuid: login.device.xray_uuid,
      user_profile: login.user,
    }),
  );
}

/** GET of `url` through the core's local HTTP inbound. */
export function getThroughProxy(proxyPort, url) {
  return new Promise((resolve, reject) => {
    const { host } = new URL(url);
    const req = httpRequest({ host: '127.0.0.1', port: proxyPort, path: url, headers: { Host: host } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

/**
 * Lets `ms` of the page's time pass until `check` holds: a timer's work that found the one
 * before it still running (a beat still waiting for its answer) gets another turn.
 */
export async function afterTicks(page, what, ms, check) {
  for (let turn = 1; ; turn++) {
    await page.clock.fastForward(ms);
    try {
      return await waitFor(what, check, 10_000);
    } catch (error) {
      if (turn === 3) throw error;
    }
  }
}

/** Opens the home page's node selector once its latency test is idle. */
export async function openNodeSelector(page) {
  await page.locator('[data-testid=node-button]').click();
  await page.locator('[data-testid=node-selector]').waitFor();
  await page.waitForFunction(() => !document.querySelector('[data-testid=test-latency]')?.disabled, null, { polling: 50 });
}

/** Picks node `id` in the home page's node selector. */
export async function pickNode(page, id) {
  await openNodeSelector(page);
  await page.locator(`[data-testid=node-selector] [data-node-id="${id}"]`).click();
  await page.locator('[data-testid=node-selector]').waitFor({ state: 'detached' });
}

/**
 * Starts the stand-ins, signs the demo account in on a device of its own, stores the session and
 * the settings (`settings` merged over English, dark, no auto-connect), and opens the application
 * on its home page, with the page's clock under the caller's control unless `clock` is false.
 * `beforeReload(session)` may fault the stand-ins before the home page opens. `close()` ends
 * everything, cores included.
 */
export async function openSignedInApp({ settings = {}, serviceConfig = {}, clock = true, beforeReload } = {}) {
  const profile = tunnelProfile();
  const sites = await startLocalSites();
  profile.env.QUORVANE_CONNECTIVITY_URL = sites.url('/generate_204');
  profile.env.QUORVANE_IP_ECHO_URLS = sites.url('/ip');
  let service;
  let app;
  let browser;
  const close = async () => {
    await browser?.close().catch(() => {});
    if (app) await stop(app);
    for (const pid of coresRunning()) if (pid) process.kill(Number(pid), 'SIGKILL');
    await stopService(service);
    sites.server.close();
    profile.remove();
  };
  try {
    service = await startService(profile.dir, serviceConfig);
    const login = await signIn(DEMO_EMAIL, DEMO_PASSWORD, { device_id: `e2e-${path.basename(profile.dir)}` });
    storeSession(profile, login);

    const debugPort = await freePort();
    app = launch(profile, { debugPort });
    let page;
    ({ browser, page } = await connect(debugPort));
    // The first run shows the consent page; once it is up, the user's own state goes in.
    await page.waitForFunction(() => document.readyState === 'complete' && location.hash === '#/onboarding', null, {
      timeout: 30_000,
    });
    await page.evaluate((stored) => {
      localStorage.setItem('terms-accepted', '1');
      localStorage.setItem('app_settings', JSON.stringify(stored));
    }, { language: 'en', languageMode: 'manual', theme: 'dark', ...settings });
    await page.addInitScript(recordBridgeCalls);
    if (clock) await page.clock.install();
    const session = { profile, service, sites, login, app, browser, page, close };
    await beforeReload?.(session);
    await page.reload({ waitUntil: 'load' });
    return session;
  } catch (error) {
    await close();
    throw error;
  }
}

/** Waits for the state the home page shows ("proxyReady", "connected", ...). */
export function shownState(page, state, timeout = 30_000) {
  return page.waitForFunction((s) => document.querySelector('[data-testid=connection-status]')?.dataset.state === s, state, {
    polling: 50,
    timeout,
  });
}

/**
 * A signed-in application for each test of the calling suite: `open(options)` starts it (see
 * `openSignedInApp`); after each test the page must have thrown nothing, and it is closed.
 */
export function appPerTest() {
  let session;
  const pageErrors = [];
  afterEach(async () => {
    assert.deepEqual(pageErrors.splice(0), []);
    await session?.close();
    session = undefined;
  });
  after(async () => session?.close());
  return {
    async open(options) {
      session = await openSignedInApp(options);
      session.page.on('pageerror', (error) => pageErrors.push(error.message));
      return session;
    },
  };
}

/** Turns a stand-in's knob file on or off. */
/** Screenshots of the page as it stands in the dark and the light theme: `<name>-dark.png`, `<name>-light.png`. */
export async function screenshotThemes(page, name, { beforeEach } = {}) {
  for (const theme of ['dark', 'light']) {
    await page.evaluate((light) => document.documentElement.classList.toggle('light', light), theme === 'light');
    await beforeEach?.();
    await screenshot(page, `${name}-${theme}.png`);
  }
  await page.evaluate(() => document.documentElement.classList.remove('light'));
}

export function setKnob(profile, name, on) {
  const file = path.join(profile.state, name);
  if (on) writeFileSync(file, '');
  else rmSync(file, { force: true });
}

/** Goes to a page through the sidebar, as a user does, and waits for it. */
export async function goTo(page, name) {
  await page.locator(`[data-testid=sidebar] a[href$="#${name === 'home' ? '/' : `/${name}`}"]`).click();
  await page.locator(`[data-testid=${name}-page]`).waitFor();
}
