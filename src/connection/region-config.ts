/**
 * The configuration of the region the user chose, and what cannot be had of it.
 *
 * The region reload fetches it; when that reload was overtaken before it got to it, whatever
 * first needs it (a payment, a start) does. When it cannot be had (the service fails, or gives
 * none), nothing of the running connection changes: the core counts as built for the region
 * whose configuration it runs until a fetch for the new one succeeds, and the region row says
 * why (`messages.ts`) for as long as it is missing. It is asked for again by what first needs it
 * after the user acts (choosing the region again, a pick, a setting); whatever fetch brings it
 * ends the missing, and the session owner then builds the core on it.
 */
import { reactive } from 'vue'
import { mapApiError } from '@/api/api-errors'
import { t, te, type HasKey, type Translate } from '@/i18n'
import { fetchClientConfig, onConfigurationApplied } from '@/stores/client-config'
import { configContextKey, useServersStore } from '@/stores/servers'
import type { IsCurrent } from '@/utils/operation-queue'
import { perStore, unfinished } from './owner'

// The reload under way, and the text of the last one's own failure (a missing configuration
// aside); they outlive the settings page.
const regionState = reactive({ busy: false, failure: '' })

export function regionBusy(): boolean {
  return regionState.busy
}

export function setRegionBusy(busy: boolean): void {
  regionState.busy = busy
}

/** The text the last region reload failed with (a configuration that could not be had aside); "" without one. */
export function regionReloadFailure(): string {
  return regionState.failure
}

export function reportRegionFailure(text: string): void {
  regionState.failure = text
}

// The configuration context whose configuration could not be had, the text the service's answer
// gave for it, whether it was asked for since the user last acted, and whether the home page was
// told (an action of its own needed it); for each store. Reactive: the pages say it while it holds.
const missing = perStore(() => reactive({ key: null as string | null, text: '', asked: false, said: false }))

/**
 * The configuration of the region now set could not be had, and none has come since: the running
 * core stays as it is, built for the region it runs.
 */
export function regionConfigurationMissing(): boolean {
  const { key } = missing()
  return key !== null && key === configContextKey() && useServersStore().configContext !== key
}

/** Why the configuration of the region now set cannot be had, while it cannot. */
export function missingConfigurationText(): string {
  return regionConfigurationMissing() ? missing().text : ''
}

/** Whether an action the home page stands for needed the missing configuration, so the page says it too. */
export function missingConfigurationSaidAtHome(): boolean {
  return regionConfigurationMissing() && missing().said
}

/**
 * An action of the home page's (a pick, a setting's restart, a payment) could not be carried out
 * for want of the configuration: the home page says so while it is missing, and the operation did
 * not do what it was for.
 */
export function sayConfigurationMissing(): void {
  missing().said = true
  unfinished()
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
 * Called when a fetch has brought the configuration of the context now set: one that could not be
 * had is no longer missing. True when it had been missing.
 */
export function configurationHad(): boolean {
  const entry = missing()
  const key = configContextKey()
  if (entry.key !== key || useServersStore().configContext !== key) return false
  entry.key = null
  return true
}

function noteMissing(key: string, text: string): void {
  const entry = missing()
  // The home page keeps saying it while the same configuration stays missing.
  Object.assign(entry, { key, text, asked: true, said: entry.key === key && entry.said })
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
  if (!again && entry.key === key && entry.asked) {
    unfinished()
    throw new ConfigurationMissing(entry.text)
  }
  let data: unknown = null
  let failure: unknown = null
  const fetched = fetchClientConfig(translate('errors.unknown'))
  // The fetch took its ticket at once: a later one overtakes it, and may bring the configuration.
  const ticket = servers.configRequest
  try {
    data = await fetched
  } catch (error) {
    failure = error
  }
  if (!isCurrent() || configContextKey() !== key) return false
  // Asked again, only an answer since counts: its own, or that of a fetch that overtook it.
  const overtaken = servers.configRequest !== ticket
  if (servers.configContext === key && (data !== null || ((!again || overtaken) && failure === null))) return true
  const text =
    failure === null
      ? translate('errors.generateNodeConfigFailed')
      : mapApiError(failure, translate('errors.requestFailed'), translate, hasKey)
  noteMissing(key, text)
  unfinished()
  throw new ConfigurationMissing(text)
}

// The configuration context a press of Connect found without its configuration, for each store.
// Whatever configuration comes since ends it, so it never stands again for a context the user
// left and came back to.
const pressedWithout = perStore(() => reactive({ key: null as string | null }))

onConfigurationApplied(() => {
  pressedWithout().key = null
})

/** A press of Connect found no configuration for the context now set, even after asking for it. */
export function notePressWithoutConfiguration(): void {
  pressedWithout().key = configContextKey()
}

/** A new press looks afresh. */
export function forgetPressWithoutConfiguration(): void {
  pressedWithout().key = null
}

/** Connect was pressed without the configuration of the context now set, and it has not come since. */
export function pressedWithoutConfiguration(): boolean {
  const { key } = pressedWithout()
  return key !== null && key === configContextKey() && useServersStore().configContext !== key
}

/** The region row starts afresh: at logout, and in tests. */
export function resetRegionState(): void {
  regionState.busy = false
  regionState.failure = ''
}
