// Languages in the real application window: the start-up loads only the start language's catalog
// (English is in the bundle) and paints in it from the first frame; a language chosen in the
// settings store changes the texts, `lang` and `dir` in one frame, never a half-switched one.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { animationsEnded, connect, freePort, launch, makeProfile, stop } from './harness.mjs';
import { signIn, startService, stopService } from './service-standin.mjs';
import { storeSession } from './signed-in-app.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const localeDir = path.join(root, 'src/i18n/locales');
const catalogs = Object.fromEntries(
  readdirSync(localeDir)
    .filter((file) => file.endsWith('.json'))
    .map((file) => [path.basename(file, '.json'), JSON.parse(readFileSync(path.join(localeDir, file), 'utf8'))]),
);
const text = (code, key) => key.split('.').reduce((node, name) => node[name], catalogs[code]);
const rightToLeft = new Set(['ar', 'he']);
const screenshotDir = process.env.QUORVANE_SCREENSHOTS ?? path.resolve('build/screenshots');

/**
 * Runs in the page before its scripts: samples, just before each painted frame, what the consent
 * page shows and the page's language and direction, and keeps each distinct sample.
 */
function sampleFrames() {
  window.__frames = [];
  window.__firstContent = null;
  const sample = () => {
    const content = document.querySelector('#app')?.innerText.trim();
    if (content && !window.__firstContent) window.__firstContent = { lang: document.documentElement.lang, content };
    const h1 = document.querySelector('#app h1');
    if (h1) {
      const frame = {
        lang: document.documentElement.lang,
        dir: document.documentElement.dir,
        title: h1.innerText,
        agree: document.querySelector('#app section > button')?.innerText ?? '',
      };
      const last = window.__frames.at(-1);
      if (!last || JSON.stringify(last) !== JSON.stringify(frame)) window.__frames.push(frame);
    }
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);
}

/** The catalog chunks `page` requests from now on, by language code, in order. */
function recordCatalogFetches(page) {
  const codes = [];
  page.on('request', (request) => {
    const code = /\/([^/]+)-[\w-]{8}\.js$/.exec(new URL(request.url()).pathname)?.[1];
    if (code in catalogs) codes.push(code);
  });
  return codes;
}

/** What a frame of the consent page shows in `code`. */
const consentFrame = (code) => ({
  lang: code,
  dir: rightToLeft.has(code) ? 'rtl' : 'ltr',
  title: text(code, 'onboarding.title'),
  agree: text(code, 'onboarding.agree'),
});

describe('languages in the application window', () => {
  let profile;
  let app;
  let browser;
  let page;
  let fetched;

  before(async () => {
    profile = makeProfile();
    const debugPort = await freePort();
    app = launch(profile, { debugPort });
    ({ browser, page } = await connect(debugPort));
    await page.waitForFunction(() => document.readyState === 'complete' && document.querySelector('#app h1'), null, {
      timeout: 20_000,
    });
    await page.addInitScript(sampleFrames);
    fetched = recordCatalogFetches(page);
  });

  after(async () => {
    await browser?.close().catch(() => {});
    if (app) await stop(app);
    profile?.remove();
  });

  /** Reloads with `code` stored as the chosen language and waits for the consent page. */
  async function startIn(code) {
    await page.evaluate((language) => {
      localStorage.setItem('app_settings', JSON.stringify({ languageMode: 'manual', language }));
    }, code);
    fetched.length = 0;
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => window.__frames.length > 0, null, { timeout: 20_000 });
  }

  for (const code of ['en', 'ja', 'ar']) {
    test(`a start in ${code} fetches only its own catalog, asked for by the entry page, and paints in it from the first frame`, async () => {
      await startIn(code);
      const preloads = await page.evaluate(() => [...document.querySelectorAll('head link[rel=modulepreload]')].map((l) => new URL(l.href).pathname));
      const hinted = preloads.map((p) => /^\/assets\/([^/]+)-[\w-]{8}\.js$/.exec(p)?.[1]).filter((c) => c in catalogs);
      assert.deepEqual(hinted, code === 'en' ? [] : [code]);
      const { frames, firstContent } = await page.evaluate(() => ({ frames: window.__frames, firstContent: window.__firstContent }));
      assert.equal(firstContent.lang, code);
      const firstTexts = [text(code, 'traffic.loading'), text(code, 'onboarding.title')];
      assert.ok(firstTexts.some((t) => firstContent.content.includes(t)), firstContent.content);
      assert.deepEqual(frames[0], consentFrame(code));
      assert.deepEqual(fetched, code === 'en' ? [] : [code]);
    });
  }

  test('choosing ja, ar and he in the settings store switches texts, lang and dir in one frame', async () => {
    await startIn('en');
    const chosen = ['ja', 'ar', 'he'];
    let previous = 'en';
    for (const code of chosen) {
      const applied = await page.evaluate(async (language) => {
        window.__frames = [];
        const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
        return pinia._s.get('settings').setLanguage(language);
      }, code);
      assert.equal(applied, true, code);
      await page.waitForFunction((title) => window.__frames.at(-1)?.title === title, text(code, 'onboarding.title'));
      // Every painted frame is wholly the old language or wholly the new one.
      const frames = await page.evaluate(() => window.__frames);
      const whole = [consentFrame(previous), consentFrame(code)].map((f) => JSON.stringify(f));
      for (const frame of frames) assert.ok(whole.includes(JSON.stringify(frame)), `${code}: ${JSON.stringify(frame)}`);
      assert.deepEqual(frames.at(-1), consentFrame(code));
      previous = code;
    }
    assert.deepEqual(fetched, ['ja', 'ar', 'he']);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('app_settings')).language), 'he');
  });
});

/**
 * What does not mirror or does not fit in a right-to-left page: the sidebar not on the right edge,
 * the page scrolling sideways, a visible text reaching past the window, or a switch whose knob
 * sits on the left while off or on the right while on.
 */
function layoutFaults(scope = 'main') {
  const faults = [];
  const width = document.documentElement.clientWidth;
  const sidebar = document.querySelector('[data-testid=sidebar]').getBoundingClientRect();
  if (Math.abs(sidebar.right - width) > 1) faults.push(`sidebar ends at ${sidebar.right} of ${width}`);
  const main = document.querySelector('main');
  if (main.getBoundingClientRect().right > sidebar.left + 1) faults.push('the page is not beside the sidebar on its left');
  for (const box of [document.documentElement, main]) {
    if (box.scrollWidth > box.clientWidth + 1) faults.push(`${box.tagName} scrolls sideways: ${box.scrollWidth} > ${box.clientWidth}`);
  }
  // The window's engine predates Element.checkVisibility.
  const visible = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
  const within = document.querySelector(scope);
  const box = within.getBoundingClientRect();
  if (box.left < -1 || box.right > width + 1) faults.push(`${scope} spans ${box.left}..${box.right} of ${width}`);
  const walker = document.createTreeWalker(within, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const node = walker.currentNode;
    if (!node.textContent.trim() || !visible(node.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rect = range.getBoundingClientRect();
    if (rect.width > 0 && (rect.left < -1 || rect.right > width + 1)) faults.push(`"${node.textContent.trim().slice(0, 40)}" at ${rect.left}..${rect.right}`);
  }
  for (const toggle of within.querySelectorAll('[role=switch]')) {
    if (!visible(toggle)) continue;
    const knob = getComputedStyle(toggle, '::after');
    const shift = knob.transform === 'none' ? 0 : new DOMMatrix(knob.transform).m41;
    const centre = parseFloat(knob.left) + parseFloat(knob.width) / 2 + shift;
    const on = toggle.getAttribute('aria-checked') === 'true';
    if (centre > toggle.clientWidth / 2 === on) faults.push(`switch "${toggle.getAttribute('aria-label')}" (${on ? 'on' : 'off'}) has its knob at ${centre} of ${toggle.clientWidth}`);
  }
  return faults;
}

describe('the signed-in window in Arabic', () => {
  const pages = [
    { route: '/', name: 'home' },
    { route: '/settings', name: 'settings' },
    { route: '/traffic', name: 'traffic' },
    { route: '/devices', name: 'devices' },
  ];
  let profile;
  let service;
  let app;
  let browser;
  let page;

  before(async () => {
    mkdirSync(screenshotDir, { recursive: true });
    profile = makeProfile();
    service = await startService(profile.dir, {});
    storeSession(profile, await signIn('demo@quorvane.test', 'quorvane-demo'));
    const debugPort = await freePort();
    app = launch(profile, { debugPort });
    ({ browser, page } = await connect(debugPort));
    await page.waitForFunction(() => document.readyState === 'complete' && location.hash === '#/onboarding', null, { timeout: 30_000 });
    await page.evaluate(() => {
      localStorage.setItem('terms-accepted', '1');
      localStorage.setItem('app_settings', JSON.stringify({ languageMode: 'manual', language: 'ar' }));
    });
    await page.reload({ waitUntil: 'load' });
    await page.locator('[data-testid=sidebar]').waitFor({ timeout: 30_000 });
  });

  /** Waits for the fonts and for every animation that ends. */
  async function settle() {
    await page.evaluate(() => document.fonts.ready);
    await animationsEnded(page);
  }

  after(async () => {
    await browser?.close().catch(() => {});
    if (app) await stop(app);
    await stopService(service);
    profile?.remove();
  });

  for (const { route, name } of pages) {
    test(`the ${name} page mirrors and fits`, async () => {
      await page.evaluate((r) => {
        location.hash = `#${r}`;
      }, route);
      await page.waitForFunction((r) => location.hash === `#${r}` && document.querySelector('main > *'), route);
      await settle();
      assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['ar', 'rtl']);
      await page.screenshot({ path: path.join(screenshotDir, `window-${name}-ar.png`) });
      assert.deepEqual(await page.evaluate(layoutFaults), []);
    });
  }

  const overlays = [
    { route: '/', opener: 'node-button', overlay: 'node-selector', ready: 'node-item', closer: 'close-node-selector', name: 'node-selector' },
    { route: '/settings', opener: 'language-button', overlay: 'language-list', ready: 'language-option', closer: 'language-button', name: 'language-list' },
  ];
  for (const { route, opener, overlay, ready, closer, name } of overlays) {
    test(`the ${name} opens inside the window and fits`, async () => {
      await page.evaluate((r) => {
        location.hash = `#${r}`;
      }, route);
      await page.locator(`[data-testid=${opener}]`).click();
      await page.locator(`[data-testid=${overlay}] [data-testid=${ready}]`).first().waitFor();
      await settle();
      await page.screenshot({ path: path.join(screenshotDir, `window-${name}-ar.png`) });
      assert.deepEqual(await page.evaluate(layoutFaults, `[data-testid=${overlay}]`), []);
      await page.locator(`[data-testid=${closer}]`).click();
      await page.locator(`[data-testid=${overlay}]`).waitFor({ state: 'detached' });
    });
  }
});
