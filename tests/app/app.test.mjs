// End-to-end checks of the real application window: embedded assets, the command bridge,
// the command authority for non-local pages, the inline theme script and the instance guard.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { closeApp, invoke, launch, makeProfile, openApp } from './harness.mjs';

// Qt 6.4 gives custom schemes no fetch(); XMLHttpRequest reads our own assets.
const readAsset = (page, path) =>
  page.evaluate((p) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', p, false);
    xhr.send();
    return xhr.responseText;
  }, path);

const screenshotDir = process.env.QUORVANE_SCREENSHOTS ?? path.resolve('build/screenshots');

describe('application window', () => {
  let profile;
  let session;
  let app;
  let page;

  before(async () => {
    profile = makeProfile();
    session = await openApp(profile);
    ({ app, page } = session);
  });

  after(async () => {
    await closeApp(session);
    profile.remove();
  });

  test('serves the embedded front end with its security policy', async () => {
    assert.equal(await page.title(), 'Quorvane');
    assert.match(page.url(), /^quorvane:\/\/localhost\//);
    const html = await readAsset(page, '/index.html');
    const policy = html.match(/http-equiv="Content-Security-Policy" content="([^"]+)"/)?.[1];
    assert.ok(policy, 'index.html carries the policy');
    assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+;/);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#app').length), 1);
    // A route reload loads the application again.
    const routed = await readAsset(page, '/settings');
    assert.match(routed, /<div id="app">/);
  });

  test('answers get_version through the bridge', async () => {
    assert.deepEqual(await invoke(page, 'get_version'), { ok: true, value: '1.0.13' });
    assert.deepEqual(await invoke(page, 'get_platform'), { ok: true, value: 'macos' });
    const missing = await invoke(page, 'Get_version');
    assert.deepEqual(missing, { ok: false, value: 'Command Get_version not found' });
    const refused = await invoke(page, 'plugin:window|show');
    assert.equal(refused.ok, false);
  });

  test('the inline theme script applies the stored theme before the app runs', async () => {
    // The settings store takes the class over once the app runs; what counts here is the class
    // when the parser reaches the mount point, after the inline script and before any module.
    await page.addInitScript(() => {
      new MutationObserver((records, observer) => {
        if (!document.getElementById('app')) return;
        window.__firstPaintLight = document.documentElement.classList.contains('light');
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
    const cases = [
      { stored: JSON.stringify({ theme: 'light' }), light: true },
      { stored: JSON.stringify({ theme: 'dark' }), light: false },
      { stored: '{not json', light: false },
    ];
    for (const { stored, light } of cases) {
      await page.evaluate((value) => localStorage.setItem('app_settings', value), stored);
      await page.reload({ waitUntil: 'load' });
      const firstPaint = await page.evaluate(() => window.__firstPaintLight);
      assert.equal(firstPaint, light, `app_settings ${stored}`);
      mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: path.join(screenshotDir, `window-${light ? 'light' : 'dark'}.png`) });
    }
    await page.evaluate(() => localStorage.removeItem('app_settings'));
  });

  test('a page that is not the embedded front end reaches no command', async () => {
    const channelSource = await readAsset(page, '/qwebchannel.js');
    const server = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>Quorvane</title><p>remote</p>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      await page.goto(`http://127.0.0.1:${server.address().port}/`);
      await page.addScriptTag({ content: channelSource });
      const own = await invoke(page, 'get_version');
      assert.equal(own.ok, false, 'an own command answered a remote page');
      const plugin = await invoke(page, 'plugin:store|load', { path: 'auth.bin' });
      assert.equal(plugin.ok, false, 'a plug-in command answered a remote page');
    } finally {
      server.close();
      await page.goto('quorvane://localhost/index.html');
    }
  });

  test('a second launch hands over and exits 0 while the first keeps running', async () => {
    const second = launch(profile);
    const { code } = await second.exited;
    assert.equal(code, 0, second.output);
    assert.equal(app.exitCode, null, 'the first instance ended');
    assert.deepEqual(await invoke(page, 'get_version'), { ok: true, value: '1.0.13' });
  });
});
