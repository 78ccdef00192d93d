// The account pages in the real application window against the service stand-in: a first-run
// user signs up with the code the service issued, the session ends and a wrong password is
// refused, an account at its device limit frees a slot (and two quick removals sign in once), a
// provider sign-in runs through the browser stand-in (xdg-open on PATH), devices are renamed and
// removed, and an access token that expires meanwhile is refreshed once for the requests in
// flight. Screenshots of each page in both themes go to build/screenshots.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { animationsEnded, closeApp, makeProfile, openApp, waitFor } from './harness.mjs';
import {
  addFaults,
  advanceClock,
  apiCall,
  origin,
  readCode,
  readState,
  releaseAnswer,
  startService,
  stopService,
} from './service-standin.mjs';

const screenshotDir = process.env.QUORVANE_SCREENSHOTS ?? path.resolve('build/screenshots');
const base = `${origin}/api/v1`;

const NEW_USER = { email: 'nova@example.com', password: 'nova-password-1' };
const FULL = { email: 'full@example.com', password: 'full-password-1' };
const PAIR = { email: 'pair@example.com', password: 'pair-password-1' };
const PROVIDER_EMAIL = 'sky@example.com';

function serviceConfig() {
  const version = { latest_version: '1.0.13', min_version: '', update_url: '', changelog: '', force_message: '' };
  return {
    endpoint_lists: { '': { version: 1, endpoints: [{ url: base, region: 'global', priority: 1 }], chat_urls: [], client_version: version } },
    releases: releaseAnswer({ latest_version: '1.0.13', url: `${origin}/download` }),
    state: {
      settings: { max_devices: 3, oauth_email: PROVIDER_EMAIL },
      accounts: [
        {
          id: 2001,
          email: FULL.email,
          password: FULL.password,
          membership: { level_name: 'Basic', end_date: '+10d', traffic_limit: 53687091200 },
          max_devices: 2,
          devices: [
            { device_id: 'full-phone', device_name: 'Phone of Full', device_type: 'ios', last_ip: '203.0.113.7', last_login_at: '-3d', last_active_at: '-1m' },
            { device_id: 'full-laptop', device_name: 'Laptop of Full', device_type: 'windows', last_login_at: '-20d', last_active_at: '-2d' },
          ],
        },
        { id: 2002, email: PROVIDER_EMAIL, nickname: 'Sky', membership: { level_name: 'Pro', end_date: '+30d' } },
        {
          id: 2003,
          email: PAIR.email,
          password: PAIR.password,
          membership: { level_name: 'Basic', end_date: '+10d' },
          max_devices: 2,
          devices: [
            { device_id: 'pair-tablet', device_name: 'Tablet of Pair', device_type: 'android', last_login_at: '-2d', last_active_at: '-1h' },
            { device_id: 'pair-desktop', device_name: 'Desktop of Pair', device_type: 'linux', last_login_at: '-9d', last_active_at: '-3d' },
          ],
        },
      ],
    },
  };
}

// Inside the host the router keeps its route in the fragment (#/login).
const route = (page) => new URL(page.url()).hash.replace(/^#/, '') || '/';
const waitForRoute = (page, wanted) => page.waitForURL((url) => (url.hash.replace(/^#/, '') || '/') === wanted, { timeout: 30_000 });

async function screenshots(page, name) {
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => document.documentElement.classList.toggle('light', t === 'light'), theme);
    await page.evaluate(() => document.fonts.ready);
    await animationsEnded(page);
    await page.screenshot({ path: path.join(screenshotDir, `account-${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.classList.remove('light'));
}

const errorLine = (page) => page.locator('[data-testid=error-line] > span:last-child').innerText();

describe('account pages in the application window', () => {
  let profile;
  let service;
  let session;
  let page;
  const pageErrors = [];

  const authFile = () => path.join(profile.env.XDG_DATA_HOME, 'com.quorvane.desktop', 'auth.bin');
  const storedSession = () => JSON.parse(readFileSync(authFile(), 'utf8'));
  const accountOf = async (email) => (await readState()).accounts.find((a) => a.email === email);
  const requestsSince = (mark) => service.requests().slice(mark);

  /** Ends the session on the service's side; the next request the page makes finds it gone. */
  async function endSessionOnService() {
    const { access_token: token } = await waitFor('the stored session', () => existsSync(authFile()) && storedSession().access_token && storedSession());
    const answer = await apiCall('POST', '/auth/logout', { token });
    assert.equal(answer.status, 200);
    await page.locator('[data-testid=sidebar] a[href$="/devices"]').click();
    await waitForRoute(page, '/login');
    assert.equal(await errorLine(page), 'Your session has expired. Please log in again.');
  }

  async function signIn(email, password) {
    await page.locator('#login-email').fill(email);
    await page.locator('#login-password').fill(password);
    await page.getByRole('button', { name: 'Log In' }).click();
  }

  before(async () => {
    mkdirSync(screenshotDir, { recursive: true });
    profile = makeProfile();
    profile.env.QUORVANE_STANDIN_STATE = path.join(profile.dir, 'standins');
    service = await startService(profile.dir, serviceConfig());
    session = await openApp(profile);
    ({ page } = session);
    page.on('pageerror', (error) => pageErrors.push(error.message));
  });

  after(async () => {
    await closeApp(session);
    await stopService(service);
    profile.remove();
  });

  test('a first-run user agrees, signs up with the mailed code and lands on the home page', async () => {
    await page.waitForFunction(() => location.hash === '#/onboarding', null, { timeout: 30_000 });
    await page.getByRole('button', { name: 'Agree & Continue' }).click();
    await waitForRoute(page, '/login');
    assert.match(await page.locator('[data-testid=version]').innerText(), /^v1\.0\.13$/);
    await screenshots(page, 'login');

    await page.getByRole('link', { name: 'Sign up' }).click();
    await waitForRoute(page, '/register');
    await screenshots(page, 'register');
    await page.locator('#register-email').fill(NEW_USER.email);
    await page.getByRole('button', { name: 'Send Code' }).click();
    await page.waitForFunction(() => /^\d+s$/.test(document.querySelector('[data-testid=send-code]')?.textContent.trim() ?? ''));
    const code = await readCode(NEW_USER.email);
    assert.match(code, /^\d{6}$/);
    await page.locator('#register-code').fill(code);
    await page.locator('#register-password').fill(NEW_USER.password);
    await page.locator('#register-confirm').fill(NEW_USER.password);
    await page.getByRole('button', { name: 'Create Account' }).click();
    await waitForRoute(page, '/');

    const account = await accountOf(NEW_USER.email);
    assert.equal(account.devices.length, 1);
    const stored = storedSession();
    assert.equal(String(stored.device_db_id), String(account.devices[0].id));
    assert.deepEqual(pageErrors, []);
  });

  test('after the session ends a wrong password is refused and the right one signs in', async () => {
    await endSessionOnService();
    await signIn(NEW_USER.email, 'not-the-password');
    await page.locator('[data-testid=error-line]').waitFor();
    assert.equal(await errorLine(page), 'Incorrect email or password');
    await screenshots(page, 'login-refused');

    await signIn(NEW_USER.email, NEW_USER.password);
    await waitForRoute(page, '/');
    assert.equal((await accountOf(NEW_USER.email)).devices.length, 1, 'the same installation keeps its device');
  });

  test('an account at its device limit frees a slot and signs in at once', async () => {
    await endSessionOnService();
    await signIn(FULL.email, FULL.password);
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('[data-testid=limit-device]').count(), 2);
    await screenshots(page, 'device-limit');

    await dialog.locator('[data-testid=limit-device]', { hasText: 'Laptop of Full' }).getByRole('button', { name: 'Remove' }).click();
    await waitForRoute(page, '/');
    const names = (await accountOf(FULL.email)).devices.map((d) => d.device_name).sort();
    assert.equal(names.length, 2);
    assert.ok(names.includes('Phone of Full') && !names.includes('Laptop of Full'), names.join(', '));
  });

  test('two quick removals at the device limit keep both rows marked and end in one sign-in', async () => {
    await endSessionOnService();
    await signIn(PAIR.email, PAIR.password);
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const mark = service.requests().length;
    // The service holds each answer, so that both removals run together (long enough to look at
    // the dialog) and the second one is answered while the sign-in the first one started waits.
    await addFaults([
      { method: 'POST', path: '/auth/remove-device', delay_ms: 5000, pass_through: true },
      { method: 'POST', path: '/auth/remove-device', delay_ms: 6000, pass_through: true },
      { method: 'POST', path: '/auth/login', delay_ms: 4000, pass_through: true },
    ]);
    const buttons = dialog.locator('[data-testid=limit-device] button');
    await buttons.nth(0).click();
    await buttons.nth(1).click();
    await page.waitForFunction(() => {
      const marked = [...document.querySelectorAll('[data-testid=limit-device] button')].filter((b) => b.disabled && b.textContent.trim() === 'Removing...');
      return marked.length === 2;
    });
    await screenshots(page, 'device-limit-two-removals');

    await waitForRoute(page, '/');
    await page.locator('[data-testid=sidebar]').waitFor();
    await waitFor('both removals to be answered', async () => (await accountOf(PAIR.email)).devices.length === 1);
    const seen = requestsSince(mark).map((r) => `${r.method} ${r.path}`);
    assert.equal(seen.filter((r) => r === 'POST /api/v1/auth/remove-device').length, 2, seen.join(', '));
    assert.equal(seen.filter((r) => r === 'POST /api/v1/auth/login').length, 1, seen.join(', '));
    // Both went (the stand-in takes the record id only as the number it sent); this installation
    // holds the slot left.
    const names = (await accountOf(PAIR.email)).devices.map((d) => d.device_name);
    assert.equal(names.length, 1, names.join(', '));
    assert.ok(!names.includes('Tablet of Pair') && !names.includes('Desktop of Pair'), names.join(', '));
    assert.deepEqual(pageErrors, []);
  });

  test('a provider sign-in runs through the browser stand-in', async () => {
    await endSessionOnService();
    const visits = path.join(profile.env.QUORVANE_STANDIN_STATE, 'browser.jsonl');
    await page.getByRole('button', { name: 'Continue with Google' }).click();
    await waitForRoute(page, '/');

    const [visit] = readFileSync(visits, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
    assert.match(visit.url, new RegExp(`^${origin}/api/v1/auth/google\\?desktop_session_id=[0-9a-f-]{36}$`));
    assert.deepEqual([visit.status, visit.error], [200, '']);
    const sessionId = new URL(visit.url).searchParams.get('desktop_session_id');
    assert.ok(service.requests().some((r) => r.target === `/api/v1/auth/oauth-poll?session_id=${sessionId}`));
    assert.equal((await accountOf(PROVIDER_EMAIL)).devices.length, 1);
  });

  test('devices are renamed and removed on the devices page', async () => {
    await endSessionOnService();
    await signIn(FULL.email, FULL.password);
    await waitForRoute(page, '/');
    await page.locator('[data-testid=sidebar] a[href$="/devices"]').click();
    await waitForRoute(page, '/devices');
    const rows = page.locator('[data-testid=device]');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 2);
    assert.equal(await page.locator('[data-testid=quota-count]').innerText(), '2 / 2');
    await screenshots(page, 'devices');

    const phone = rows.filter({ hasText: 'Phone of Full' });
    await phone.locator('[data-testid=rename]').click();
    await page.getByRole('dialog').locator('input').fill('  Kitchen iPad  ');
    await screenshots(page, 'devices-rename');
    await page.getByRole('dialog').locator('input').press('Enter');
    await rows.filter({ hasText: 'Kitchen iPad' }).waitFor();

    await rows.filter({ hasText: 'Kitchen iPad' }).locator('[data-testid=remove]').click();
    await screenshots(page, 'devices-remove');
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=device]').length === 1);
    assert.equal(await rows.locator('[data-testid=current-device]').count(), 1);
    const left = (await accountOf(FULL.email)).devices;
    assert.equal(left.length, 1);
    assert.doesNotMatch(left[0].device_name, /Phone|Kitchen/);
  });

  test('an access token that expires meanwhile is refreshed once for the requests in flight', async () => {
    await waitForRoute(page, '/devices');
    const before = (await accountOf(FULL.email)).devices.length;
    const mark = service.requests().length;
    // Past the access token's lifetime on the service's clock; the page still holds it as fresh.
    await advanceClock(3 * 3600);
    // The refresh answers only after the page's first requests have all met the expired token,
    // so they are truly in flight together rather than some starting after the refresh.
    await addFaults([{ method: 'POST', path: '/auth/refresh', delay_ms: 1500, pass_through: true }]);
    await page.reload({ waitUntil: 'load' });
    await page.locator('[data-testid=device]').first().waitFor({ timeout: 30_000 });

    const seen = requestsSince(mark);
    const refreshes = seen.filter((r) => r.path === '/api/v1/auth/refresh');
    assert.equal(refreshes.length, 1, JSON.stringify(seen.map((r) => `${r.method} ${r.path}`)));
    for (const p of ['/api/v1/user/profile', '/api/v1/membership/status', '/api/v1/client/devices']) {
      assert.ok(seen.filter((r) => r.path === p).length >= 2, `${p} was repeated after the refresh`);
    }
    assert.equal(route(page), '/devices');
    assert.equal((await accountOf(FULL.email)).devices.length, before);
    assert.deepEqual(pageErrors, []);
  });
});
