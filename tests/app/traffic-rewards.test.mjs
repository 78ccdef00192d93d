// The traffic, announcements and rewards pages in the real application window, reached from the
// sidebar, every call a real HTTPS request from the page to the service stand-in: the traffic the
// service recorded, then traffic sent through the stand-in core while connected; an announcement
// whose text holds markup shown as text under the page's security policy; one arriving with a
// heartbeat on the home page's banner and the sidebar's unread dot, cleared by reading and still
// cleared after a restart; a wrong and a right invitation code, and the invite list loading its
// pages as it scrolls. The page's clock is driven by the test, so the heartbeat's minute passes
// at once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { animationsEnded, connect, coresRunning, freePort, launch, stop, tunnelProfile, waitFor } from './harness.mjs';
import { readState, setAnnouncements, setKnobs, signIn, startService, stopService } from './service-standin.mjs';
import { afterTicks, getThroughProxy, pickNode, shownState, startLocalSites, storeSession } from './signed-in-app.mjs';

const screenshotDir = process.env.QUORVANE_SCREENSHOTS ?? path.resolve('build/screenshots');

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;
const ADA = 'ada@example.com';
const PASSWORD = 'e2e-password';
const INVITES = 45;
// No traffic of the account went through this node before.
const HONG_KONG = 4;

const membership = { level_name: 'Pro', plan_name: 'Pro Monthly', node_selection_mode: 'free_select', end_date: '+30d', traffic_limit: 100 * GIB };

const state = {
  settings: { max_devices: 3 },
  accounts: [
    {
      id: 2001,
      email: ADA,
      password: PASSWORD,
      nickname: 'Ada',
      created_at: '-1d',
      membership,
      traffic_used: 12 * GIB,
      referral_code: 'ADA2026',
      reward_days: 14,
      // Node 3 (Singapore 01) carries most, then node 1 (Tokyo 01); node 7 only a little.
      usage: [
        { at: '-3h', node_id: 1, device_id: 'ada-phone', device_name: "Ada's iPhone", device_type: 'ios', upload: 50 * MIB, download: 950 * MIB },
        { at: '-2d', node_id: 3, device_id: 'ada-phone', device_name: "Ada's iPhone", device_type: 'ios', upload: 200 * MIB, download: 1848 * MIB },
        { at: '-5d', node_id: 7, device_id: 'ada-tv', device_name: 'Living room', device_type: 'tv', upload: 2 * MIB, download: 8 * MIB },
      ],
      // Newest first once sorted: friend01 is an hour old, friend45 two days.
      invites: Array.from({ length: INVITES }, (_, i) => ({
        email: `friend${String(i + 1).padStart(2, '0')}@example.com`,
        at: `-${i + 1}h`,
        status: i % 3 === 2 ? 'pending' : 'rewarded',
        reward_days: 7,
      })),
    },
    { id: 2002, email: 'mika@example.com', password: PASSWORD, referral_code: 'MIKA7', membership },
  ],
  announcements: [
    { id: 11, type: 'maintenance', title: 'Tokyo maintenance', content: 'Tokyo 01 restarts at 03:00 UTC.', created_at: '-2h' },
    {
      id: 12,
      type: 'info',
      title: 'Markup <b>stays</b> text',
      content: '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script>',
      created_at: '-1d',
    },
    { id: 10, type: 'promotion', title: 'Spring offer', content: 'Two months for one.', is_pinned: true, created_at: '-5d' },
  ],
};

/** Runs in the page before its scripts: collects security-policy violations. */
function watchViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
}

describe('traffic, announcements and rewards in the application window', () => {
  let profile;
  let sites;
  let service;
  let login;
  let app;
  let browser;
  let page;
  const pageErrors = [];

  async function open({ seed = false } = {}) {
    const debugPort = await freePort();
    app = launch(profile, { debugPort });
    ({ browser, page } = await connect(debugPort));
    page.on('pageerror', (error) => pageErrors.push(error.message));
    if (seed) {
      // The first run shows the consent page; once it is up, the user's own settings go in.
      await page.waitForFunction(() => document.readyState === 'complete' && location.hash === '#/onboarding', null, {
        timeout: 30_000,
      });
      await page.evaluate(() => {
        localStorage.setItem('terms-accepted', '1');
        localStorage.setItem('app_settings', JSON.stringify({ language: 'en', languageMode: 'manual', theme: 'system' }));
      });
    }
    await page.addInitScript(watchViolations);
    await page.clock.install();
    // The start-up fetch of the announcements, answered.
    const announcements = page.waitForResponse((r) => r.url().includes('/client/announcements'), { timeout: 30_000 });
    announcements.catch(() => {});
    await page.reload({ waitUntil: 'load' });
    await page.locator('[data-testid=sidebar]').waitFor({ timeout: 30_000 });
    return { announcements };
  }

  async function close() {
    await browser?.close().catch(() => {});
    if (app) await stop(app);
    for (const pid of coresRunning()) if (pid) process.kill(Number(pid), 'SIGKILL');
    browser = app = page = undefined;
  }

  async function problems() {
    const violations = await page.evaluate(() => window.__violations);
    return [...pageErrors, ...violations.map((v) => `CSP: ${v}`)];
  }

  const goTo = async (route) => {
    await page.locator(`[data-testid=sidebar] a[href="#${route}"]`).click();
    await page.waitForFunction((r) => location.hash === `#${r}`, route);
  };

  /** Screenshots in both themes, the system's colour scheme switching the page live. */
  async function shots(name) {
    for (const colorScheme of ['dark', 'light']) {
      await page.emulateMedia({ colorScheme });
      await page.waitForFunction((light) => document.documentElement.classList.contains('light') === light, colorScheme === 'light');
      await page.evaluate(() => document.fonts.ready);
      await animationsEnded(page);
      await page.screenshot({ path: path.join(screenshotDir, `${name}-${colorScheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: 'dark' });
  }

  const requests = (suffix) => service.requests().filter((r) => r.path.startsWith(`/api/v1${suffix}`));

  before(async () => {
    mkdirSync(screenshotDir, { recursive: true });
    profile = tunnelProfile();
    sites = await startLocalSites();
    profile.env.QUORVANE_CONNECTIVITY_URL = sites.url('/generate_204');
    profile.env.QUORVANE_IP_ECHO_URLS = sites.url('/ip');
    service = await startService(profile.dir, { state });
    login = await signIn(ADA, PASSWORD, { device_id: 'e2e-ada-mac', device_type: 'macos', device_name: 'E2E Mac' });
    storeSession(profile, login);
    await open({ seed: true });
  });

  after(async () => {
    await close();
    await stopService(service);
    sites?.server.close();
    profile?.remove();
  });

  /** Opens the traffic page and reads it as a user does: top nodes with totals, usage, devices. */
  async function openTrafficPage() {
    await goTo('/traffic');
    await page.locator('[data-testid=top-node]').first().waitFor();
    const rows = await page
      .locator('[data-testid=top-node]')
      .evaluateAll((list) =>
        list.map((row) => [row.querySelector('[data-testid=node-name]').textContent.trim(), row.querySelector('[data-testid=node-total]').textContent.trim()]),
      );
    return {
      rows,
      amounts: (await page.locator('[data-testid=usage-amounts]').innerText()).trim(),
      percent: (await page.locator('[data-testid=usage-percent]').innerText()).trim(),
      devices: await page.locator('[data-testid=device]').allInnerTexts(),
    };
  }

  test('the traffic page shows the traffic the service recorded, chart included', async () => {
    const { rows, amounts, percent, devices } = await openTrafficPage();
    assert.deepEqual(rows, [
      ['Singapore 01', '2.00 GB'],
      ['Tokyo 01', '1000 MB'],
      ['London 01', '10.00 MB'],
    ]);
    assert.equal(amounts, '12.00 GB / 100.00 GB');
    assert.equal(percent, '12.0%');
    assert.equal(devices.length, 2);
    assert.match(devices[0], /Ada's iPhone/);
    // The chart library draws both series under the page's policy.
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid=trend-chart] .apexcharts-series path.apexcharts-area:not([stroke=none])').length === 2,
    );
    const query = new URL(`https://x${requests('/client/traffic').at(-1).target}`).searchParams;
    assert.equal(query.get('lang'), 'en');
    await shots('window-traffic');
    await page.evaluate(() => document.querySelector('main').scrollTo(0, 1e6));
    await shots('window-traffic-end');
    assert.deepEqual(await problems(), []);
  });

  test('traffic sent through the core while connected is added to the usage and its node', async () => {
    const config = () => JSON.parse(readFileSync(profile.configFile, 'utf8'));
    const account = async () => (await readState()).accounts.find((a) => a.email === ADA);
    await goTo('/');
    await shownState(page, 'proxyReady');
    await pickNode(page, HONG_KONG);
    await waitFor('the core to run the Hong Kong node', () => config().outbounds.find((o) => o.tag === 'proxy')?.settings.vnext[0].users[0].id === login.device.xray_uuid);
    await page.locator('[data-testid=connect-button]').click();
    await shownState(page, 'connected');
    await waitFor('the beat sent on connecting', async () => (await account()).devices.find((d) => d.device_id === login.device.device_id)?.last_heartbeat);
    const usedBefore = (await account()).traffic_used;

    const sent = 64 * MIB;
    const http = config().inbounds.find((entry) => entry.tag === 'http').port;
    const { status, body } = await getThroughProxy(http, sites.url(`/bytes/${sent}`));
    assert.deepEqual([status, body.length], [200, sent]);
    await afterTicks(page, 'the next beat to report the traffic', 60_000, async () => (await account()).traffic_used - usedBefore >= sent);
    // On top of the body only the request and the answer's headers.
    assert.ok((await account()).traffic_used - usedBefore < sent + 16 * 1024);

    const { rows, amounts, percent, devices } = await openTrafficPage();
    assert.deepEqual(rows, [
      ['Singapore 01', '2.00 GB'],
      ['Tokyo 01', '1000 MB'],
      ['Hong Kong 01', '64 MB'],
      ['London 01', '10.00 MB'],
    ]);
    assert.equal(amounts, '12.06 GB / 100.00 GB');
    assert.equal(percent, '12.1%');
    assert.ok(devices.some((d) => d.includes('E2E Mac')), devices.join(' | '));
    assert.deepEqual(await problems(), []);
  });

  test('announcements: markup stays text, reading clears the dot', async () => {
    // Fetched at start: three unread.
    await page.locator('[data-testid=unread-dot]').waitFor();
    await goTo('/announcements');
    await page.locator('[data-testid=announcement]').first().waitFor();
    const shown = await page.locator('[data-testid=announcement]').evaluateAll((cards) =>
      cards.map((card) => [card.dataset.id, card.querySelector('[data-testid=announcement-title]').textContent.trim()]),
    );
    // Pinned first, then the newest.
    assert.deepEqual(shown, [
      ['10', 'Spring offer'],
      ['11', 'Tokyo maintenance'],
      ['12', 'Markup <b>stays</b> text'],
    ]);
    const markup = page.locator('[data-testid=announcement][data-id="12"] [data-testid=announcement-content]');
    assert.equal((await markup.innerText()).trim(), state.announcements[1].content);
    assert.equal(await markup.locator('img, script').count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await page.locator('[data-testid=unread-dot]').waitFor({ state: 'detached' });
    await shots('window-announcements');
    assert.deepEqual(await problems(), []);
  });

  test('an announcement arriving with a heartbeat shows on the banner and the dot until read', async () => {
    const banner = page.locator('[data-testid=announcement-banner]');
    const dot = page.locator('[data-testid=unread-dot]');
    await goTo('/');
    // The pinned offer stays on the banner though read, until closed.
    await banner.filter({ hasText: 'Spring offer' }).waitFor();
    await page.locator('[data-testid=banner-close]').click();
    await banner.waitFor({ state: 'detached' });
    assert.equal(await dot.count(), 0);

    // The service publishes a new one and sends it with the next beat.
    const urgent = {
      id: 13,
      type: 'warning',
      title: 'Hong Kong 01 restarts tonight',
      content: 'Expect a minute without service at 02:00 UTC.',
      link_url: 'https://status.example.com/hk',
      created_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    };
    await setAnnouncements([...state.announcements, urgent]);
    await setKnobs({ heartbeat: { announcement: urgent } });
    await afterTicks(page, 'the beat bringing the announcement', 60_000, async () => (await banner.count()) === 1);
    assert.equal((await banner.locator('[data-testid=banner-title]').innerText()).trim(), urgent.title);
    assert.equal(await banner.getAttribute('data-type'), 'warning');
    assert.equal(await page.locator('[data-testid=banner-link]').getAttribute('href'), urgent.link_url);
    await dot.waitFor();
    await shots('window-home-banner');

    // The banner opens the announcements page, which reads them all.
    await banner.locator('[data-testid=banner-title]').click();
    await page.waitForFunction(() => location.hash === '#/announcements');
    await page.locator('[data-testid=announcement][data-id="13"]').waitFor();
    await dot.waitFor({ state: 'detached' });

    await goTo('/');
    await page.locator('[data-testid=connect-button]').click();
    await shownState(page, 'proxyReady');
    assert.equal(await banner.count(), 0);
    assert.deepEqual(await problems(), []);
  });

  test('rewards: a wrong code is refused with its text, a friend\'s code is taken', async () => {
    await goTo('/rewards');
    await page.locator('[data-testid=referral-code]').waitFor();
    assert.equal((await page.locator('[data-testid=referral-code]').innerText()).trim(), 'ADA2026');
    await shots('window-rewards');

    const input = page.locator('[data-testid=code-input]');
    await input.fill('NOPE99');
    await page.locator('[data-testid=apply]').click();
    await page.locator('[data-testid=message]').filter({ hasText: 'Invitation code is invalid.' }).waitFor();
    assert.equal((await readState()).accounts.find((a) => a.email === ADA).invited_by ?? null, null);

    await input.fill('MIKA7');
    await page.locator('[data-testid=apply]').click();
    await page.locator('[data-testid=reward-dialog]').waitFor();
    assert.equal(requests('/user/referrals/apply').length, 2);
    await shots('window-rewards-reward');
    await page.getByRole('dialog').getByRole('button').click();
    await page.locator('[data-testid=reward-dialog]').waitFor({ state: 'detached' });
    // Bound to its inviter: the page says who, and the form is gone.
    await page.locator('[data-testid=invited-by]').filter({ hasText: 'm***@example.com' }).waitFor();
    assert.equal(await page.locator('[data-testid=code-form]').count(), 0);
    assert.equal((await readState()).accounts.find((a) => a.email === ADA).invited_by, 'mika@example.com');
    assert.deepEqual(await problems(), []);
  });

  test('the invite list loads its next pages as it scrolls and stops at the last', async () => {
    await page.locator('[data-testid=view-all]').click();
    const rows = page.getByRole('dialog').locator('[data-testid=invite-row]');
    await rows.nth(19).waitFor();
    assert.equal(await rows.count(), 20);
    await shots('window-rewards-invites');
    const scrollToEnd = () => page.locator('[data-testid=invites-list]').evaluate((list) => list.scrollTo(0, list.scrollHeight));
    await scrollToEnd();
    await rows.nth(39).waitFor();
    await scrollToEnd();
    await rows.nth(INVITES - 1).waitFor();
    // The last page said there is no more: no button, no spinner, and scrolling asks nothing.
    await page.locator('[data-testid=invites-load-more], [data-testid=invites-loading]').first().waitFor({ state: 'detached' });
    await page.locator('[data-testid=invites-list]').evaluate((list) => list.scrollTo(0, 0));
    await scrollToEnd();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await rows.count(), INVITES);
    const counts = await page.getByRole('dialog').locator('[data-testid=filter-count]').allInnerTexts();
    assert.deepEqual(counts.map((c) => c.trim()), ['45', '30', '15', '0']);
    const pages = requests('/user/referrals/invites').map((r) => new URL(`https://x${r.target}`).searchParams.get('offset'));
    assert.deepEqual(pages, ['0', '20', '40']);
    assert.deepEqual(await problems(), []);
  });

  test('read announcements stay read after a restart', async () => {
    await close();
    const { announcements } = await open();
    // The start-up fetch brings the same four back, all read before.
    await (await announcements).finished();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('read_announcements'))).sort(), [10, 11, 12, 13]);
    assert.equal(await page.locator('[data-testid=unread-dot]').count(), 0);
    assert.deepEqual(await problems(), []);
  });
});
