// Self-update end to end: the application runs from a bundle that the packaging script made, finds
// an update (a newer package of the same script, with the manifest the script wrote) on the service
// stand-in, downloads it with progress events, verifies its minisign signature with the build's
// test key and swaps the new bundle in. And an install the user starts from the update dialog
// while connected, which fails after the tunnel came down: the page shows what is left.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, realpathSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appBinary, call, closeApp, coresRunning, makeProfile, openApp, receivedEvents, settled, waitFor } from './harness.mjs';
import { origin, releaseAnswer, startService, stopService } from './service-standin.mjs';
import { appPerTest, getThroughProxy, screenshotThemes, shownState, TARGET_TEXT } from './signed-in-app.mjs';

const packageScript = fileURLToPath(new URL('../../scripts/package.sh', import.meta.url));
const buildDir = path.dirname(appBinary);
// Test and demo builds stage the stand-in core and stand-in geo data here.
const coreDir = path.join(buildDir, 'resources', 'bin');
const secretKey = path.join(buildDir, 'updater-key', 'updater.sec');
const manifestPath = '/api/v1/updater/darwin/aarch64/1.0.13';

// Runs the packaging script for `version` into `dir`: the package's path and the manifest it wrote.
function makePackage(dir, version) {
  execFileSync('bash', [packageScript, '--build', buildDir, '--out', dir, '--version', version,
    '--core', path.join(coreDir, 'xray'), '--geo-dir', coreDir, '--key', secretKey,
    '--url-base', `${origin}/packages`, '--notes', 'Test release'], { stdio: ['ignore', 'ignore', 'inherit'] });
  return {
    archive: path.join(dir, `Quorvane-${version}.app.tar.gz`),
    manifest: JSON.parse(readFileSync(path.join(dir, `Quorvane-${version}.json`), 'utf8')),
  };
}

const bundleVersion = (bundle) =>
  readFileSync(path.join(bundle, 'Contents', 'Info.plist'), 'utf8').match(
    /<key>CFBundleShortVersionString<\/key>\s*<string>([^<]*)<\/string>/)[1];

describe('self-update in the running application', () => {
  let profile;
  let service;
  let session;
  let page;
  let bundle;
  let pkg;
  let packagePath;

  before(async () => {
    profile = makeProfile();
    const installed = makePackage(path.join(profile.dir, 'installed-package'), '1.0.13');
    mkdirSync(path.join(profile.dir, 'installed'));
    execFileSync('tar', ['-xzf', installed.archive, '-C', path.join(profile.dir, 'installed')]);
    bundle = path.join(profile.dir, 'installed', 'Quorvane.app');
    pkg = makePackage(path.join(profile.dir, 'next'), '1.0.14');
    packagePath = new URL(pkg.manifest.platforms['darwin-aarch64'].url).pathname;
    service = await startService(profile.dir, {
      files: {
        [manifestPath]: { body: JSON.stringify(pkg.manifest), content_type: 'application/json' },
        [packagePath]: { body_file: pkg.archive, content_type: 'application/gzip' },
      },
    });
    session = await openApp(profile, { binary: path.join(bundle, 'Contents', 'MacOS', 'quorvane') });
    ({ page } = session);
  });

  after(async () => {
    await closeApp(session);
    await stopService(service);
    profile.remove();
  });

  test('an install without a check is refused', async () => {
    assert.deepEqual(await call(page, 'install_app_update'), { ok: false, value: '没有待安装的更新，请先检查更新' });
  });

  test('check, download with progress, verify and install', async () => {
    assert.equal(bundleVersion(bundle), '1.0.13');
    await call(page, 'plugin:event|listen', { event: 'updater://progress', handler: 1 });
    assert.deepEqual(await call(page, 'check_app_update'), { ok: true, value: { version: '1.0.14', notes: 'Test release' } });
    assert.deepEqual(await call(page, 'install_app_update'), { ok: true, value: null });

    assert.equal(bundleVersion(bundle), '1.0.14');
    // The core and its geo data are where the installed executable looks for them.
    const resources = realpathSync(path.join(bundle, 'Contents', 'MacOS', 'resources'));
    assert.equal(resources, realpathSync(path.join(bundle, 'Contents', 'Resources')));
    for (const file of ['xray', 'geoip.dat', 'geosite.dat']) {
      assert.deepEqual(readFileSync(path.join(resources, 'bin', file)), readFileSync(path.join(coreDir, file)), file);
    }
    const size = statSync(pkg.archive).size;
    const progress = await waitFor('the progress events', async () => {
      const events = (await receivedEvents(page)).filter((e) => e.event === 'updater://progress');
      return events.length && events.at(-1).payload.downloaded === size ? events : null;
    });
    for (const { payload } of progress) assert.equal(payload.total, size);
    assert.ok(service.requests().some((r) => r.path === packagePath));
    // Every install attempt empties the pending update.
    assert.equal((await call(page, 'install_app_update')).ok, false);
  });
});

describe('an update install that fails after the exit clean-up, in the application window', () => {
  const apps = appPerTest();
  let scratch;
  let pkg;

  before(() => {
    scratch = makeProfile();
    pkg = makePackage(scratch.dir, '1.0.14');
  });

  after(() => scratch?.remove());

  test('the dialog keeps its error, the download page opens, the home page shows the tunnel down and connects again', async () => {
    const downloadPage = `${origin}/download/quorvane.dmg`;
    const packagePath = new URL(pkg.manifest.platforms['darwin-aarch64'].url).pathname;
    // The window's own executable lies in no application bundle, so the install cannot swap it.
    const session = await apps.open({
      settings: { autoConnect: true, killSwitch: true },
      serviceConfig: {
        files: {
          [manifestPath]: { body: JSON.stringify(pkg.manifest), content_type: 'application/json' },
          [packagePath]: { body_file: pkg.archive, content_type: 'application/gzip' },
          '/download/quorvane.dmg': { body: 'the download page', content_type: 'text/html' },
        },
        releases: releaseAnswer({ latest_version: '1.0.14', url: downloadPage, changelog: 'Test release' }),
      },
    });
    const { page, profile } = session;
    const visits = () => {
      const file = path.join(profile.state, 'browser.jsonl');
      return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : [];
    };
    const httpPort = () => JSON.parse(readFileSync(profile.configFile, 'utf8')).inbounds.find((e) => e.tag === 'http').port;

    // The update is offered while the connection comes up behind the dialog.
    const dialog = page.getByRole('dialog');
    await dialog.waitFor({ timeout: 30_000 });
    assert.match(await dialog.locator('h2').innerText(), /Update Available/);
    await shownState(page, 'connected');
    await waitFor('the kill switch', () => profile.anchorLoaded());
    assert.equal(profile.socksProxy()?.enabled, true);
    assert.equal(coresRunning().length, 1);

    await dialog.getByRole('button', { name: 'Download Now' }).click();
    const alert = dialog.locator('[role=alert]');
    await alert.waitFor({ timeout: 60_000 });
    assert.match(await alert.innerText(), /not running from an application bundle/);
    await waitFor('the download page in the browser', () => visits().find((v) => v.url === downloadPage));
    assert.deepEqual(visits().map((v) => [v.url, v.status, v.error]), [[downloadPage, 200, '']]);
    await settled(page);
    const installs = await page.evaluate(() => window.__bridgeLog.filter((e) => e.name === 'install_app_update'));
    assert.deepEqual(installs.map((e) => e.ok), [false]);

    // The clean-up took everything down, nothing put it back, and the page behind says so.
    assert.deepEqual(coresRunning(), []);
    assert.equal(profile.socksProxy()?.enabled, false);
    assert.equal(profile.anchorLoaded(), false);
    await shownState(page, 'disconnected');
    assert.match(await alert.innerText(), /not running from an application bundle/);
    await screenshotThemes(page, 'window-update-install-failed-dialog');

    await dialog.getByRole('button', { name: 'Later' }).click();
    await dialog.waitFor({ state: 'detached' });
    await shownState(page, 'disconnected');
    assert.equal(await page.locator('[data-testid=connect-button]').isEnabled(), true);
    await screenshotThemes(page, 'window-update-install-failed-home');

    await page.locator('[data-testid=connect-button]').click();
    await shownState(page, 'connected');
    await waitFor('the kill switch again', () => profile.anchorLoaded());
    assert.equal(coresRunning().length, 1);
    assert.equal(profile.socksProxy()?.enabled, true);
    assert.equal((await getThroughProxy(httpPort(), session.sites.url('/'))).body, TARGET_TEXT);
    assert.equal(await dialog.count(), 0);
  });
});
