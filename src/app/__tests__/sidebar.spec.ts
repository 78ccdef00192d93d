import { describe, expect, it } from 'vitest'
import type { ConnectionStatus, XrayStatus } from '@/stores/connection'
import { statusDot } from '../sidebar'

describe('statusDot', () => {
  it.each<[ConnectionStatus, XrayStatus, string, boolean, string]>([
    ['connected', 'running', 'connected', false, 'app.status.connected'],
    ['connected', 'starting', 'connected', true, 'app.status.connected'],
    ['disconnected', 'running', 'ready', false, 'app.status.proxyReady'],
    ['connecting', 'running', 'ready', true, 'app.status.proxyReady'],
    ['connecting', 'stopped', 'busy', true, 'home.disconnected'],
    ['disconnected', 'starting', 'busy', true, 'home.disconnected'],
    ['disconnecting', 'stopped', 'idle', false, 'home.disconnected'],
    ['error', 'error', 'idle', false, 'home.disconnected'],
  ])('%s with a %s core: %s, pulsing %s', (status, xray, tone, pulse, labelKey) => {
    expect(statusDot(status, xray)).toEqual({ tone, pulse, labelKey })
  })
})
