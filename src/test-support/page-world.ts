/**
 * A signed-in machine for tests of the account's data pages (traffic, announcements, rewards):
 * the fake host with the opener and the store plug-in, the fake service, the real router,
 * stores and catalogs. Pages are opened through the router, so lazy routes run as in the app.
 */
import { createRoutedWorld, useFreshWorld, type RoutedWorld } from './fresh-world'

export { API_BASE, $, $$, click, textOf, type } from './fresh-world'

export type PageWorld = Pick<RoutedWorld, 'pinia' | 'host' | 'service' | 'router' | 'open'>

/**
 * A fresh page world for each test of the calling file; `preload` names the lazily loaded
 * modules to compile once before the first test.
 */
export function usePageWorld(preload: () => Promise<unknown>, { signedIn = true } = {}): PageWorld {
  return useFreshWorld<PageWorld>('page', preload, () => createRoutedWorld(signedIn))
}
