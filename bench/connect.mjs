// Connect as the user sees it (the press of the connect button until the page shows
// "connected") against the host's own connect inside it (the core start and the system proxy:
// the time the host took to answer `start_xray` and `set_proxy`), in one run of the real
// application against the stand-ins. Prints ratios.
//
// The user's connect comes in two kinds: the full one, when the core has to start (here after
// the service disconnected the session by force, which stops the core), and the short one on a
// core already running ("proxy ready"), which opening the home page prepares; the short one is
// set against the host's `set_proxy` alone. The disconnect after it is set against `clear_proxy`.
import { setKnobs } from '../tests/app/service-standin.mjs';
import { openSignedInApp, shownState } from '../tests/app/signed-in-app.mjs';

const runs = Number(process.env.BENCH_RUNS ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(1);

/**
 * Presses the connect button; the milliseconds until the page shows `state`, and how long the
 * host took to answer each bridge call made meanwhile, all timed in the page.
 */
function press(page, state) {
  return page.evaluate(
    (wanted) =>
      new Promise((resolve) => {
        const status = document.querySelector('[data-testid=connection-status]');
        const first = window.__bridgeLog.length;
        const start = performance.now();
        const observer = new MutationObserver(() => {
          if (status.dataset.state !== wanted) return;
          observer.disconnect();
          const total = performance.now() - start;
          const host = {};
          for (const call of window.__bridgeLog.slice(first)) {
            if ('answered' in call) host[call.name] = (host[call.name] ?? 0) + call.answered - call.sent;
          }
          resolve({ total, host });
        });
        observer.observe(status, { attributes: true, attributeFilter: ['data-state'] });
        document.querySelector('[data-testid=connect-button]').click();
      }),
    state,
  );
}

const session = await openSignedInApp({ clock: false });
try {
  const { page } = session;
  await shownState(page, 'proxyReady', 60_000);
  const full = [];
  const short = [];
  const disconnects = [];
  for (let i = 0; i < runs; i++) {
    // The beat sent at the next connect disconnects by force, which stops the core.
    await setKnobs({ heartbeat: { force_disconnect: 'device_limit' } });
    await press(page, 'connected');
    await shownState(page, 'disconnected');
    const started = await press(page, 'connected');
    full.push({ page: started.total, host: started.host.start_xray + started.host.set_proxy });
    await press(page, 'proxyReady');
    const connected = await press(page, 'connected');
    short.push({ page: connected.total, host: connected.host.set_proxy });
    const down = await press(page, 'proxyReady');
    disconnects.push({ page: down.total, host: down.host.clear_proxy });
  }
  const report = (samples) => ({
    page: median(samples.map((s) => s.page)),
    host: median(samples.map((s) => s.host)),
    ratio: median(samples.map((s) => s.page / s.host)),
  });
  const a = report(full);
  const b = report(short);
  console.log(
    `connect with core start: press to "connected" ${fmt(a.page)} ms, host start_xray + set_proxy ${fmt(a.host)} ms, ratio ${a.ratio.toFixed(2)} (goal <= 1.3)`,
  );
  console.log(
    `connect on a proxy-ready core: press to "connected" ${fmt(b.page)} ms, host set_proxy ${fmt(b.host)} ms, ratio ${b.ratio.toFixed(2)}`,
  );
  const c = report(disconnects);
  console.log(
    `disconnect: press to "proxy ready" ${fmt(c.page)} ms, host clear_proxy (off, then read back) ${fmt(c.host)} ms, ratio ${c.ratio.toFixed(2)}`,
  );
} finally {
  await session.close();
}
