/**
 * The session owner: every operation that changes the core, the system proxy or the kill switch
 * runs here, and nowhere else. Pages, the tray, the node selector, supervision, settings, the
 * update dialog and the user store ask for an operation; they never call the host's tunnel
 * commands themselves.
 *
 * One way to supersede: what the user asks for runs as a superseding session operation, what the
 * system does on its own (a crash restart, a fail-over, a relay change, a proxy re-set, the
 * pre-start) waits behind the running one and yields to any user action. One way to record a
 * fact: every host step records what it did (`steps.ts`), and after a step that failed the host
 * is asked what stands, before its operation looks whether it is still current. What the user
 * kept on stays on: a restart that took the connection down owes it, and the operation that
 * overtakes it pays the debt (`operations.ts`). And whenever no operation runs or waits any
 * more, the session settles (`operations.ts`): no transition is left shown, Connected means a
 * core runs with the system proxy pointing at its port, Disconnected means the proxy is off, and
 * the kill switch is up only while connected with its setting on.
 *
 * The operations live by kind: `connect.ts` (connect, start, pick, the system's restarts),
 * `disconnect.ts`, `host-checks.ts` (what the session takes up from the host, relay changes,
 * the proxy re-set), `settings-changes.ts` and `region-reload.ts`.
 */
export type { StartOptions } from './core-start'
export { killSwitchMissing, killSwitchStuck, recoverCrashedCore, type CrashOutcome } from './operations'
export {
  applyRoutingChange,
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
export { applyLanShareChange, changeLocalPort, setKillSwitch, type PortChange } from './settings-changes'
export { regionReload, reloadForRegionChange, resetRegionReload } from './region-reload'
