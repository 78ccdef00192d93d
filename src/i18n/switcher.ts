/**
 * Switching languages whose catalogs arrive later. A language whose catalog is not here yet is
 * fetched first and switched to only once it is, so the page never shows a half-loaded language;
 * a later choice supersedes one still loading.
 */

export type Catalog = Record<string, unknown>
export type CatalogLoader = () => Promise<Catalog>

/** The parts of the catalog library's translator the switcher drives. */
export interface SwitchableTranslator {
  locale: { value: string }
  readonly availableLocales: readonly string[]
  setLocaleMessage(code: string, catalog: Catalog): void
}

export interface LocaleSwitcher {
  /** Whether switching to `code` needs no fetch: its catalog is here, or it has none to fetch. */
  isReady(code: string): boolean
  /** Fetches `code`'s catalog once (concurrent callers share the fetch; a failed one may be retried). */
  load(code: string): Promise<void>
  /**
   * Switches to `code` once its catalog is here, calling `onSwitch` in the same step. Resolves
   * true when switched, false when a later call superseded this one; rejects with the fetch's
   * error, the current language kept, when the catalog could not be loaded.
   */
  apply(code: string): Promise<boolean>
}

export function createLocaleSwitcher(
  translator: SwitchableTranslator,
  loaders: ReadonlyMap<string, CatalogLoader>,
  onSwitch: (code: string) => void,
): LocaleSwitcher {
  const pending = new Map<string, Promise<void>>()
  let latest = 0

  function isReady(code: string): boolean {
    return !loaders.has(code) || translator.availableLocales.includes(code)
  }

  function load(code: string): Promise<void> {
    if (isReady(code)) return Promise.resolve()
    let fetching = pending.get(code)
    if (!fetching) {
      fetching = loaders
        .get(code)!()
        .then((catalog) => translator.setLocaleMessage(code, catalog))
        .finally(() => pending.delete(code))
      pending.set(code, fetching)
    }
    return fetching
  }

  async function apply(code: string): Promise<boolean> {
    const request = ++latest
    if (!isReady(code)) {
      try {
        await load(code)
      } catch (error) {
        if (request === latest) throw error
        return false
      }
      if (request !== latest) return false
    }
    translator.locale.value = code
    onSwitch(code)
    return true
  }

  return { isReady, load, apply }
}
