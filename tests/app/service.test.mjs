// End-to-end checks of the service subsystem in the real application against the local service
// stand-in: the start-up task at launch (region probes, signed list, health probes, cache file),
// the page's own requests to the service, the six endpoint and release commands through the
// bridge, and the force-update gate.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { call, closeApp, freePort, makeProfile, openApp, pathname, screenshot, screenshotDir, waitFor } from './harness.mjs';
import { origin, releaseAnswer, startService, stopService } from './service-standin.mjs';

const defaultBase = `${origin}/api/v1`;
const mirrorBase = `${origin}/mirror/api/v1`;

const emptyVersionInfo = { latest_version: '', min_version: '', update_url: '', changelog: '', force_message: '' };

function serviceConfig({ minVersion = null } = {}) {
  return {
    endpoint_lists: {
      '': {
        version: 7,
        endpoints: [
          { url: mirrorBase, region: 'global', priority: 0 },
          { url: defaultBase, region: 'global', priority: 1 },
        ],
        chat_urls: [{ url: `${origin}/chat`, region: 'global', priority: 1 }],
        client_version: { ...emptyVersionInfo, latest_version: '1.0.14' },
      },
    },
    health: { '/mirror': { status: 503 } },
    releases: releaseAnswer({ latest_version: '1.0.14', min_version: minVersion, url: `${origin}/download/quorvane.dmg`, changelog: 'Fixes' }),
  };
}

function cacheFile(profile) {
  return path.join(profile.env.XDG_DATA_HOME, 'com.quorvane.desktop', 'endpoint_cache.json');
}

describe('service endpoints in the running application', () => {
  let profile;
  let service;
  let session;
  let page;

  before(async () => {
    profile = makeProfile();
    service = await startService(profile.dir, serviceConfig());
    session = await openApp(profile);
    ({ page } = session);
  });

  after(async () => {
    await closeApp(session);
    await stopService(service);
    profile.remove();
  });

  test('the start-up task runs at launch against the service', async () => {
    const seen = (method, p) => service.requests().some((r) => r.method === method && r.path === p);
    await waitFor('the start-up requests', () =>
      seen('HEAD', '/') && seen('HEAD', '/generate_204') && seen('GET', '/api/v1/client/endpoints') &&
      seen('GET', '/mirror/api/v1/health') && seen('GET', '/api/v1/health'));
    const cache = await waitFor('the endpoint cache with the signed list', () => {
      if (!existsSync(cacheFile(profile))) return null;
      const parsed = JSON.parse(readFileSync(cacheFile(profile), 'utf8'));
      return parsed.version === 7 ? parsed : null;
    });
    assert.deepEqual(cache.endpoints, [
      { url: mirrorBase, region: 'global', priority: 0 },
      { url: defaultBase, region: 'global', priority: 1 },
    ]);
    assert.equal(cache.is_china_network, false);
    assert.deepEqual(cache.chat_endpoints, [
      { url: `${origin}/chat`, region: 'global', priority: 1 },
      { url: origin, region: 'global', priority: 1 },
    ]);
    assert.equal(cache.client_version.latest_version, '1.0.14');
    // The file is the indented form, without a final newline.
    assert.match(readFileSync(cacheFile(profile), 'utf8'), /^\{\n {2}"endpoints": \[\n[\s\S]*\n\}$/);
  });

  test("the page's API client gets the service's answer; the policy still refuses unlisted origins", async () => {
    // The start-up region detection asks /client/geoip through the front end's API client and
    // keeps the stand-in's answer (US) as the trusted country.
    const trusted = await waitFor('the region detected from the service', () =>
      page.evaluate(() => localStorage.getItem('trusted_country_v1')), 30_000);
    assert.equal(JSON.parse(trusted).code, 'US');
    const geoip = service.requests().filter((r) => r.method === 'GET' && r.path.endsWith('/api/v1/client/geoip'));
    assert.ok(geoip.length >= 1, JSON.stringify(service.requests()));
    // The web view trusts the stand-in's certificate for the page's own fetch() too.
    assert.equal(await page.evaluate((url) => fetch(url).then((r) => r.status), `${defaultBase}/health`), 200);

    // Plain http is not in connect-src: refused by the policy before any request leaves.
    let reached = 0;
    const plain = createServer((req, res) => {
      reached += 1;
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.end('{}');
    });
    await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve));
    try {
      const url = `http://127.0.0.1:${plain.address().port}/health`;
      const refused = await page.evaluate(async (target) => {
        const violations = [];
        const seen = (e) => violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
        document.addEventListener('securitypolicyviolation', seen);
        const outcome = await fetch(target).then((r) => `status ${r.status}`, (e) => e.name);
        await new Promise((resolve) => setTimeout(resolve, 0));
        document.removeEventListener('securitypolicyviolation', seen);
        return { outcome, violations };
      }, url);
      assert.deepEqual(refused, { outcome: 'TypeError', violations: [{ directive: 'connect-src', blocked: url }] });
      assert.equal(reached, 0);
    } finally {
      plain.close();
    }
  });

  test('get_endpoint_list and refresh_remote_endpoints', async () => {
    assert.deepEqual(await call(page, 'get_endpoint_list'), {
      ok: true,
      value: [
        { url: mirrorBase, region: 'global', priority: 0 },
        { url: defaultBase, region: 'global', priority: 1 },
      ],
    });
    const listRequests = () => service.requests().filter((r) => r.path.endsWith('/client/endpoints')).length;
    const before = listRequests();
    assert.deepEqual(await call(page, 'refresh_remote_endpoints'), { ok: true, value: null });
    assert.ok(listRequests() > before, 'the refresh asked the service again');
  });

  test('probe_endpoints, report_api_failure and get_api_base_url', async () => {
    const probed = await call(page, 'probe_endpoints');
    assert.equal(probed.ok, true);
    assert.deepEqual(probed.value.map((e) => e.url), [mirrorBase, defaultBase]);
    const [mirror, main] = probed.value;
    assert.equal(mirror.latency_ms, null, 'the mirror answers 503');
    assert.ok(mirror.consecutive_failures >= 1);
    assert.deepEqual(Object.keys(main), ['url', 'region', 'priority', 'state', 'latency_ms', 'consecutive_failures']);
    assert.equal(main.state, 'closed');
    assert.equal(typeof main.latency_ms, 'number');

    // Three reports open the mirror's circuit; the choice moves to the healthy default.
    for (let i = 0; i < 3; i++) {
      assert.deepEqual(await call(page, 'report_api_failure', { url: mirrorBase }), { ok: true, value: null });
    }
    assert.deepEqual(await call(page, 'get_api_base_url'), { ok: true, value: defaultBase });
    const listed = await call(page, 'probe_endpoints');
    assert.equal(listed.value[0].state, 'open');

    const missing = await call(page, 'report_api_failure', {});
    assert.deepEqual(missing, {
      ok: false,
      value: 'invalid args `url` for command `report_api_failure`: command report_api_failure missing required key url',
    });
  });

  test('check_client_version answers from the service', async () => {
    const checked = await call(page, 'check_client_version');
    assert.deepEqual(checked, {
      ok: true,
      value: {
        status: 'update_available', current_version: '1.0.13', latest_version: '1.0.14', min_version: '',
        update_url: `${origin}/download/quorvane.dmg`, changelog: 'Fixes', force_message: '',
      },
    });
    const request = service.requests().find((r) => r.path === '/api/v1/client/app-release');
    assert.equal(request.target, '/api/v1/client/app-release?platform=macos&arch=aarch64&current_version=1.0.13');
  });
});

describe('force-update gate in the running application', () => {
  test('a forced update refuses the four gated commands, also after a restart', async () => {
    const profile = makeProfile();
    const service = await startService(profile.dir, serviceConfig({ minVersion: '1.0.14' }));
    try {
      for (const round of ['first run', 'after a restart']) {
        const session = await openApp(profile);
        try {
          const { page } = session;
          if (round === 'first run') {
            const checked = await call(page, 'check_client_version');
            assert.equal(checked.value?.status, 'force_update', round);
          }
          const port = await freePort();
          const gated = [
            ['set_proxy', { host: '127.0.0.1', port }],
            ['start_xray', { config: '{}', localPort: port }],
            ['start_vpn', { config: '{}', localPort: port }],
            ['restart_xray_process', {}],
          ];
          for (const [name, args] of gated) {
            assert.deepEqual(await call(page, name, args), { ok: false, value: 'UPDATE_REQUIRED' }, `${round}: ${name}`);
          }
          // Commands that stop traffic are not gated.
          assert.deepEqual(await call(page, 'stop_xray'), { ok: true, value: null }, round);
        } finally {
          await closeApp(session);
        }
      }
      const policyFile = path.join(profile.env.XDG_DATA_HOME, 'com.quorvane.desktop', 'endpoint_cache.release.json');
      assert.equal(JSON.parse(readFileSync(policyFile, 'utf8')).min_version, '1.0.14');
    } finally {
      await stopService(service);
      profile.remove();
    }
  });

  test('a forced update holds the keyboard: Tab and Enter never reach the consent page behind it', async () => {
    mkdirSync(screenshotDir, { recursive: true });
    const profile = makeProfile();
    const service = await startService(profile.dir, serviceConfig({ minVersion: '1.0.14' }));
    const session = await openApp(profile);
    try {
      const { page } = session;
      const dialog = page.getByRole('dialog');
      await dialog.waitFor({ timeout: 30_000 });
      assert.equal(pathname(page), '/onboarding');
      assert.equal(await dialog.locator('h2').innerText(), 'Update Required');
      const focused = () =>
        page.evaluate(() => {
          const active = document.activeElement;
          if (active?.getAttribute('role') === 'dialog') return 'the dialog';
          return active?.closest('[role=dialog]') ? active.innerText.trim() : `behind it: ${active?.outerHTML.slice(0, 120)}`;
        });
      await waitFor('focus in the dialog', async () => (await focused()) === 'the dialog');
      await screenshot(page, 'window-forced-update.png');

      // The page behind is inert: not even a script can focus its button.
      assert.equal(await page.evaluate(() => document.getElementById('app').hasAttribute('inert')), true);
      await page.evaluate(() => document.querySelector('#app button')?.focus());
      assert.equal(await focused(), 'the dialog');

      await page.keyboard.press('Enter');
      const stops = [];
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press('Tab');
        stops.push(await focused());
      }
      assert.deepEqual(stops, Array.from({ length: 6 }, () => ['Quit app', 'Download Now']).flat());

      // Enter presses the dialog's own button, which asks the service for the update.
      const manifest = '/api/v1/updater/darwin/aarch64/1.0.13';
      await page.keyboard.press('Enter');
      await waitFor('the update check', () => service.requests().some((r) => r.path === manifest));
      assert.equal(pathname(page), '/onboarding');
      assert.equal(await page.evaluate(() => localStorage.getItem('terms-accepted')), null);
      assert.equal(await dialog.count(), 1);
    } finally {
      await closeApp(session);
      await stopService(service);
      profile.remove();
    }
  });
});
