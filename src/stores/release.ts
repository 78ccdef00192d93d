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
    return inFlight
  }

  return { policy, forceUpdate, refresh }
})
