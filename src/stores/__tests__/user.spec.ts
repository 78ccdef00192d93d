import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { registerFeatures, resetFeatures, type ServersFeature } from '@/stores/features'
import { setTransport } from '@/bridge/transport'
import { wireApiSession } from '@/test-support/api-session'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { registerTunnelFeature } from '@/test-support/tunnel-feature'
import { useConnectionStore } from '../connection'
import type { LoginData } from '@/api/session'
import { useUserStore } from '../user'

let host: FakeHost
let files: FakeStoreFiles

const loginData: LoginData = {
  user: { id: 1, email: 'a@example.com' },
  tokens: { access_token: 'acc-1', refresh_token: 'ref-1', client_token: 'cli-1' },
  device: { device_id: 'dev-1', id: 42, xray_uuid: 'uuid-1' },
  trial_granted: false,
}

function gate() {
  let open!: () => void
  const opened = new Promise<void>((resolve) => (open = resolve))
  return { opened, open }
}

beforeEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  setActivePinia(createPinia())
  host = new FakeHost()
  files = new FakeStoreFiles().install(host)
  for (const cmd of ['clear_proxy', 'stop_xray', 'disable_kill_switch']) host.answer(cmd, null)
  setTransport(host)
  wireApiSession()
  registerTunnelFeature()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  setTransport(null)
  resetFeatures()
})

describe('setAuth', () => {
  it('stores login data in memory and in auth.bin and opens a new session', async () => {
    const user = useUserStore()
    await user.setAuth(loginData)

    expect({
      epoch: user.sessionEpoch,
      authReady: user.authReady,
      loggedIn: user.isLoggedIn,
      tokens: [user.accessToken, user.refreshToken, user.clientToken],
      device: [user.deviceId, user.deviceDbId, user.xrayUuid],
      profile: user.profile,
    }).toEqual({
      epoch: 1,
      authReady: true,
      loggedIn: true,
      tokens: ['acc-1', 'ref-1', 'cli-1'],
      device: ['dev-1', 42, 'uuid-1'],
      profile: { id: 1, email: 'a@example.com' },
    })
    expect(files.saved.get('auth.bin')).toEqual({
      access_token: 'acc-1',
      refresh_token: 'ref-1',
      client_token: 'cli-1',
      device_id: 'dev-1',
      device_db_id: '42',
      xray_uuid: 'uuid-1',
      user_profile: { id: 1, email: 'a@example.com' },
    })
    expect(localStorage.getItem('tx-auth')).toBe('1')
    expect(sessionStorage.getItem('trial_denied')).toBe('1')
  })

  it.each([
    ['a token-only refresh answer keeps the epoch and the stored client token', { tokens: { access_token: 'acc-2', refresh_token: 'ref-2' } }, 1, 'cli-1', 'cli-1'],
    ['login data without a client token deletes it', { user: { id: 1 }, tokens: { access_token: 'acc-2', refresh_token: 'ref-2' } }, 2, null, undefined],
  ])('%s', async (_label, data, epoch, memoryClient, storedClient) => {
    const user = useUserStore()
    await user.setAuth(loginData)
    await user.setAuth(data)
    expect(user.sessionEpoch).toBe(epoch)
    expect(user.clientToken).toBe(memoryClient)
    expect(files.saved.get('auth.bin')?.client_token).toBe(storedClient)
    expect(files.saved.get('auth.bin')?.access_token).toBe('acc-2')
  })

  it('keeps the in-memory session when the file cannot be written', async () => {
    host.reject('plugin:store|save', 'disk full')
    const user = useUserStore()
    await user.setAuth(loginData)
    expect(user.accessToken).toBe('acc-1')
    expect(console.error).toHaveBeenCalledWith('[setAuth] 持久化存储失败:', 'disk full')
  })
})

describe('loading and restoring', () => {
  it('reads auth.bin once and sets authReady even when the read fails', async () => {
    files.failLoad = 1
    const user = useUserStore()
    await Promise.all([user.restoreSession(), user.restoreSession()])
    expect(user.authReady).toBe(true)
    expect(user.isLoggedIn).toBe(false)
    expect(console.error).toHaveBeenCalledWith('[loadFromStorage] 读取存储失败:', 'failed to read auth.bin')
    expect(host.commands('plugin:store|load')).toHaveLength(1)

    // The failed handle is forgotten: the next use loads the file again.
    expect(await user.getSavedDeviceId()).toBeNull()
    expect(host.commands('plugin:store|load')).toHaveLength(2)
  })

  it('restores a stored session and marks it in local storage', async () => {
    files.saved.set('auth.bin', { access_token: 'a', refresh_token: 'r', device_db_id: '42', user_profile: { user: { id: 3 } } })
    const user = useUserStore()
    await user.restoreSession()
    expect(user.isLoggedIn).toBe(true)
    expect(user.deviceDbId).toBe('42')
    expect(user.profile).toEqual({ id: 3 })
    expect(localStorage.getItem('tx-auth')).toBe('1')
  })

  it('does not let the start-up read overwrite a sign-in that finished meanwhile', async () => {
    files.saved.set('auth.bin', { access_token: 'old', refresh_token: 'old-r' })
    const slowGet = gate()
    const user = useUserStore()
    // Hold the read of the stored keys until the sign-in has happened.
    host.on('plugin:store|get', async ({ key }) => {
      await slowGet.opened
      return key === 'access_token' ? ['old', true] : [null, false]
    })
    const restoring = user.restoreSession()
    await vi.waitFor(() => expect(host.commands('plugin:store|get').length).toBeGreaterThan(0))
    await user.setAuth({ ...loginData })
    slowGet.open()
    await restoring

    expect(user.accessToken).toBe('acc-1')
    expect(user.authReady).toBe(true)
  })
})

describe('logout', () => {
  it('ends the session, tears the tunnel down in order and keeps the device keys', async () => {
    const cleared: string[] = []
    registerFeatures({
      servers: async () => ({ clearState: () => cleared.push('servers') }) as unknown as ServersFeature,
    })
    const user = useUserStore()
    const connection = useConnectionStore()
    await user.setAuth(loginData)
    connection.setXrayRunning(17)
    connection.setConnected()
    user.setMembership({ traffic_used: 1 })

    await user.logout()

    expect(host.commands('clear_proxy', 'stop_xray', 'disable_kill_switch')).toEqual([
      'clear_proxy',
      'stop_xray',
      'disable_kill_switch',
    ])
    expect(cleared).toEqual(['servers'])
    expect(connection.status).toBe('disconnected')
    expect(localStorage.getItem('activeNodeId')).toBeNull()
    expect(localStorage.getItem('tx-auth')).toBeNull()
    expect(sessionStorage.getItem('trial_denied')).toBeNull()
    expect([user.accessToken, user.refreshToken, user.clientToken, user.user, user.membership]).toEqual([
      null,
      null,
      null,
      null,
      null,
    ])
    expect(user.deviceId).toBe('dev-1')
    expect(user.sessionEpoch).toBe(2)
    expect(files.saved.get('auth.bin')).toEqual({ device_id: 'dev-1', device_db_id: '42', xray_uuid: 'uuid-1' })
  })

  it('runs once for two calls at once', async () => {
    const user = useUserStore()
    await user.setAuth(loginData)
    await Promise.all([user.logout(), user.logout()])
    expect(host.commands('clear_proxy')).toHaveLength(1)
    expect(user.sessionEpoch).toBe(2)
  })

  it('goes on with the next step when one fails', async () => {
    host.reject('plugin:store|delete', 'locked')
    registerFeatures({
      servers: async () => {
        throw new Error('chunk failed')
      },
    })
    const user = useUserStore()
    await user.setAuth(loginData)
    await user.logout()
    expect(host.commands('disable_kill_switch')).toHaveLength(1)
    expect(console.error).toHaveBeenCalledWith('[logout] 清除存储失败:', 'locked')
    expect(console.error).toHaveBeenCalledWith('[logout] 清理状态失败:', expect.any(Error))
  })

  it('skips a queued profile write of the session that ended', async () => {
    const user = useUserStore()
    await user.setAuth({ tokens: { access_token: 'a', refresh_token: 'r' } })
    const slowSet = gate()
    host.on('plugin:store|set', async () => {
      await slowSet.opened
      return null
    })
    // Blocks the write queue, then queues a profile write and a logout behind it.
    const first = user.setAuth({ tokens: { access_token: 'b', refresh_token: 'r' } })
    user.setUser({ user: { id: 9 } })
    const out = user.logout()
    slowSet.open()
    await Promise.all([first, out])

    expect(host.argsOf('plugin:store|set').map((args) => args.key)).not.toContain('user_profile')
  })
})

describe('clearDeviceInfo', () => {
  it.each([
    { name: 'alone', logoutAfter: false },
    { name: 'followed by a logout', logoutAfter: true },
  ])('clears the device keys behind a queued write, which cannot bring them back ($name)', async ({ logoutAfter }) => {
    const user = useUserStore()
    await user.setAuth({ tokens: { access_token: 'a', refresh_token: 'r' } })
    const slowSet = gate()
    host.hold('plugin:store|set', slowSet.opened)
    // A sign-in's write holds the queue with the device keys still to come.
    const signIn = user.setAuth({ device: { device_id: 'dev-2', id: 7, xray_uuid: 'uuid-2' } })
    const cleared = user.clearDeviceInfo()
    const out = logoutAfter ? user.logout() : Promise.resolve()
    slowSet.open()
    await Promise.all([signIn, cleared, out])

    expect([user.deviceId, user.deviceDbId, user.xrayUuid]).toEqual([null, null, null])
    const saved = files.saved.get('auth.bin')!
    expect(['device_id', 'device_db_id', 'xray_uuid'].filter((key) => key in saved)).toEqual([])
    expect('access_token' in saved).toBe(!logoutAfter)
  })
})
