// Languages in the real application window: the start-up loads only the start language's catalog
// (English is in the bundle) and paints in it from the first frame; a language chosen in the
// settings store changes the texts, `lang` and `dir` in one frame, never a half-switched one.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { connect, freePort, launch, makeProfile, stop } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const localeDir = path.join(root, 'src/i18n/locales');
const catalogs = Object.fromEntries(
  readdirSync(localeDir)
    .filter((file) => file.endsWith('.json'))
    .map((file) => [path.basename(file, '.json'), JSON.parse(readFileSync(path.join(localeDir, file), 'utf8'))]),
);
const text = (code, key) => key.split('.').reduce((node, name) => node[name], catalogs[code]);
const rightToLeft = new Set(['ar', 'he']);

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
    test(`a start in ${code} fetches only its own catalog and paints in it from the first frame`, async () => {
      await startIn(code);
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
