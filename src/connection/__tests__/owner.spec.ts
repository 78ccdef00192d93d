/**
 * The one rule of the session: nothing but the session owner's steps changes the core, the system
 * proxy or the kill switch. A page that called such a command itself would change the machine
 * behind the owner's back, and the facts it settles from would no longer be true.
 */
import { describe, expect, it } from 'vitest'

const CHANGING = [
  'startXray',
  'stopXray',
  'restartXrayProcess',
  'startVpn',
  'stopVpn',
  'setProxy',
  'clearProxy',
  'enableKillSwitch',
  'disableKillSwitch',
  'removeAndAddOutbounds',
]

const sources = import.meta.glob<string>(['/src/**/*.ts', '/src/**/*.vue', '!/src/**/__tests__/**', '!/src/test-support/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
})

/** The names a source imports from the command bridge. */
function bridgeImports(source: string): string[] {
  const names: string[] = []
  for (const [, list] of source.matchAll(/import\s*\{([^}]*)\}\s*from\s*'@\/bridge\/native-commands'/g)) {
    names.push(...list!.split(',').map((name) => name.replace(/^\s*type\s+/, '').split(/\s+as\s+/)[0]!.trim()))
  }
  return names
}

describe('the session owner', () => {
  it('is the only one to call the commands that change the tunnel', () => {
    const callers = Object.entries(sources)
      .filter(([, source]) => bridgeImports(source).some((name) => CHANGING.includes(name)))
      .map(([file]) => file)
    expect(callers).toEqual(['/src/connection/steps.ts'])
  })
})
