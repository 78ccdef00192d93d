// The settings page in the real application window while connected through the stand-ins (core,
// macOS tools, service): a new local port moves the core and the system proxy and traffic
// follows, LAN sharing opens the LAN inbounds, two quick region changes end connected with the
// second region and the kill switch applied, the kill switch loads and flushes its anchor, and
// bad input leaves the connection whole. Takes screenshots of the page and the region selector
// in both themes and right to left.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { createConnection } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  animationsEnded,
  connect,
  coresRunning,
  freePort,
  freePortRun,
  launch,
  recordBridgeCalls,
  screenshotDir,
  settled,
  stop,
  tunnelProfile,
  waitFor,
} from './harness.mjs';
import { signIn, startService, stopService } from './service-standin.mjs';
import { storeSession } from './signed-in-app.mjs';

const EMAIL = 'demo@quorvane.test';
const PASSWORD = 'quorvane-demo';
const TARGET_TEXT = 'hello through the settings page';

async function startTarget() {
  const server = createServer((req, res) => {
    if (req.url === '/generate_204') {
      res.writeHead(204);
      res.end();
    } else if (req.url === '/ip') {
      res.end('198.51.100.77');
    } else {
      res.end(TARGET_TEXT);
    }
  });
  await new Promise((resolve) => server.listen(0, '0.0.0.0', resolve));
  return { server, port: server.address().port };
}

/** A plain proxy GET through an HTTP inbound at `host`:`port`. */
function getThroughProxy(host, port, url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host, port, method: 'GET', path: url, headers: { Host: new URL(url).host, ...headers } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

function canConnect(host, port) {
  return new Promise((resolve) => {
    const socket = createConnection({ host, port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

/** A local address other than loopback, where the LAN inbounds (and not the 127.0.0.1 ones) answer. */
function lanAddress() {
  return Object.values(os.networkInterfaces()).flat().find((a) => a.family === 'IPv4' && !a.internal)?.address;
}

describe('the settings page in the application window', () => {
  let profile;
  let service;
  let target;
  let app;
  let browser;
  let page;
  const pageErrors = [];

  const coreConfig = () => JSON.parse(readFileSync(profile.configFile, 'utf8'));
  const inbound = (tag) => coreConfig().inbounds.find((entry) => entry.tag === tag);
  const settings = () => page.evaluate(() => JSON.parse(localStorage.getItem('app_settings')));
  const bridgeCalls = (name) => page.evaluate((n) => window.__bridgeLog.filter((e) => e.name === n), name);
  const dotTone = () => page.locator('[data-testid=status-dot]').getAttribute('data-tone');
  const connected = () => waitFor('the connection to be up', async () => (await dotTone()) === 'connected', 30_000);
  const regionIdle = () =>
    page.waitForFunction(() => !document.querySelector('[data-testid=region-button] [role=status]'), null, { polling: 100, timeout: 60_000 });
  const fetchedRegions = () =>
    service.requests().filter((r) => r.path.endsWith('/client/config')).map((r) => new URL(r.target, 'https://x').searchParams.get('country_code'));

  /** The page's texts are in English; the settings are read back from storage. */
  async function chooseRegion(code) {
    await page.locator('[data-testid=region-button]').click();
    const sheet = page.locator('[data-testid=country-selector]');
    await sheet.waitFor();
    await sheet.locator(`[data-testid=country-item][data-code=${code}]`).first().click();
    await sheet.waitFor({ state: 'detached' });
  }

  /** Flips the kill switch and waits until both the setting and the pf anchor say `on`. */
  async function turnKillSwitch(on) {
    assert.equal((await settings()).killSwitch ?? false, !on);
    await page.locator('[data-testid=kill-switch]').click();
    await waitFor(`the kill switch ${on ? 'on' : 'off'}`, async () => (await settings()).killSwitch === on && profile.anchorLoaded() === on, 20_000);
    await page.waitForFunction(() => !document.querySelector('[data-testid=kill-switch]').disabled, null, { polling: 100 });
  }

  async function shootBothThemes(name) {
    // A transition that has just been asked for (a sheet opening) starts on the next frames.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    for (const theme of ['dark', 'light']) {
      await page.evaluate((light) => document.documentElement.classList.toggle('light', light), theme === 'light');
      // A theme switch cancels colour transitions under way; a cancelled one has ended too.
      await animationsEnded(page);
      await page.screenshot({ path: path.join(screenshotDir, `${name}-${theme}.png`) });
    }
    await page.evaluate(() => document.documentElement.classList.remove('light'));
  }

  before(async () => {
    profile = tunnelProfile();
    target = await startTarget();
    profile.env.QUORVANE_CONNECTIVITY_URL = `http://127.0.0.1:${target.port}/generate_204`;
    profile.env.QUORVANE_IP_ECHO_URLS = `http://127.0.0.1:${target.port}/ip`;
    service = await startService(profile.dir, {});
    storeSession(profile, await signIn(EMAIL, PASSWORD, { device_id: 'e2e-settings-device' }));

    const debugPort = await freePort();
    app = launch(profile, { debugPort });
    ({ browser, page } = await connect(debugPort));
    await page.waitForFunction(() => document.readyState === 'complete' && document.querySelector('#app > div'), null, { timeout: 30_000 });
    await settled(page).catch(() => {});
    // A port of its own, not the default other tests on this machine may hold.
    await page.evaluate((localPort) => {
      localStorage.setItem('terms-accepted', '1');
      localStorage.setItem(
        'app_settings',
        JSON.stringify({ language: 'en', languageMode: 'manual', theme: 'dark', autoConnect: true, countryCode: 'JP', localPort }),
      );
    }, await freePortRun());
    await page.addInitScript(recordBridgeCalls);
    await page.reload({ waitUntil: 'load' });
    page.on('pageerror', (error) => pageErrors.push(error.message));
    mkdirSync(screenshotDir, { recursive: true });
    // Auto-connect on the home page, then over to the settings page.
    await connected();
    await page.locator('nav a[href$="/settings"]').click();
    await page.locator('[data-testid=settings-page]').waitFor();
  });

  after(async () => {
    await browser?.close().catch(() => {});
    if (app) await stop(app);
    for (const pid of coresRunning()) if (pid) process.kill(Number(pid), 'SIGKILL');
    await stopService(service);
    target?.server.close();
    profile?.remove();
  });

  test('a new local port moves the core and the system proxy, and traffic flows through it', async () => {
    const before = (await settings()).localPort;
    assert.equal(inbound('socks').port, before);
    const port = await freePortRun();
    await page.locator('[data-testid=local-port-input]').fill(String(port));
    await page.locator('[data-testid=local-port-input]').press('Enter');
    await waitFor('the system proxy on the new port', () => profile.socksProxy()?.port === port && profile.socksProxy()?.enabled, 30_000);
    assert.equal(inbound('socks').port, port);
    assert.equal(inbound('http').port, port + 1);
    assert.equal((await settings()).localPort, port);
    assert.equal(coresRunning().length, 1);
    await connected();
    const reply = await getThroughProxy('127.0.0.1', port + 1, `http://127.0.0.1:${target.port}/page`);
    assert.deepEqual([reply.status, reply.body], [200, TARGET_TEXT]);
    assert.equal(await canConnect('127.0.0.1', before), false, 'the old port is closed');
    assert.deepEqual((await bridgeCalls('set_proxy')).at(-1).args, { host: '127.0.0.1', port });
  });

  test('LAN sharing opens the LAN inbounds on the next two ports', async () => {
    await page.locator('[data-testid=lan-switch]').click();
    await page.locator('[data-testid=lan-panel]').waitFor();
    await page.waitForFunction(() => !document.querySelector('[data-testid=lan-applying]'), null, { polling: 100, timeout: 30_000 });
    const { localPort, lanShare } = await settings();
    assert.equal(lanShare.enabled, true);
    assert.equal(await page.locator('[data-testid=lan-password]').inputValue(), lanShare.password);
    assert.match(lanShare.password, /^[a-km-np-zA-HJ-NP-Z2-9]{16}$/);
    await waitFor('the LAN inbounds in the core configuration', () => inbound('http-lan')?.port === localPort + 2, 30_000);
    assert.deepEqual(
      ['socks-lan', 'http-lan'].map((tag) => [inbound(tag).listen, inbound(tag).port]),
      [['0.0.0.0', localPort + 1], ['0.0.0.0', localPort + 2]],
    );
    const lan = lanAddress();
    assert.ok(lan, 'this machine has a LAN address');
    assert.equal(await canConnect(lan, localPort + 1), true, 'socks-lan listens');
    const credentials = Buffer.from(`${lanShare.username}:${lanShare.password}`).toString('base64');
    const reply = await getThroughProxy(lan, localPort + 2, `http://${lan}:${target.port}/lan`, {
      'Proxy-Authorization': `Basic ${credentials}`,
    });
    assert.deepEqual([reply.status, reply.body], [200, TARGET_TEXT]);
    await connected();
    assert.equal(profile.socksProxy()?.port, localPort);
    await page.locator('[data-testid=lan-bindAddress]').scrollIntoViewIfNeeded();
    await shootBothThemes('settings-lan');
  });

  test('bad input is refused with its message, nothing is saved and the connection stays as it was', async () => {
    const stored = await settings();
    const configBefore = readFileSync(profile.configFile, 'utf8');
    const coresBefore = coresRunning();

    const portField = page.locator('[data-testid=local-port-input]');
    // Typed key by key: the number field itself lets an exponent or a sign through.
    for (const typed of ['80', '65534', '70000', '1e4', '-2000']) {
      await portField.fill('');
      await portField.pressSequentially(typed);
      await portField.press('Enter');
      assert.equal(
        await page.locator('[data-testid=local-port-error]').innerText(),
        'Invalid port. Please enter a number between 1024-65533',
        `typed ${typed}`,
      );
    }
    await portField.fill(String(stored.localPort));
    await portField.press('Enter');

    for (const [testid, text] of [
      ['lan-bindAddress', '9'.repeat(10_000)],
      ['lan-password', 'p'.repeat(10_000)],
    ]) {
      const field = page.locator(`[data-testid=${testid}]`);
      // A paste of 10,000 characters, as the field receives it.
      await field.evaluate((el, value) => {
        el.focus();
        el.select();
        document.execCommand('insertText', false, value);
      }, text);
      await field.press('Enter');
      assert.equal(await page.locator('[data-testid=lan-error]').innerText(), 'Please check your input and try again.');
      assert.equal(await field.getAttribute('aria-invalid'), 'true');
      await field.fill(stored.lanShare[testid === 'lan-password' ? 'password' : 'bindAddress']);
      await field.press('Enter');
    }

    assert.deepEqual(await settings(), stored);
    assert.equal(readFileSync(profile.configFile, 'utf8'), configBefore, 'the core was not restarted');
    assert.deepEqual(coresRunning(), coresBefore);
    assert.equal(await page.locator('[data-testid=lan-error]').count(), 0);
    await connected();
    assert.equal(profile.socksProxy()?.port, stored.localPort);
  });

  test('the kill switch loads its anchor when turned on and flushes it when turned off', async () => {
    await turnKillSwitch(true);
    const rules = readFileSync(profile.anchorFile, 'utf8');
    assert.match(rules, /^pass out quick on lo0 all$/m);
    assert.match(rules, /^block out all$/m);
    await turnKillSwitch(false);
    assert.equal(existsSync(profile.anchorFile), false);
    await connected();
  });

  test('two region changes in quick succession: the second wins, connected, kill switch applied', async () => {
    await turnKillSwitch(true);
    const fetchedBefore = fetchedRegions().length;

    await chooseRegion('US');
    await chooseRegion('DE');
    await regionIdle();
    await connected();

    assert.equal((await settings()).countryCode, 'DE');
    assert.equal(fetchedRegions().at(-1), 'DE');
    assert.ok(fetchedRegions().length > fetchedBefore);
    assert.equal(await page.locator('[data-testid=region-error]').count(), 0);
    assert.match(await page.locator('[data-testid=region-button]').innerText(), /Germany/);
    assert.equal(profile.socksProxy()?.enabled, true);
    assert.equal(profile.socksProxy()?.port, (await settings()).localPort);
    assert.equal(coresRunning().length, 1);
    assert.equal(profile.anchorLoaded(), true, 'the kill switch is on again, as the setting asks');
    const reply = await getThroughProxy('127.0.0.1', (await settings()).localPort + 1, `http://127.0.0.1:${target.port}/region`);
    assert.deepEqual([reply.status, reply.body], [200, TARGET_TEXT]);
  });

  test('an avatar is sent as its centred square and shown from the service', async () => {
    await page.locator('main').evaluate((main) => (main.scrollTop = 0));
    const picture = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 1200;
      canvas.height = 800;
      const context = canvas.getContext('2d');
      context.fillStyle = '#2563eb';
      context.fillRect(0, 0, 1200, 800);
      return canvas.toDataURL('image/png').split(',')[1];
    });
    await page.locator('[data-testid=avatar-input]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: Buffer.from(picture, 'base64') });
    const avatar = page.locator('[data-testid=avatar-image]');
    await avatar.waitFor({ timeout: 30_000 });
    await page.waitForFunction(() => document.querySelector('[data-testid=avatar-image]')?.naturalWidth > 0, null, { polling: 100 });
    // The picture comes from the service's origin, so its pixels stay unreadable here; its size says it was cropped.
    const shown = await avatar.evaluate((image) => [image.naturalWidth, image.naturalHeight]);
    assert.deepEqual(shown, [300, 300]);
    assert.match(await avatar.getAttribute('src'), /^https:\/\/127\.0\.0\.1:\d+\/avatars\//);
    const uploads = service.requests().filter((r) => r.method === 'POST' && r.path.endsWith('/user/avatar'));
    assert.equal(uploads.length, 1);
  });

  test('screenshots of the page and the region selector, both themes and right to left', async () => {
    await page.locator('main').evaluate((main) => (main.scrollTop = 0));
    await shootBothThemes('settings-window');
    await page.locator('[data-testid=region-button]').click();
    await page.locator('[data-testid=country-selector]').waitFor();
    await shootBothThemes('region-selector-window');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid=country-selector]').waitFor({ state: 'detached' });

    await page.locator('[data-testid=language-button]').click();
    await page.locator('[data-testid=language-option][data-code=he]').click();
    await page.waitForFunction(() => document.documentElement.dir === 'rtl');
    await page.locator('main').evaluate((main) => (main.scrollTop = 0));
    await shootBothThemes('settings-window-rtl');
    await page.locator('[data-testid=region-button]').click();
    await page.locator('[data-testid=country-selector]').waitFor();
    await shootBothThemes('region-selector-window-rtl');
    await page.keyboard.press('Escape');
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });
});
