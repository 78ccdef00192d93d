/**
 * What the pages say of the session: every text is a claim, shown exactly while its cause stands.
 *
 * Two kinds of text. A standing condition is computed from the fact it states, so it shows while
 * that fact holds, through every clearing of the line: our system proxy left on although no
 * connection wants it, the kill switch wanted and not up or up and not wanted, the configuration of
 * the region chosen not had (also as a press of Connect found it). A failed action is reported by
 * the operation it failed in (`owner.ts`) and stays until an action of its kind ends without
 * failure, or the user presses Connect or Disconnect (`operations.ts`).
 */
import { t, type Translate } from '@/i18n'
import {
  forgetPressWithoutConfiguration,
  missingConfigurationSaidAtHome,
  missingConfigurationText,
  pressedWithoutConfiguration,
  regionBusy,
  regionReloadFailure,
} from './region-config'
import { stores } from './owner'
import {
  coreBuiltForRegion,
  killSwitchLiftFailed,
  killSwitchLoadFailure,
  killSwitchMayHold,
  proxyClearFailure,
} from './steps'

/** The connection is up and its setting wants the kill switch. */
export function killSwitchWanted(): boolean {
  const { connection, settings } = stores()
  return connection.isConnected && settings.settings.killSwitch
}

/**
 * The kill switch would not come down although no connection wants it: traffic is blocked, also
 * for a connection that came up since without it.
 */
export function killSwitchStuck(): boolean {
  return killSwitchMayHold() && !killSwitchWanted() && killSwitchLiftFailed()
}

/** The connection wants the kill switch and it would not load: the tunnel is up unguarded. */
export function killSwitchMissing(): boolean {
  return killSwitchWanted() && !stores().connection.facts.killSwitch && killSwitchLoadFailure() !== ''
}

/** Our system proxy stays on although no connection wants it, since taking it off failed. */
export function proxyStuck(): boolean {
  const { connection } = stores()
  return connection.facts.proxy && !connection.isConnected && proxyClearFailure() !== null
}

/**
 * Why the status says "error": the failure of the action that ended there, or a proxy of ours that
 * would not come off. Without either, the settling takes the status from the facts.
 */
export function errorExplained(): boolean {
  return stores().connection.failure !== null || proxyStuck()
}

/** The texts of the home page's error line, each once: the last failure reported, then the standing conditions. */
export function homeLineTexts(translate: Translate = t): string[] {
  const texts = [
    stores().connection.error,
    proxyStuck() ? proxyClearFailure() || translate('errors.disconnectFailed') : '',
    killSwitchStuck() ? translate('errors.ksDeactivateFailed') : '',
    killSwitchMissing() ? killSwitchLoadFailure() : '',
    missingConfigurationSaidAtHome() ? missingConfigurationText() : '',
    pressedWithoutConfiguration() ? translate('errors.generateNodeConfigFailed') : '',
  ]
  return [...new Set(texts.filter((text) => text !== ''))]
}

/** A press of Connect or Disconnect: the line starts afresh, but for the conditions that stand. */
export function clearLineForPress(): void {
  stores().connection.clearFailure()
  forgetPressWithoutConfiguration()
}

/**
 * The region row: a reload under way, and what it says. The configuration of the region chosen not
 * had, while it is not; else the last reload's own failure, until a core built for the region
 * chosen runs (or the next reload starts). Both outlive the settings page.
 */
export const regionReload = {
  get busy(): boolean {
    return regionBusy()
  },
  get error(): string {
    const missing = missingConfigurationText()
    if (missing !== '') return missing
    return coreBuiltForRegion() ? '' : regionReloadFailure()
  },
}
