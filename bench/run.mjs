// Start-up, memory and bridge round trip of the real application against a bare Qt web view
// (bench/bare_webview.cpp: one static page through a custom scheme, a QWebChannel echo), both
// measured the same way over the DevTools protocol, under a virtual X server and offscreen.
// Prints medians of alternating pairs, the per-pair ratio range and where the start-up time goes.
// Then the application's start in Japanese against English (the start language's catalog is
// fetched before the first render; English is in the bundle).
//
//   BENCH_RUNS (7)          pairs per display mode
//   BENCH_MODES (xvfb,offscreen)
//   BENCH_ROUND_TRIPS (300) get_version calls per start
//   BENCH_MEMORY_AFTER_MS (5000) how long after the load event the process tree's PSS is read
//   BENCH_LANGUAGE_RUNS (11) ja/en pairs, in the first display mode; single pairs spread by ±15 %
import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appBinary, connect, freePort, invoke, launch, makeProfile, stop } from '../tests/app/harness.mjs';
import { median, sleep, treePss, withMode } from './common.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bareBinary = process.env.QUORVANE_BARE ?? path.join(root, 'build/host/bench/bare_webview');
const assetSource = path.join(path.dirname(appBinary), 'quorvane_assets/assets_data.cpp');
const runs = Number(process.env.BENCH_RUNS ?? 7);
const modes = (process.env.BENCH_MODES ?? 'xvfb,offscreen').split(',');
const roundTrips = Number(process.env.BENCH_ROUND_TRIPS ?? 300);
const memoryAfterMs = Number(process.env.BENCH_MEMORY_AFTER_MS ?? 5000);
const languageRuns = Number(process.env.BENCH_LANGUAGE_RUNS ?? 11);

// --- one start ----------------------------------------------------------------------------------

async function once(binary) {
  const profile = makeProfile();
  const debugPort = await freePort();
  const started = Date.now(); // the page's timing is in the same wall-clock milliseconds
  const child = launch(profile, { debugPort, binary });
  try {
    const { browser, page } = await connect(debugPort, { pollMs: 10 });
    await page.waitForFunction(() => performance.timing.loadEventEnd > 0, null, { polling: 10 });
    const t = await page.evaluate(() => {
      const { navigationStart, responseEnd, domContentLoadedEventStart, loadEventStart } = performance.timing;
      return { navigationStart, responseEnd, domContentLoadedEventStart, loadEventStart };
    });
    const phases = {
      navigationStart: t.navigationStart - started,
      responseEnd: t.responseEnd - started,
      domContentLoaded: t.domContentLoadedEventStart - started,
      load: t.loadEventStart - started,
    };
    await sleep(Math.max(0, t.loadEventStart + memoryAfterMs - Date.now()));
    const memory = treePss(child.pid);
    await invoke(page, 'get_version'); // sets up the channel
    const trip = await page.evaluate(async (n) => {
      const t0 = performance.now();
      for (let k = 0; k < n; k++) await window.__testBridge.call('get_version', {});
      return (performance.now() - t0) / n;
    }, roundTrips);
    await browser.close().catch(() => {});
    return { phases, memory, trip };
  } finally {
    await stop(child);
    profile.remove();
  }
}

// App and baseline start in turn, the first of each pair alternating, so a change in the
// machine's load affects both alike.
async function measure() {
  const pairs = [];
  for (let i = 0; i < runs; i++) {
    if (i % 2 === 0) {
      const app = await once(undefined);
      pairs.push({ app, bare: await once(bareBinary) });
    } else {
      const bare = await once(bareBinary);
      pairs.push({ app: await once(undefined), bare });
    }
  }
  return pairs;
}

// --- start language -----------------------------------------------------------------------------

/** A start on `profile`: ms from process start to the application's first render, and its language. */
async function firstRender(profile) {
  const debugPort = await freePort();
  const started = Date.now();
  const child = launch(profile, { debugPort });
  try {
    const { browser, page } = await connect(debugPort, { pollMs: 10 });
    await page.waitForFunction(
      () => performance.timing.loadEventEnd > 0 && document.querySelector('#app')?.childElementCount > 0,
      null,
      { polling: 10 },
    );
    const ms = Date.now() - started;
    const lang = await page.evaluate(() => document.documentElement.lang);
    await browser.close().catch(() => {});
    return { ms, lang };
  } finally {
    await stop(child);
  }
}

/** A profile whose stored settings choose `code`, written by a first start. */
async function profileIn(code) {
  const profile = makeProfile();
  const debugPort = await freePort();
  const child = launch(profile, { debugPort });
  try {
    const { browser, page } = await connect(debugPort, { pollMs: 10 });
    await page.waitForFunction(() => document.querySelector('#app')?.childElementCount > 0, null, { polling: 10 });
    await page.evaluate((language) => {
      localStorage.setItem('app_settings', JSON.stringify({ languageMode: 'manual', language }));
    }, code);
    await browser.close().catch(() => {});
  } finally {
    await stop(child);
  }
  return profile;
}

async function measureLanguages() {
  const profiles = { en: await profileIn('en'), ja: await profileIn('ja') };
  const pairs = [];
  try {
    for (let i = 0; i < languageRuns; i++) {
      const pair = {};
      for (const code of i % 2 === 0 ? ['ja', 'en'] : ['en', 'ja']) {
        const { ms, lang } = await firstRender(profiles[code]);
        if (lang !== code) throw new Error(`started in ${lang}, not ${code}`);
        pair[code] = ms;
      }
      pairs.push(pair);
    }
  } finally {
    for (const profile of Object.values(profiles)) profile.remove();
  }
  return pairs;
}

// --- report -------------------------------------------------------------------------------------

const f1 = (x) => x.toFixed(1);
const f2 = (x) => x.toFixed(2);

function ratioLine(label, pairs, pick, unit, goal) {
  const app = median(pairs.map((p) => pick(p.app)));
  const bare = median(pairs.map((p) => pick(p.bare)));
  const perPair = pairs.map((p) => pick(p.app) / pick(p.bare));
  const range = `${f2(Math.min(...perPair))}-${f2(Math.max(...perPair))}`;
  console.log(
    `  ${label}: app ${f1(app)} ${unit}, bare ${f1(bare)} ${unit}, ratio ${f2(app / bare)} (pairs ${range}) (goal <= ${goal})`,
  );
}

function report(mode, pairs) {
  console.log(`${mode} (${pairs.length} pairs, medians):`);
  ratioLine('start to load event', pairs, (x) => x.phases.load, 'ms', 1.2);
  ratioLine('PSS of the process tree 5 s after load', pairs, (x) => x.memory.total, 'MB', 1.2);
  ratioLine('bridge round trip (get_version)', pairs, (x) => x.trip * 1000, 'us', 1.2);
  const phase = (name) => (x) => x.phases[name];
  const cells = ['navigationStart', 'responseEnd', 'domContentLoaded', 'load'].map((name) => {
    const app = median(pairs.map((p) => phase(name)(p.app)));
    const bare = median(pairs.map((p) => phase(name)(p.bare)));
    return `${name} ${Math.round(app)}/${Math.round(bare)}`;
  });
  console.log(`  phases from process start, app/bare ms: ${cells.join(', ')}`);
  const host = (side) => median(pairs.map((p) => p[side].memory.host));
  const rest = (side) => median(pairs.map((p) => p[side].memory.rest));
  console.log(
    `  PSS split, app/bare MB: host process ${f1(host('app'))}/${f1(host('bare'))}, web engine processes ${f1(rest('app'))}/${f1(rest('bare'))}`,
  );
}

// The stored size of the embedded front end, from the generated table.
function embeddedBytes() {
  if (!existsSync(assetSource)) return null;
  const text = readFileSync(assetSource, 'utf8');
  let total = 0;
  for (const m of text.matchAll(/std::string_view\(kBlob \+ \d+, (\d+)\)/g)) total += Number(m[1]);
  return total;
}

// The scripts the entry page fetches at once, largest first. The web view hands a script over in
// 64 KiB pieces, each only after the page took the last: one above that waits for the main thread
// again, which under a busy window is what the start-up time went on.
function startScripts() {
  const dist = path.join(root, 'dist');
  const entry = path.join(dist, 'index.html');
  if (!existsSync(entry)) return null;
  const html = readFileSync(entry, 'utf8');
  const files = [...html.matchAll(/<(?:script type="module"[^>]*src|link rel="modulepreload"[^>]*href)="\/([^"]+)"/g)].map((m) => m[1]);
  return files.map((f) => ({ file: f, bytes: readFileSync(path.join(dist, f)).length })).sort((a, b) => b.bytes - a.bytes);
}

for (const mode of modes) {
  const pairs = await withMode(mode, measure);
  report(mode, pairs);
}
const stored = embeddedBytes();
if (stored !== null) console.log(`embedded assets, stored: ${f2(stored / 1e6)} MB (goal <= 3.0)`);
const scripts = startScripts();
if (scripts?.length) {
  const over = scripts.filter((s) => s.bytes > 65536).map((s) => s.file);
  console.log(
    `scripts fetched with the entry page: ${scripts.length}, largest ${scripts[0].file} ${f1(scripts[0].bytes / 1024)} KiB; ` +
      `over the web view's 64 KiB piece: ${over.length ? over.join(', ') : 'none'}`,
  );
}

const languagePairs = await withMode(modes[0], measureLanguages);
{
  const ja = median(languagePairs.map((p) => p.ja));
  const en = median(languagePairs.map((p) => p.en));
  const perPair = languagePairs.map((p) => p.ja / p.en);
  console.log(
    `${modes[0]}, start to first render in ja against en (${languagePairs.length} pairs, medians): ja ${f1(ja)} ms, en ${f1(en)} ms, ` +
      `ratio ${f2(ja / en)} (pairs ${f2(Math.min(...perPair))}-${f2(Math.max(...perPair))}) (goal <= 1.05)`,
  );
}
