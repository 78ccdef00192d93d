/// <reference types="vitest/config" />
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname } from 'node:path'
import { fileURLToPath, URL } from 'node:url'
import { baseCompile } from '@intlify/message-compiler'
import { defineConfig, type Plugin, type Rollup } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { collectIconNames, subsetIconFont } from './scripts/icon-font.mjs'
import { startLanguageScript } from './scripts/start-language.mjs'
import flagIcons from './scripts/flag-icons-subset.ts'
import { COUNTRIES } from './src/constants/countries.ts'
import { SUPPORTED_LOCALES } from './src/i18n/languages.ts'

// The icon font holds thousands of icons; the build ships only those the sources name and fails
// when one of them is not in the font.
function iconFontSubset(): Plugin {
  return {
    name: 'icon-font-subset',
    apply: 'build',
    generateBundle(_options, bundle) {
      const names = collectIconNames(fileURLToPath(new URL('./src', import.meta.url)))
      for (const file of Object.values(bundle)) {
        if (file.type !== 'asset' || !/material-symbols-outlined-[\w.-]*\.woff2$/.test(file.fileName)) continue
        try {
          const font = file.source as Uint8Array
          // fontTools takes seconds on the full font: keep each result for its font and names.
          const key = createHash('sha256').update(font).update(names.join('\n')).digest('hex').slice(0, 32)
          const cached = fileURLToPath(new URL(`./node_modules/.cache/icon-font/${key}.woff2`, import.meta.url))
          if (!existsSync(cached)) {
            mkdirSync(dirname(cached), { recursive: true })
            writeFileSync(cached, subsetIconFont(font, names))
          }
          file.source = readFileSync(cached)
        } catch (e) {
          this.error((e as Error).message)
        }
      }
    },
  }
}

// The host embeds dist/ and serves it under a policy that forbids data: scripts and
// hashes every script file, so every asset must be a real file.
// What the first paint needs besides the entry script, fetched from the entry page at once instead
// of after the entry script has run and the router has chosen the page: Qt's bridge script, the
// pages a start can open on (a returning user's home, a first start's onboarding), and the faces
// they set text in: text whose face is still loading is laid out in a stand-in face first, then
// again when the face arrives.
const FIRST_PAGES = ['HomePage', 'OnboardingPage']
const FIRST_FONTS = [/^manrope-latin-(400|500|600)-normal-/, /^space-grotesk-latin-700-normal-/, /^material-symbols-outlined-/]

// The scripts the given chunks import statically, transitively and themselves included, and the
// stylesheets those scripts bring; what `known` already holds is left out, with its imports.
function staticClosure(bundle: Rollup.OutputBundle, roots: string[], known = { scripts: [] as string[], styles: [] as string[] }) {
  const scripts: string[] = []
  const styles: string[] = []
  const visit = (fileName: string) => {
    const chunk = bundle[fileName]
    if (chunk?.type !== 'chunk' || scripts.includes(fileName) || known.scripts.includes(fileName)) return
    scripts.push(fileName)
    chunk.imports.forEach(visit)
    for (const css of chunk.viteMetadata?.importedCss ?? []) if (!styles.includes(css) && !known.styles.includes(css)) styles.push(css)
  }
  roots.forEach(visit)
  return { scripts, styles }
}

function preloadFirstPage(): Plugin {
  return {
    name: 'preload-first-page',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        if (!bundle) return html
        const files = Object.values(bundle).map((file) => file.fileName)
        const base = (file: string) => file.slice(file.lastIndexOf('/') + 1)
        const pages = files.filter((f) => f.endsWith('.js') && FIRST_PAGES.some((p) => base(f).startsWith(`${p}-`)))
        // What the pages import statically would otherwise be discovered only when the router
        // imports the page; the entry's own imports the bundler preloads already.
        const entry = Object.values(bundle).find((file) => file.type === 'chunk' && file.isEntry)
        const { scripts, styles } = staticClosure(bundle, pages, staticClosure(bundle, entry ? [entry.fileName] : []))
        const fonts = files.filter((f) => f.endsWith('.woff2') && FIRST_FONTS.some((re) => re.test(base(f))))
        // The catalogs fetched on demand, by language; the start language's is asked for by the
        // page's one inline script, which the host's security policy allows by its hash.
        const catalogs: Record<string, string> = {}
        for (const file of Object.values(bundle)) {
          const code = file.type === 'chunk' && file.isDynamicEntry && /[\\/]src[\\/]i18n[\\/]locales[\\/]([^\\/]+)\.json$/.exec(file.facadeModuleId ?? '')?.[1]
          if (code) catalogs[code] = `/${file.fileName}`
        }
        const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)]
        if (inline.length !== 1) throw new Error(`index.html must hold one inline script, found ${inline.length}`)
        const [whole, body] = inline[0]!
        html = html.replace(whole, `<script>${body.trimEnd()}\n${startLanguageScript(SUPPORTED_LOCALES, catalogs).replace(/^/gm, '      ')}\n    </script>`)
        const tags = [
          // Qt's bridge script, served by the host: fetched with the page and run just before the
          // entry script (deferred scripts run in document order), not fetched after it has run.
          { tag: 'script', attrs: { defer: true, src: '/qwebchannel.js' }, injectTo: 'head-prepend' as const },
          ...scripts.map((f) => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${f}` }, injectTo: 'head' as const })),
          // Fetched, not applied: the router's import applies a page's styles with the page.
          ...styles.map((f) => ({ tag: 'link', attrs: { rel: 'preload', as: 'style', crossorigin: true, href: `/${f}` }, injectTo: 'head' as const })),
          ...fonts.map((f) => ({
            tag: 'link',
            attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: true, href: `/${f}` },
            injectTo: 'head' as const,
          })),
        ]
        return { html, tags }
      },
    },
  }
}

// vue-i18n reads Vue's current instance through the namespace with a computed key, which keeps
// every export of Vue in the entry script. Vue 3 exports no `currentInstance`, so the lookup
// always ends in `getCurrentInstance()`: call it by name and let the bundler drop the rest.
// Fails the build when the library's code no longer reads as expected.
function vueI18nNamedVueImport(): Plugin {
  const lookup = /const key = 'currentInstance';\s*if \(key in Vue\) \{\s*return Vue\[key\];\s*\}\s*else \{\s*return Vue\.getCurrentInstance\(\);\s*\}/
  return {
    name: 'vue-i18n-named-vue-import',
    apply: 'build',
    transform(code, id) {
      if (!/[\\/]vue-i18n[\\/]dist[\\/][^\\/]*\.mjs$/.test(id) || !code.includes('import * as Vue')) return null
      if (!lookup.test(code)) this.error(`${id}: the current-instance lookup changed; review this plugin`)
      return { code: code.replace(lookup, 'return Vue.getCurrentInstance();'), map: null }
    },
  }
}

// The catalogs reach the page with every message already parsed (the translator's own parser,
// run here), so the page carries no message compiler and parses no message at run time. A message
// the parser refuses fails the build. Tests run against the plain catalogs.
function precompiledCatalogs(): Plugin {
  const compileTree = (node: unknown, path: string, fail: (message: string) => never): unknown => {
    if (typeof node === 'string') {
      const { ast } = baseCompile(node, {
        jit: true,
        minify: true,
        location: false,
        onError: (error) => fail(`${path}: ${error.message}`),
      })
      return ast
    }
    if (node !== null && typeof node === 'object' && !Array.isArray(node)) {
      return Object.fromEntries(
        Object.entries(node).map(([key, value]) => [key, compileTree(value, path ? `${path}.${key}` : key, fail)]),
      )
    }
    return fail(`${path}: a catalog holds only texts and groups of texts`)
  }
  return {
    name: 'precompiled-catalogs',
    apply: 'build',
    enforce: 'pre',
    config: () => ({ define: { __INTLIFY_DROP_MESSAGE_COMPILER__: 'true' } }),
    transform(code, id) {
      if (!/[\\/]src[\\/]i18n[\\/]locales[\\/][^\\/]+\.json$/.test(id)) return null
      const fail = (message: string): never => this.error(`${id}: ${message}`)
      return { code: JSON.stringify(compileTree(JSON.parse(code), '', fail)), map: null }
    },
  }
}

export default defineConfig({
  // Only the flags of the region table are embedded.
  plugins: [vue(), tailwindcss(), vueI18nNamedVueImport(), precompiledCatalogs(), iconFontSubset(), preloadFirstPage(), flagIcons(COUNTRIES.map((country) => country.code))],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  // vue-i18n's bundler build keeps its legacy (options) API and global components unless told
  // otherwise; the app uses only the composition API and `$t`.
  define: {
    __VUE_I18N_LEGACY_API__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
  // The catalogs are data: V8 reads a JSON.parse text far faster than the same object literal.
  json: { stringify: true, namedExports: false },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // Qt 6.4's web view is Chromium 102: the oldest engine the page runs in.
    target: 'chrome102',
    cssTarget: 'chrome102',
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        // The framework in chunks of its own, fetched beside the app's entry instead of inside it.
        // The web view hands a script over in 64 KiB pieces, each only after the page took the last,
        // so chunks under that size arrive whole and at once. A group also takes what its modules
        // import unless a group of higher priority has it, hence the layers from the bottom up.
        codeSplitting: {
          groups: [
            { name: 'vue-reactivity', test: /[\\/]node_modules[\\/]@vue[\\/](shared|reactivity)[\\/]/, priority: 4 },
            { name: 'vue-core', test: /[\\/]node_modules[\\/]@vue[\\/]runtime-core[\\/]/, priority: 3 },
            { name: 'vue-dom', test: /[\\/]node_modules[\\/](@vue[\\/]runtime-dom|vue|pinia)[\\/]/, priority: 2 },
            { name: 'vue-libs', test: /[\\/]node_modules[\\/](vue-router|vue-i18n|@intlify)[\\/]/, priority: 1 },
            // The bundled English catalog, apart from the app's shared code that would otherwise
            // pass the piece size with it.
            { name: 'catalog-en', test: /[\\/]src[\\/]i18n[\\/]locales[\\/]en\.json$/ },
          ],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.{spec,test}.ts', 'tests/unit/**/*.{spec,test}.ts', 'scripts/**/*.test.mjs'],
    restoreMocks: true,
  },
})
