// What the connected application costs while nobody touches it: the CPU time (user + system) of
// its whole process tree (host, web engine processes, core, and the helpers the host ran) over
// a stretch of seconds, on the home page, on each other page and with the window hidden to the
// tray, beside the bare web view (bench/bare_webview.cpp) left idle in the same virtual X
// server. Prints each as a share of one core; the X server's own share (it receives every frame
// the window draws) is printed beside it but not counted.
//
//   BENCH_IDLE_SECONDS (30)  length of each measurement
//   BENCH_SETTLE_SECONDS (5) wait after a page opens (its entrance, its requests) before measuring
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { animationsEnded, connect, freePort, launch, makeProfile, stop } from '../tests/app/harness.mjs';
import { openSignedInApp, shownState } from '../tests/app/signed-in-app.mjs';
import { sleep, treeCpu, withMode } from './common.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bareBinary = process.env.QUORVANE_BARE ?? path.join(root, 'build/host/bench/bare_webview');
const seconds = Number(process.env.BENCH_IDLE_SECONDS ?? 30);
const settleMs = Number(process.env.BENCH_SETTLE_SECONDS ?? 5) * 1000;

const PAGES = ['/traffic', '/devices', '/announcements', '/rewards', '/settings'];
const HEARTBEAT_SECONDS = 60;

/**
 * The tree's share of one core over `span` seconds, split into host, the tools it ran and reaped
 * (here the stand-ins of the system's networksetup and route), web engine and core.
 */
async function measure(pid, xvfb, span = seconds) {
  const groupOf = (p, comm, reaped) =>
    p === pid ? (reaped ? 'tools' : 'host') : comm === 'xray' ? 'core' : 'engine';
  const [tree, x] = await Promise.all([treeCpu(pid, span, groupOf), treeCpu(xvfb.pid, span)]);
  return { ...tree, x: x.total };
}

async function bareIdle(xvfb) {
  const profile = makeProfile();
  const debugPort = await freePort();
  const child = launch(profile, { debugPort, binary: bareBinary });
  try {
    const { browser, page } = await connect(debugPort);
    await page.waitForLoadState('load');
    await sleep(settleMs);
    const figure = await measure(child.pid, xvfb);
    await browser.close().catch(() => {});
    return figure;
  } finally {
    await stop(child);
    profile.remove();
  }
}

async function appIdle(xvfb) {
  const session = await openSignedInApp({ clock: false });
  const figures = [];
  try {
    const { page, app } = session;
    const hidden = () => page.evaluate(() => document.visibilityState === 'hidden');
    await shownState(page, 'proxyReady', 60_000);
    await page.locator('[data-testid=connect-button]').click();
    await shownState(page, 'connected');
    await animationsEnded(page); // the greeting of a new connection is not idle
    await sleep(settleMs);
    figures.push(['home page', await measure(app.pid, xvfb)]);
    for (const target of PAGES) {
      await page.locator(`[data-testid=sidebar] a[href="#${target}"]`).click();
      await page.waitForFunction((hash) => location.hash === hash, `#${target}`, { polling: 100 });
      await sleep(settleMs);
      figures.push([`${target.slice(1)} page`, await measure(app.pid, xvfb)]);
    }
    await page.locator('[data-testid=sidebar] a[href="#/"]').click();
    await shownState(page, 'connected');
    // The window's close button, answered once already: the page hides the window itself. (A
    // call through a second channel would leave the page's own without answers.)
    await page.evaluate(() => {
      localStorage.setItem('close-hint-shown', '1');
      window.__replayHostEvent('window://close-requested', null);
    });
    await page.waitForFunction(() => document.visibilityState === 'hidden', null, { polling: 100 });
    await sleep(settleMs);
    // Hidden, what is left is the supervision, whose heartbeat comes once a minute: a shorter
    // span would hold one beat or none, and read high or low by chance.
    figures.push(['window hidden (home page)', await measure(app.pid, xvfb, Math.max(seconds, HEARTBEAT_SECONDS))]);
    if (!(await hidden())) throw new Error('the window came back during the measurement');
  } finally {
    await session.close();
  }
  return figures;
}

const f1 = (x) => x.toFixed(1);
const split = ({ groups }) =>
  ['host', 'tools', 'engine', 'core']
    .filter((g) => g in groups)
    .map((g) => `${g === 'engine' ? 'web engine' : g} ${f1(groups[g])}`)
    .join(', ');

await withMode('xvfb', async (xvfb) => {
  const bare = await bareIdle(xvfb);
  const app = await appIdle(xvfb);
  console.log(`idle CPU of the process tree over ${seconds} s (hidden: ${Math.max(seconds, HEARTBEAT_SECONDS)} s), % of one core (X server beside it, not counted):`);
  console.log(`  bare web view: ${f1(bare.total)} (${split(bare)}), X server ${f1(bare.x)}`);
  for (const [label, figure] of app) {
    const goal = label.startsWith('window hidden')
      ? 'goal <= 0.5'
      : `${f1(figure.total - bare.total)} points over the bare web view; goal <= 3.0, or <= 3 points over it`;
    console.log(`  ${label}: ${f1(figure.total)} (${split(figure)}), X server ${f1(figure.x)} (${goal})`);
  }
});
