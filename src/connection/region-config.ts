/**
 * The configuration of the region the user chose, and what the region row says about it.
 *
 * The region reload fetches it; when that reload was overtaken before it got to it, whatever
 * first needs it (a payment, a start) does. When it cannot be had (the service fails, or gives
 * none), nothing of the running connection changes: the core counts as built for the region
 * whose configuration it runs until a fetch for the new one succeeds, and the region row says
 * why. It is asked for again by what first needs it after the user acts (choosing the region
 * again, a pick, a setting); whatever fetch brings it ends the error, and the session owner then
 * builds the core on it.
 */
import { reactive, readonly } from 'vue'
import { mapApiError } from '@/api/api-errors'
import { t, te, type HasKey, type Translate } from '@/i18n'
import { fetchClientConfig } from '@/stores/client-config'
import { configContextKey, useServersStore } from '@/stores/servers'
import type { IsCurrent } from '@/utils/operation-queue'
import { perStore } from './owner'

const regionState = reactive({ busy: false, error: '' })

/** The reload under way and the last failure's text; they outlive the settings page. */
export const regionReload = readonly(regionState)

export function setRegionBusy(busy: boolean): void {
  regionState.busy = busy
}

export function showRegionError(text: string): void {
  regionState.error = text
}

// The configuration context whose configuration could not be had, the text the region row got for
// it, and whether it was asked for since the user last acted; for each store.
const missing = perStore(() => ({ key: null as string | null, text: '', asked: false }))

/**
 * The configuration of the region now set could not be had, and none has come since: the running
 * core stays as it is, built for the region it runs.
 */
export function regionConfigurationMissing(): boolean {
  const { key } = missing()
  return key !== null && key === configContextKey() && useServersStore().configContext !== key
}

/** The region was chosen (again): its configuration is to be tried afresh. */
export function forgetMissingConfiguration(): void {
  missing().key = null
}

/** The user acted: a configuration that could not be had is asked for again by the first that needs it. */
export function askConfigurationAgain(): void {
  missing().asked = false
}

/**
 * Called when a fetch has brought the configuration of the context now set. One that could not be
 * had is no longer missing, and the region row no longer says so. True when it had been missing.
 */
export function configurationHad(): boolean {
  const entry = missing()
  const key = configContextKey()
  if (entry.key !== key || useServersStore().configContext !== key) return false
  if (regionState.error === entry.text) regionState.error = ''
  entry.key = null
  return true
}

/** The configuration of the region now set cannot be had; the message is the text shown. */
export class ConfigurationMissing extends Error {}

export interface ConfigurationRequest {
  /** Fetched although it is here (the region chosen again). */
  again?: boolean
  translate?: Translate
  hasKey?: HasKey
}

/**
 * The configuration of the region and account now set, fetched unless it is here. False when the
 * caller or the context moved on meanwhile. When it cannot be had, the region row says why and
 * `ConfigurationMissing` is thrown with that text; nothing else has changed.
 */
export async function ensureConfiguration(
  isCurrent: IsCurrent,
  { again = false, translate = t, hasKey = te }: ConfigurationRequest = {},
): Promise<boolean> {
  const servers = useServersStore()
  const key = configContextKey()
  if (!again && servers.configContext === key) return true
  // Asked once for each action of the user, so a settling or a payment after a failure does not ask again.
  const entry = missing()
  if (!again && entry.key === key && entry.asked) throw new ConfigurationMissing(entry.text)
  let data: unknown = null
  let failure: unknown = null
  try {
    data = await fetchClientConfig(translate('errors.unknown'))
  } catch (error) {
    failure = error
  }
  if (!isCurrent() || configContextKey() !== key) return false
  // Asked again, only its own answer counts; otherwise one that came meanwhile does too.
  if (servers.configContext === key && (data !== null || (!again && failure === null))) return true
  const text =
    failure === null
      ? translate('errors.generateNodeConfigFailed')
      : mapApiError(failure, translate('errors.requestFailed'), translate, hasKey)
  Object.assign(missing(), { key, text, asked: true })
  regionState.error = text
  throw new ConfigurationMissing(text)
}

/** Tests: forget every reload. */
export function resetRegionState(): void {
  regionState.busy = false
  regionState.error = ''
}
