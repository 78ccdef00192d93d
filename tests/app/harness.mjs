// Starts the real Quorvane host with its web view's remote-debugging port open on loopback and
// throw-away home, data and runtime folders, and connects Playwright to the page.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const appBinary = process.env.QUORVANE_APP ?? path.join(root, 'build/host/quorvane');
export const standinDir = process.env.QUORVANE_STANDIN_DIR ?? path.join(root, 'build/host/tests/standins');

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
