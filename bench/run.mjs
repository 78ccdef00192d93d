// Start-up and bridge round-trip of the real application against a bare Qt web view with a
// QWebChannel echo, measured the same way over the DevTools protocol. Prints ratios.
import { performance } from 'node:perf_hooks';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { connect, freePort, invoke, launch, makeProfile, stop } from '../tests/app/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bareBinary = process.env.QUORVANE_BARE ?? path.join(root, 'build/host/bench/bare_webview');
const runs = Number(process.env.BENCH_RUNS ?? 5);
const roundTrips = Number(process.env.BENCH_ROUND_TRIPS ?? 300);
const settleMs = Number(process.env.BENCH_SETTLE_MS ?? 3000);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// One start of `binary`: time to page loaded and the mean bridge round trip.
async function once(binary) {
  const profile = makeProfile();
  const debugPort = await freePort();
  const t0 = performance.now();
  const child = launch(profile, { debugPort, binary });
  try {
    const { browser, page } = await connect(debugPort, { pollMs: 10 });
    await page.waitForFunction(() => document.readyState === 'complete', null, { polling: 10 });
    const startup = performance.now() - t0;
    // Round trips are measured once the page is idle: the front end's own start-up calls and
    // first renders would otherwise compete with them.
    await new Promise((r) => setTimeout(r, settleMs));
    await invoke(page, 'get_version'); // sets up the channel
    const perCall = await page.evaluate(async (n) => {
      const t = performance.now();
      for (let k = 0; k < n; k++) await window.__testBridge.call('get_version', {});
      return (performance.now() - t) / n;
    }, roundTrips);
    await browser.close().catch(() => {});
    return { startup, trip: perCall };
  } finally {
    await stop(child);
    profile.remove();
  }
}

// App and baseline start in turn, so a change in the machine's load affects both alike.
const samples = { app: [], bare: [] };
for (let i = 0; i < runs; i++) {
  samples.app.push(await once(undefined));
  samples.bare.push(await once(bareBinary));
}
const summary = (xs) => ({ startup: median(xs.map((x) => x.startup)), trip: median(xs.map((x) => x.trip)) });
const app = summary(samples.app);
const bare = summary(samples.bare);
const fmt = (x) => x.toFixed(2);
console.log(`start to page loaded: app ${fmt(app.startup)} ms, bare web view ${fmt(bare.startup)} ms, ratio ${fmt(app.startup / bare.startup)} (goal <= 1.2)`);
console.log(`bridge round trip (get_version): app ${fmt(app.trip * 1000)} us, bare echo ${fmt(bare.trip * 1000)} us, ratio ${fmt(app.trip / bare.trip)} (goal <= 1.2)`);
