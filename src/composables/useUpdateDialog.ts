/**
 * The update dialog's state and actions: shown for a forced update on every policy that says
 * so, for an optional one until the user picks Later (for this run); installs in the app with
 * progress from "updater://progress", falling back to the download page in the browser.
 */
import { computed, onScopeDispose, ref, shallowRef, watch } from 'vue'
import { checkAppUpdate, installAppUpdate, quitApp, type VersionCheckResult } from '@/bridge/native-commands'
import { listen, openUrl, restartApp, type Unlisten } from '@/bridge/plugins'
import { disconnectForUpdate, takeUpHostState } from '@/connection/session'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { messageOf } from '@/utils/message'

export const UPDATER_PROGRESS_EVENT = 'updater://progress'

interface ProgressPayload {
  downloaded?: number
  total?: number | null
}

/** round(downloaded / total × 100), or 0 while the total is unknown. */
export function progressPercent(payload: ProgressPayload | null | undefined): number {
  const total = payload?.total
  if (!total) return 0
  return Math.round(((payload?.downloaded ?? 0) / total) * 100)
}

export function useUpdateDialog() {
  const release = useReleaseStore()
  const debug = useDebugStore()

  const policy = shallowRef<VersionCheckResult | null>(null)
  const visible = ref(false)
  const laterChosen = ref(false)
  const installing = ref(false)
  const progress = ref(0)
  const error = ref('')
  let stopProgress: Unlisten | null = null

  const forced = computed(() => policy.value?.status === 'force_update')

  watch(
    () => release.policy,
    (next) => {
      if (!next) return
      policy.value = next
      visible.value =
        next.status === 'force_update' || (next.status === 'update_available' && !laterChosen.value)
    },
    { immediate: true },
  )

  function later(): void {
    visible.value = false
    laterChosen.value = true
  }

  /** A click beside the dialog: Later, except that a forced update cannot be dismissed. */
  function dismiss(): void {
    if (!forced.value) later()
  }

  async function openDownloadPage(): Promise<void> {
    const url = policy.value?.update_url
    if (url) await openUrl(url).catch(() => undefined)
  }

  async function unlistenProgress(): Promise<void> {
    const stop = stopProgress
    stopProgress = null
    await stop?.().catch(() => undefined)
  }

  async function install(): Promise<void> {
    installing.value = true
    error.value = ''
    progress.value = 0
    try {
      const update = await checkAppUpdate()
      if (update === null) {
        installing.value = false
        await openDownloadPage()
        return
      }
      stopProgress = await listen<ProgressPayload>(UPDATER_PROGRESS_EVENT, (payload) => {
        progress.value = progressPercent(payload)
      })
      await installAppUpdate()
      progress.value = 100
      await restartApp()
    } catch (failure) {
      installing.value = false
      error.value = messageOf(failure)
      debug.error('应用内更新失败，改用浏览器下载兜底', error.value)
      // The install ran the exit clean-up before it failed: the tunnel may be down.
      await takeUpHostState()
      await openDownloadPage()
    } finally {
      await unlistenProgress()
    }
  }

  /** Forced update while connected: system proxy off, kill switch lifted; the core keeps running. */
  async function disconnect(): Promise<void> {
    // A retry starts clean: an earlier attempt's error must not outlive a success.
    error.value = ''
    error.value = await disconnectForUpdate()
  }

  function quit(): Promise<void> {
    return quitApp()
  }

  onScopeDispose(() => {
    void unlistenProgress()
  })

  return { policy, visible, forced, installing, progress, error, later, dismiss, install, disconnect, quit }
}
