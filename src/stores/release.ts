/**
 * The release policy as the host last reported it. `refresh` never fails: a failed check keeps
 * the previous policy. Concurrent callers share the one check in flight.
 */
import { defineStore } from 'pinia'
import { computed, shallowRef } from 'vue'
import { checkClientVersion, type VersionCheckResult } from '@/bridge/native-commands'

export const useReleaseStore = defineStore('release', () => {
  const policy = shallowRef<VersionCheckResult | null>(null)
  let inFlight: Promise<VersionCheckResult | null> | null = null
  let latest: Promise<VersionCheckResult | null> = Promise.resolve(null)

  const forceUpdate = computed(() => policy.value?.status === 'force_update')

  function refresh(): Promise<VersionCheckResult | null> {
    inFlight ??= (async () => {
      try {
        policy.value = await checkClientVersion()
      } catch {
        // The host keeps its own gate; the front end just keeps what it had.
      } finally {
        inFlight = null
      }
      return policy.value
    })()
    latest = inFlight
    return inFlight
  }

  /** The answer to the last check asked for, once it is there. */
  const lastCheck = (): Promise<VersionCheckResult | null> => latest

  return { policy, forceUpdate, refresh, lastCheck }
})
