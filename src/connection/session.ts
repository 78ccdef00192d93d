/**
 * The session owner: every operation that changes the core, the system proxy or the kill switch
 * runs here, and nowhere else. Pages, the tray, the node selector, supervision, settings, the
 * update dialog and the user store ask for an operation; they never call the host's tunnel
 * commands themselves.
 *
 * One way to supersede: what the user asks for runs as a superseding session operation, what the
 * system does on its own (a crash restart, a fail-over, a relay change, a proxy re-set, the
 * pre-start) waits behind the running one and yields to any user action (`operations.ts`). One
 * way to record a fact: every host step records what it did (`steps.ts`), and after a step that
 * failed the host is asked what stands, before its operation looks whether it is still current.
 * What the user kept on stays on and what the user set stands: a restart that took the connection
 * down owes it, the operation that overtakes it pays the debt, and the core that runs at the end
 * is built with the settings of now (`debt.ts`); only the user's or the service's word, or a
 * failure that is shown, ends it. A connected core found dead takes the crash path (`crash.ts`).
 * And whenever no operation runs or waits any more, the session settles (`settling.ts`).
 *
 * The operations live by kind: `connect.ts` (connect, start, pick, the system's restarts),
 * `disconnect.ts` (the user's, the service's forced one, the logout's), `host-checks.ts` (what the
 * session takes up from the host, relay changes, the proxy re-set), `settings-changes.ts` and
 * `region-reload.ts`. What the pages say of it, each text for as long as its cause stands, is
 * `messages.ts`.
 */
export type { StartOptions } from './core-start'
export { clearLineForPress, homeLineTexts, killSwitchMissing, killSwitchStuck, regionReload } from './messages'
export { notePressWithoutConfiguration } from './region-config'
export { clearHomeLine } from './settling'
export { coreCarries } from './steps'
export { coreSurvived, recoverCrashedCore, type CrashOutcome } from './crash'
export {
  connect,
  failOver,
  preStart,
  queueStartNode,
  rebuildConnectedCore,
  startNode,
  switchToNode,
  type PickResult,
} from './connect'
export { disconnect, disconnectForUpdate, forceDisconnect, takeUpHostState, tearDown } from './disconnect'
export { applyRelayChange, checkCoreOnOpen, restoreOnStart, restoreProxy, type RelayChange } from './host-checks'
export { applyLanShareChange, applyRoutingChange, changeLocalPort, setKillSwitch, type PortChange } from './settings-changes'
export { reloadForRegionChange, resetRegionReload } from './region-reload'
