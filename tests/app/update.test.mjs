// Self-update end to end: the application runs from a packaged test bundle, finds an update on
// the service stand-in, downloads it with progress events, verifies its minisign signature with
// the build's test key and swaps the new bundle in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { appBinary, call, closeApp, makeProfile, openApp, receivedEvents, waitFor } from './harness.mjs';
import { origin, startService, stopService } from './service-standin.mjs';

const buildDir = path.dirname(appBinary);
const secretKey = path.join(buildDir, 'updater-key', 'updater.sec');
const manifestPath = '/api/v1/updater/darwin/aarch64/1.0.13';
const packagePath = '/packages/Quorvane.app.tar.gz';

// <dir>/Quorvane.app/Contents/MacOS/quorvane with its resources, as the release bundle lays it out.
function makeBundle(dir, marker) {
  const macos = path.join(dir, 'Quorvane.app', 'Contents', 'MacOS');
  mkdirSync(macos, { recursive: true });
  cpSync(appBinary, path.join(macos, 'quorvane'));
  const resources = path.join(buildDir, 'resources');
  if (existsSync(resources)) cpSync(resources, path.join(macos, 'resources'), { recursive: true });
  const contents = path.join(dir, 'Quorvane.app', 'Contents');
  writeFileSync(path.join(contents, 'release.txt'), marker);
  return path.join(dir, 'Quorvane.app');
}

function signedPackage(dir) {
  const source = path.join(dir, 'next');
  makeBundle(source, '1.0.14');
  const archive = path.join(dir, 'Quorvane.app.tar.gz');
  execFileSync('tar', ['-czf', archive, '-C', source, 'Quorvane.app']);
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', archive, '-t', 'file:Quorvane.app.tar.gz'], { stdio: 'ignore' });
  return { archive, signature: readFileSync(`${archive}.minisig`).toString('base64') };
}

describe('self-update in the running application', () => {
  let profile;
  let service;
  let session;
  let page;
  let bundle;
  let pkg;

  before(async () => {
    profile = makeProfile();
    bundle = makeBundle(path.join(profile.dir, 'installed'), '1.0.13');
    pkg = signedPackage(profile.dir);
    const manifest = {
      version: '1.0.14',
      notes: 'Test release',
      platforms: { 'darwin-aarch64': { url: `${origin}${packagePath}`, signature: pkg.signature } },
    };
    service = await startService(profile.dir, {
      files: {
        [manifestPath]: { body: JSON.stringify(manifest), content_type: 'application/json' },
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
    await call(page, 'plugin:event|listen', { event: 'updater://progress', handler: 1 });
    assert.deepEqual(await call(page, 'check_app_update'), { ok: true, value: { version: '1.0.14', notes: 'Test release' } });
    assert.deepEqual(await call(page, 'install_app_update'), { ok: true, value: null });

    assert.equal(readFileSync(path.join(bundle, 'Contents', 'release.txt'), 'utf8'), '1.0.14');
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
