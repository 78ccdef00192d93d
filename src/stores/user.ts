/**
 * The signed-in session: tokens, the device identity the service gave this installation, the
 * profile and membership, and `sessionEpoch`, which every asynchronous step compares to tell
 * whether the session it started under still exists. The session survives restarts in the
 * store plug-in's file `auth.bin`; writes to it run one after another and are skipped when the
 * session they belong to has ended.
 */
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { api, type ApiEnvelope } from '@/api/api-client'
import { userApi } from '@/api/endpoints'
import type { ApiSession, LoginData, UserProfile } from '@/api/session'
import { features } from '@/stores/features'
import { loadStore, type StoreHandle } from '@/bridge/plugins'
import { useConnectionStore } from './connection'

export const AUTH_FILE = 'auth.bin'

export const AUTH_KEYS = {
  accessToken: 'access_token',
  refreshToken: 'refresh_token',
  clientToken: 'client_token',
  deviceId: 'device_id',
  deviceDbId: 'device_db_id',
  xrayUuid: 'xray_uuid',
  userProfile: 'user_profile',
} as const

export interface Membership {
  membership?: { is_active?: boolean; end_date?: string | null } | null
  traffic_used?: number
  traffic_limit?: number
  [key: string]: unknown
}

type Write = (file: StoreHandle) => Promise<void>

export const useUserStore = defineStore('user', () => {
  const user = shallowRef<UserProfile | null>(null)
  const authReady = ref(false)
  const sessionEpoch = ref(0)
  const accessToken = ref<string | null>(null)
  const refreshToken = ref<string | null>(null)
  const clientToken = ref<string | null>(null)
  const deviceId = ref<string | null>(null)
  const deviceDbId = ref<number | string | null>(null)
  const xrayUuid = ref<string | null>(null)
  const membership = shallowRef<Membership | null>(null)

  const isLoggedIn = computed(() => Boolean(accessToken.value))
  const profile = computed<UserProfile | null>(() => {
    const record = user.value
    if (record && typeof record.user === 'object' && record.user !== null) return record.user as UserProfile
    return record
  })

  // ---- the file and its write queue ----

  let fileHandle: Promise<StoreHandle> | null = null
  let writeTail: Promise<void> = Promise.resolve()

  /** One load per run; a failed load is forgotten so the next use tries again. */
  function authFile(): Promise<StoreHandle> {
    fileHandle ??= loadStore(AUTH_FILE).catch((error: unknown) => {
      fileHandle = null
      throw error
    })
    return fileHandle
  }

  /**
   * Runs `write` after every earlier write, only if the session of `epoch` still holds then;
   * a write without an epoch belongs to no session and always runs.
   */
  function queueWrite(epoch: number | null, write: Write): Promise<void> {
    const run = writeTail.then(async () => {
      const file = await authFile()
      if (epoch !== null && sessionEpoch.value !== epoch) return
      await write(file)
    })
    writeTail = run.catch(() => undefined)
    return run
  }

  // ---- actions ----

  async function setAuth(data: LoginData): Promise<void> {
    const opensSession = data.user !== undefined || data.device !== undefined
    if (opensSession) sessionEpoch.value += 1
    if (data.user !== undefined) {
      user.value = data.user
      authReady.value = true
    }
    const tokens = data.tokens
    if (tokens) {
      accessToken.value = tokens.access_token ?? null
      refreshToken.value = tokens.refresh_token ?? null
      if (tokens.client_token || opensSession) clientToken.value = tokens.client_token || null
    }
    const device = data.device
    if (device) {
      deviceId.value = device.device_id ?? null
      deviceDbId.value = device.id ?? null
      xrayUuid.value = device.xray_uuid ?? null
    }
    if (data.trial_granted === false) sessionStorage.setItem('trial_denied', '1')
    localStorage.setItem('tx-auth', '1')

    try {
      await queueWrite(sessionEpoch.value, async (file) => {
        if (tokens) {
          await file.set(AUTH_KEYS.accessToken, tokens.access_token ?? null)
          await file.set(AUTH_KEYS.refreshToken, tokens.refresh_token ?? null)
          if (tokens.client_token) await file.set(AUTH_KEYS.clientToken, tokens.client_token)
          else if (opensSession) await file.delete(AUTH_KEYS.clientToken)
        }
        if (device) {
          await file.set(AUTH_KEYS.deviceId, device.device_id ?? null)
          await file.set(AUTH_KEYS.deviceDbId, device.id === undefined || device.id === null ? null : String(device.id))
          if (device.xray_uuid) await file.set(AUTH_KEYS.xrayUuid, device.xray_uuid)
        }
        if (data.user !== undefined) await file.set(AUTH_KEYS.userProfile, data.user)
        await file.save()
      })
    } catch (error) {
      console.error('[setAuth] 持久化存储失败:', error)
    }
  }

  function setUser(record: UserProfile | { user: UserProfile }): void {
    const value = (
      record && typeof record === 'object' && 'user' in record && record.user ? record.user : record
    ) as UserProfile
    user.value = value
    queueWrite(sessionEpoch.value, async (file) => {
      await file.set(AUTH_KEYS.userProfile, value)
      await file.save()
    }).catch((error: unknown) => console.error('[setUser] 持久化资料失败:', error))
  }

  function setMembership(data: Membership | null): void {
    membership.value = data
  }

  let loading: Promise<void> | null = null

  /** Reads `auth.bin` once per run; a sign-in or logout meanwhile wins over what was read. */
  function loadFromStorage(): Promise<void> {
    loading ??= (async () => {
      const epoch = sessionEpoch.value
      try {
        const file = await authFile()
        const keys = [
          AUTH_KEYS.accessToken,
          AUTH_KEYS.refreshToken,
          AUTH_KEYS.clientToken,
          AUTH_KEYS.deviceId,
          AUTH_KEYS.deviceDbId,
          AUTH_KEYS.xrayUuid,
          AUTH_KEYS.userProfile,
        ]
        const values = await Promise.all(keys.map((key) => file.get<unknown>(key)))
        if (sessionEpoch.value === epoch) {
          const [access, refresh, client, device, deviceDb, uuid, stored] = values.map((v) => v ?? null)
          accessToken.value = access as string | null
          refreshToken.value = refresh as string | null
          clientToken.value = client as string | null
          deviceId.value = device as string | null
          deviceDbId.value = deviceDb as string | null
          xrayUuid.value = uuid as string | null
          user.value = stored as UserProfile | null
        }
      } catch (error) {
        console.error('[loadFromStorage] 读取存储失败:', error)
      }
      if (sessionEpoch.value === epoch) {
        if (accessToken.value) localStorage.setItem('tx-auth', '1')
        else localStorage.removeItem('tx-auth')
      }
    })()
    return loading
  }

  let restoring: Promise<void> | null = null

  /** The stored session, read and freshened once per run; sets `authReady` when done. */
  function restoreSession(): Promise<void> {
    restoring ??= (async () => {
      try {
        const epoch = sessionEpoch.value
        await loadFromStorage()
        if (sessionEpoch.value === epoch) await api.ensureFreshSession()
      } finally {
        authReady.value = true
      }
    })()
    return restoring
  }

  async function getSavedDeviceId(): Promise<string | null> {
    try {
      const saved = await (await authFile()).get<unknown>(AUTH_KEYS.deviceId)
      return typeof saved === 'string' && saved !== '' ? saved : null
    } catch {
      return null
    }
  }

  async function clearDeviceInfo(): Promise<void> {
    deviceId.value = null
    deviceDbId.value = null
    xrayUuid.value = null
    // Through the queue, so a write queued earlier cannot put the keys back afterwards. The
    // device keys outlive sessions, so a logout meanwhile does not cancel their removal.
    await queueWrite(null, async (file) => {
      await file.delete(AUTH_KEYS.deviceId)
      await file.delete(AUTH_KEYS.deviceDbId)
      await file.delete(AUTH_KEYS.xrayUuid)
      await file.save()
    })
  }

  let loggingOut: Promise<void> | null = null

  /** Ends the session locally and tears the tunnel down; concurrent calls share one run. */
  function logout(): Promise<void> {
    loggingOut ??= runLogout().finally(() => {
      loggingOut = null
    })
    return loggingOut
  }

  async function runLogout(): Promise<void> {
    sessionEpoch.value += 1
    const epoch = sessionEpoch.value
    user.value = null
    accessToken.value = null
    refreshToken.value = null
    clientToken.value = null
    membership.value = null
    localStorage.removeItem('tx-auth')
    sessionStorage.removeItem('trial_denied')

    const erased = queueWrite(epoch, async (file) => {
      await file.delete(AUTH_KEYS.accessToken)
      await file.delete(AUTH_KEYS.refreshToken)
      await file.delete(AUTH_KEYS.clientToken)
      await file.delete(AUTH_KEYS.userProfile)
      await file.save()
    }).catch((error: unknown) => console.error('[logout] 清除存储失败:', error))

    try {
      useConnectionStore().clearState()
    } catch (error) {
      console.error('[logout] 清理连接状态失败:', error)
    }

    try {
      const tunnel = await features().tunnel?.()
      await tunnel?.tearDown()
    } catch (error) {
      console.error('[logout] 断开 VPN 失败:', error)
    }

    try {
      const loadServers = features().servers
      if (loadServers) {
        const servers = await loadServers()
        if (sessionEpoch.value === epoch) servers.clearState()
      }
    } catch (error) {
      console.error('[logout] 清理状态失败:', error)
    }

    await erased
  }

  return {
    user,
    profile,
    authReady,
    sessionEpoch,
    accessToken,
    refreshToken,
    clientToken,
    deviceId,
    deviceDbId,
    xrayUuid,
    membership,
    isLoggedIn,
    setAuth,
    setUser,
    setMembership,
    logout,
    loadFromStorage,
    restoreSession,
    getSavedDeviceId,
    clearDeviceInfo,
  }
})

/**
 * Fetches the profile and the membership together and keeps what came. False when the session
 * changed meanwhile, keeping nothing; otherwise the first failure is thrown once the rest is kept.
 */
export async function refreshProfileAndMembership(): Promise<boolean> {
  const user = useUserStore()
  const epoch = user.sessionEpoch
  const [profile, membership] = await Promise.allSettled([
    userApi.getProfile() as Promise<ApiEnvelope<UserProfile>>,
    userApi.getMembershipStatus() as Promise<ApiEnvelope<Membership>>,
  ])
  if (user.sessionEpoch !== epoch) return false
  if (profile.status === 'fulfilled' && profile.value?.data) user.setUser(profile.value.data)
  if (membership.status === 'fulfilled' && membership.value?.data) user.setMembership(membership.value.data)
  for (const result of [profile, membership]) if (result.status === 'rejected') throw result.reason
  return true
}

/**
 * The session as the API client reads it: the store of the active Pinia, whichever that is when a
 * request goes out, so the client knows nothing of Pinia. `main.ts` hands it to the client.
 */
export const userStoreSession: ApiSession = {
  get epoch() {
    return useUserStore().sessionEpoch
  },
  get accessToken() {
    return useUserStore().accessToken
  },
  get refreshToken() {
    return useUserStore().refreshToken
  },
  restore: () => useUserStore().restoreSession(),
  setAuth: (data) => useUserStore().setAuth(data),
  logout: () => useUserStore().logout(),
  savedDeviceId: () => useUserStore().getSavedDeviceId(),
}
