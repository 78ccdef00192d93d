/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The host embeds dist/ and serves it under a policy that forbids data: scripts and
// hashes every script file, so every asset must be a real file.
export default defineConfig({
  plugins: [vue(), tailwindcss()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // Qt 6.4's web view is Chromium 102: the oldest engine the page runs in.
    target: 'chrome102',
    cssTarget: 'chrome102',
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.{spec,test}.ts', 'tests/unit/**/*.{spec,test}.ts', 'scripts/**/*.test.mjs'],
    restoreMocks: true,
  },
})
