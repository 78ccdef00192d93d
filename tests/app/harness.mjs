// Starts the real Quorvane host with its web view's remote-debugging port open on loopback and
// throw-away home, data and runtime folders, and connects Playwright to the page.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const appBinary = process.env.QUORVANE_APP ?? path.join(root, 'build/host/quorvane');
export const standinDir = process.env.QUORVANE_STANDIN_DIR ?? path.join(root, 'build/host/tests/standins');
export const corePath = path.join(path.dirname(appBinary), 'resources/bin/xray');
export const anchorName = 'com.tervanox.killswitch';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * A port P with the `length - 1` after it free too, on every address: the core's HTTP inbound
 * takes P+1 and LAN sharing's inbounds (listening on 0.0.0.0) the ones after.
 */
export async function freePortRun(length = 3) {
  const bindable = (port) =>
    new Promise((resolve) => {
      const server = createServer();
      server.once('error', () => resolve(false));
      server.listen(port, '0.0.0.0', () => server.close(() => resolve(true)));
    });
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 30000);
    const free = await Promise.all(Array.from({ length }, (_, i) => bindable(base + i)));
    if (free.every(Boolean)) return base;
  }
  throw new Error('no run of free ports');
}

// One isolated user profile: HOME, XDG folders and the runtime folder of the instance guard.
export function makeProfile() {
  const dir = mkdtempSync(path.join(tmpdir(), 'quorvane-e2e-'));
  const runtime = path.join(dir, 'runtime');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  return {
    dir,
    env: {
      HOME: dir,
      XDG_DATA_HOME: path.join(dir, 'data'),
      XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_CACHE_HOME: path.join(dir, 'cache'),
      XDG_RUNTIME_DIR: runtime,
    },
    remove() {
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A profile whose stand-in tools keep their state, and whose kill switch keeps its anchor file,
// in folders of its own.
export function tunnelProfile() {
  const profile = makeProfile();
  profile.state = path.join(profile.dir, 'standin-state');
  profile.anchors = path.join(profile.dir, 'pf.anchors');
  mkdirSync(profile.state);
  mkdirSync(profile.anchors);
  profile.env.QUORVANE_STANDIN_STATE = profile.state;
  profile.env.QUORVANE_PF_ANCHOR_DIR = profile.anchors;
  profile.configFile = path.join(profile.env.XDG_CONFIG_HOME, 'com.quorvane.desktop', 'config.json');
  profile.proxyRecord = path.join(path.dirname(profile.configFile), 'proxy_state.json');
  profile.read = (tool) => {
    const file = path.join(profile.state, `${tool}.json`);
    return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
  };
  profile.socksProxy = () => profile.read('networksetup').proxies?.['Wi-Fi']?.socks;
  profile.anchorLoaded = () => anchorName in (profile.read('pfctl').anchors ?? {});
  profile.anchorFile = path.join(profile.anchors, anchorName);
  return profile;
}

// Process ids of cores of this installation (the same pattern the host uses, built here by hand).
export function coresRunning() {
  const escaped = corePath.replace(/[\\^$.|?*+()[\]{}/]/g, '\\$&');
  try {
    return execFileSync('pgrep', ['-f', `^${escaped}(\\s|$)`], { encoding: 'utf8' }).trim().split('\n');
  } catch {
    return [];
  }
}

export function killLeftoverCores() {
  for (const pid of coresRunning()) if (pid) process.kill(Number(pid), 'SIGKILL');
}

export function launch(profile, { args = [], debugPort, binary = appBinary } = {}) {
  const env = {
    ...process.env,
    ...profile.env,
    PATH: `${standinDir}:${process.env.PATH}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --disable-background-networking',
  };
  if (!env.DISPLAY) env.QT_QPA_PLATFORM = 'offscreen';
  if (debugPort) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${debugPort}`;
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function retry(fn, { timeoutMs, what, pollMs = 200 }) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, pollMs));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// Connects over the DevTools protocol and returns the page titled Quorvane.
export async function connect(debugPort, { pollMs = 200 } = {}) {
  const browser = await retry(
    () => chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true }),
    { timeoutMs: 30_000, what: 'the DevTools endpoint', pollMs },
  );
  const page = await retry(
    async () => {
      for (const context of browser.contexts()) {
        for (const p of context.pages()) {
          if ((await p.title()) === 'Quorvane') return p;
        }
      }
      return null;
    },
    { timeoutMs: 30_000, what: 'the page titled Quorvane', pollMs },
  );
  return { browser, page };
}

// Polls `fn` until it gives a truthy value, which it returns.
export async function waitFor(what, fn, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = await fn();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Launches the application with its debugging port open and connects to its page once loaded.
export async function openApp(profile, options = {}) {
  const debugPort = await freePort();
  const app = launch(profile, { ...options, debugPort });
  const { browser, page } = await connect(debugPort);
  await page.waitForLoadState('load');
  return { app, browser, page };
}

export async function closeApp({ app, browser } = {}) {
  await browser?.close().catch(() => {});
  if (app) await stop(app);
}

// Calls a host command through the page's own WebChannel bridge; resolves {ok, value}.
export async function invoke(page, name, args = {}) {
  return page.evaluate(
    async ({ name, args }) => {
      if (!window.__testBridge) {
        if (!window.QWebChannel) {
          await new Promise((resolve, reject) => {
            const s = document.createElement('script');
            s.src = '/qwebchannel.js';
            s.onload = resolve;
            s.onerror = () => reject(new Error('qwebchannel.js did not load'));
            document.head.appendChild(s);
          });
        }
        window.__testBridge = await new Promise((resolve) => {
          new window.QWebChannel(window.qt.webChannelTransport, (ch) => {
            const bridge = ch.objects.bridge;
            const pending = new Map();
            window.__testEvents = [];
            // The bare baseline of the bench has no events.
            bridge.emitted?.connect((event, payload) => window.__testEvents.push({ event, payload: JSON.parse(payload) }));
            bridge.resolved.connect((id, ok, payload) => {
              pending.get(id)?.({ ok, value: JSON.parse(payload) });
              pending.delete(id);
            });
            let next = 0;
            resolve({
              call: (n, a) =>
                new Promise((r) => {
                  const id = `t${++next}`;
                  pending.set(id, r);
                  bridge.invoke(id, n, JSON.stringify(a));
                }),
            });
          });
        });
      }
      return window.__testBridge.call(name, args);
    },
    { name, args },
  );
}

// `invoke`, repeated when the page was still navigating right after start-up.
export async function call(page, name, args) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await invoke(page, name, args);
    } catch (e) {
      if (attempt >= 5 || !/Execution context was destroyed|navigat/.test(e.message)) throw e;
      await page.waitForLoadState('load');
    }
  }
}

// Host events the page received since its test channel was opened.
export async function receivedEvents(page) {
  return page.evaluate(() => window.__testEvents ?? []);
}

export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await child.exited;
  clearTimeout(timer);
}

// ---- the page's own bridge, observed ----

export const screenshotDir = process.env.QUORVANE_SCREENSHOTS ?? path.resolve('build/screenshots');

/**
 * Runs in the page before its scripts (`page.addInitScript`): records every bridge call and its
 * reply in `window.__bridgeLog` (with the page's times `sent` and `answered`) without opening a
 * second channel, collects policy violations, and lets a test replay a host event into the page's
 * listeners (`window.__replayHostEvent`).
 */
export function recordBridgeCalls() {
  window.__bridgeLog = [];
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  let Real;
  function Recording(transport, onReady) {
    return new Real(transport, (channel) => {
      const bridge = channel.objects.bridge;
      const invoke = bridge.invoke;
      bridge.invoke = function (id, name, argsJson) {
        window.__bridgeLog.push({ id, name, args: JSON.parse(argsJson), sent: performance.now() });
        return invoke.apply(this, arguments);
      };
      const emittedHandlers = [];
      const connectEmitted = bridge.emitted.connect.bind(bridge.emitted);
      bridge.emitted.connect = (handler) => {
        emittedHandlers.push(handler);
        return connectEmitted(handler);
      };
      window.__replayHostEvent = (event, payload) =>
        emittedHandlers.forEach((handler) => handler(event, JSON.stringify(payload)));
      bridge.resolved.connect((id, ok, payload) => {
        const entry = window.__bridgeLog.find((e) => e.id === id && !('ok' in e));
        if (entry) Object.assign(entry, { ok, reply: JSON.parse(payload), answered: performance.now() });
      });
      onReady(channel);
    });
  }
  // The page loads /qwebchannel.js itself; its global assignment lands in the setter.
  Object.defineProperty(window, 'QWebChannel', {
    configurable: true,
    get: () => (Real ? Recording : undefined),
    set: (value) => {
      Real = value;
    },
  });
}

/** The recorded calls once `names` have all been answered. */
export async function answered(page, names) {
  await page.waitForFunction(
    (wanted) => wanted.every((n) => (window.__bridgeLog ?? []).some((e) => e.name === n && 'ok' in e)),
    names,
    { timeout: 20_000 },
  );
  return page.evaluate(() => window.__bridgeLog);
}

// Inside the host the router keeps its route in the fragment (#/onboarding).
export const routeOf = (url) => url.hash.replace(/^#/, '') || '/';
export const pathname = (page) => routeOf(new URL(page.url()));

/**
 * Waits until every recorded call has its reply. A reload while a call is in flight would hand
 * the old page's reply to the new page's channel, which then fails to match it.
 */
export async function settled(page) {
  await page.waitForFunction(() => (window.__bridgeLog ?? []).every((e) => 'ok' in e), null, { timeout: 20_000 });
}

/** Waits until every animation that ends has ended (endless ones, spinners, excepted). */
export async function animationsEnded(page) {
  await page.evaluate(() =>
    // An animation cancelled meanwhile (a theme switch restarts transitions) has ended too.
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
}

/** A screenshot once the entrance animations have ended. */
export async function screenshot(page, name) {
  await animationsEnded(page);
  await page.screenshot({ path: path.join(screenshotDir, name) });
}
