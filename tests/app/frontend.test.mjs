// The front end inside the real application window: the shell's start-up sequence reaches the
// host through the page's own bridge, the store plug-in carries the session file, the router
// sends a first-run user to the consent page and a restored session home.
//
// The page's calls are observed without opening a second channel (which would take the page's
// transport over): an init script wraps the QWebChannel constructor the page loads and records
// each invoke with its reply.
import { afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  answered,
  appBinary,
  connect,
  freePort,
  launch,
  makeProfile,
  pathname,
  recordBridgeCalls,
  routeOf,
  screenshot,
  screenshotDir,
  settled,
  stop,
} from './harness.mjs';

// Links the page adds while its first navigation is under way: the routed page's scripts and
// styles, which the router asks for only once the entry script has run.
function watchFirstNavigationLinks() {
  window.__firstNavigationLinks = [];
  new MutationObserver((records) => {
    const router = document.querySelector('#app')?.__vue_app__?.config.globalProperties.$router;
    if (router?.currentRoute.value.matched.length) return;
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeName === 'LINK') window.__firstNavigationLinks.push(`${node.rel} ${new URL(node.href).pathname}`);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

describe('front end in the application window', () => {
  let profile;
  let app;
  let browser;
  let page;

  let pageErrors;

  /** Uncaught page errors and security-policy violations seen so far. */
  async function problems() {
    const violations = await page.evaluate(() => window.__violations ?? []);
    return [...pageErrors, ...violations.map((v) => `CSP: ${v}`)];
  }

  /** What the first page fetched that the entry page had not named: each a wait after the entry ran. */
  async function lateFirstPageFetches() {
    const served = readFileSync(path.join(path.dirname(appBinary), 'quorvane_assets/index.stored.html'), 'utf8');
    const named = new Set([...served.matchAll(/<link[^>]*\shref="([^"]+)"/g)].map((m) => m[1]));
    const added = await page.evaluate(() => window.__firstNavigationLinks);
    return added.filter((link) => !named.has(link.split(' ')[1]));
  }

  async function start(seed) {
    profile = makeProfile();
    seed?.(profile);
    const debugPort = await freePort();
    app = launch(profile, { debugPort });
    ({ browser, page } = await connect(debugPort));
    // Polling survives the window's first navigation, which a plain evaluate would not.
    await page.waitForFunction(() => document.readyState === 'complete' && document.querySelector('#app > div'), null, {
      timeout: 20_000,
    });
    await page.addInitScript(recordBridgeCalls);
    await page.addInitScript(watchFirstNavigationLinks);
    // Start recording from a page of our own; the first one's calls settle before any test reloads.
    await settled(page);
    await page.reload({ waitUntil: 'load' });
    await answered(page, ['plugin:event|listen']);
    await settled(page);
    pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(`page error: ${error.message}`));
  }

  afterEach(async () => {
    await browser?.close().catch(() => {});
    if (app) await stop(app);
    profile?.remove();
    browser = app = page = profile = undefined;
  });

  before(() => mkdirSync(screenshotDir, { recursive: true }));

  test('a first run reaches the host at start-up and lands on the consent page', async () => {
    await start();
    await settled(page);
    await page.reload({ waitUntil: 'load' });
    const log = await answered(page, [
      'plugin:event|listen',
      'plugin:store|load',
      'is_vpn_running',
      'refresh_remote_endpoints',
      'check_client_version',
    ]);
    const first = (name) => log.find((e) => e.name === name);

    assert.deepEqual(first('plugin:event|listen').args.event, 'window://close-requested');
    assert.equal(first('plugin:event|listen').ok, true);
    assert.deepEqual(first('plugin:store|load').args, { path: 'auth.bin' });
    assert.equal(first('plugin:store|load').ok, true);
    assert.equal(typeof first('plugin:store|load').reply, 'number');
    assert.deepEqual([first('is_vpn_running').ok, first('is_vpn_running').reply], [true, false]);
    // Whatever the service says, the release check went to the host and came back.
    assert.equal(typeof first('check_client_version').ok, 'boolean');

    await page.waitForSelector('h1');
    assert.equal(pathname(page), '/onboarding');
    assert.equal(await page.locator('h1').innerText(), 'Welcome to Quorvane');
    assert.deepEqual(await lateFirstPageFetches(), []);
    await screenshot(page, 'window-consent.png');

    await page.getByRole('button', { name: 'Agree & Continue' }).click();
    await page.waitForURL((url) => routeOf(url) === '/login');
    assert.equal(await page.evaluate(() => localStorage.getItem('terms-accepted')), '1');
    assert.deepEqual(await problems(), []);
  });

  test('a stored session is read through the store plug-in and opens the shell', async () => {
    await start((p) => {
      const dataDir = path.join(p.env.XDG_DATA_HOME, 'com.quorvane.desktop');
      mkdirSync(dataDir, { recursive: true });
      writeFileSync(path.join(dataDir, 'auth.bin'), JSON.stringify({ access_token: 'header.payload.sig', refresh_token: 'r-1', device_id: 'dev-1' }));
    });
    await page.evaluate(() => localStorage.setItem('terms-accepted', '1'));
    await settled(page);
    await page.reload({ waitUntil: 'load' });
    const log = await answered(page, ['plugin:store|load', 'plugin:store|get', 'is_vpn_running']);
    const gets = log.filter((e) => e.name === 'plugin:store|get' && e.args.key === 'access_token');
    assert.deepEqual(gets[0].reply, ['header.payload.sig', true]);

    await page.locator('[data-testid=sidebar]').waitFor();
    assert.equal(pathname(page), '/');
    assert.deepEqual(await lateFirstPageFetches(), []);
    // The layout works in the web view's engine: the sidebar keeps its width beside the page.
    const sidebar = await page.locator('[data-testid=sidebar]').boundingBox();
    assert.equal(Math.round(sidebar.width), 70);
    assert.equal(Math.round(sidebar.x), 0);
    await screenshot(page, 'window-shell.png');
    assert.deepEqual(await problems(), []);
  });

  test('the one-time close question hides the real window', async () => {
    await start();
    await page.evaluate(() => localStorage.setItem('terms-accepted', '1'));
    await settled(page);
    await page.reload({ waitUntil: 'load' });
    await answered(page, ['plugin:event|listen']);

    await page.evaluate(() => window.__replayHostEvent('window://close-requested', null));
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').innerText(), 'Minimize to tray?');
    await screenshot(page, 'window-close-to-tray.png');
    assert.deepEqual(await problems(), []);

    await page.getByRole('button', { name: 'Minimize to tray' }).click();
    const log = await answered(page, ['plugin:window|hide']);
    assert.equal(log.find((e) => e.name === 'plugin:window|hide').ok, true);
    await page.waitForFunction(() => document.visibilityState === 'hidden');
    assert.equal(await page.evaluate(() => localStorage.getItem('close-hint-shown')), '1');
  });
});
