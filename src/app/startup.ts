/**
 * The shell's start-up sequence, run once per page load: settings and stored choices, the
 * session, a core that survived a reload, the endpoint list and release policy, the region, and
 * for a signed-in user the account, nodes and announcements.
 */
import { api } from '@/api/api-client'
import { refreshRemoteEndpoints } from '@/bridge/native-commands'
import { currentLocale, t } from '@/i18n'
import { useConnectionStore } from '@/stores/connection'
import { useDebugStore } from '@/stores/debug'
import { useReleaseStore } from '@/stores/release'
import { useSettingsStore } from '@/stores/settings'
import { refreshProfileAndMembership, useUserStore } from '@/stores/user'
import { messageOf } from '@/utils/message'
import { features, type Features, type ServersFeature } from '@/stores/features'

/** Fills an empty node list from the client configuration. */
async function loadNodes(servers: ServersFeature): Promise<void> {
  const debug = useDebugStore()
  debug.info('正在加载节点列表...')
  servers.setLoading(true)
  try {
    const loaded = await servers.fetchClientConfig(t('errors.unknown'))
    if (loaded) {
      debug.info(`已加载 ${loaded.nodeCount} 个节点`, {
        isRelayMode: servers.isRelayMode(),
        relayCount: loaded.relayCount,
      })
    }
  } catch (error) {
    debug.error('加载节点列表失败', messageOf(error))
    console.error('加载节点列表失败', error)
  } finally {
    servers.setLoading(false)
  }
}

let localStateLoaded: Promise<unknown> | null = null

/**
 * Settles once the start-up has read the settings, the stored node choices and the session
 * (at once when no start-up runs), so a page that acts on them does not read the defaults.
 */
export function whenLocalStateLoaded(): Promise<void> {
  return (localStateLoaded ?? Promise.resolve()).then(() => undefined)
}

async function loadLocalState(features: Features): Promise<ServersFeature | undefined> {
  let servers: ServersFeature | undefined
  try {
    await useSettingsStore().loadSettings()
    servers = await features.servers?.()
    servers?.loadFromStorage()
  } catch (error) {
    console.error('加载本地设置失败:', error)
  }
  await useUserStore().restoreSession()
  return servers
}

export async function runStartupSequence(): Promise<void> {
  const debug = useDebugStore()
  const user = useUserStore()
  const connection = useConnectionStore()
  const release = useReleaseStore()
  const settings = useSettingsStore()
  const { announcements } = features()

  const loading = loadLocalState(features())
  localStateLoaded = loading.catch(() => undefined)
  const servers = await loading

  try {
    const tunnel = await features().tunnel?.()
    if (await tunnel?.restoreOnStart()) {
      debug.info('已恢复连接状态', { nodeId: connection.connectedNodeId })
    }
  } catch (error) {
    debug.error('检查 VPN 状态失败', messageOf(error))
  }

  try {
    await refreshRemoteEndpoints()
    // The next request asks the host for the freshly ranked base.
    api.clearCachedBaseUrl()
    await release.refresh()
  } catch (error) {
    debug.error('版本检查失败', messageOf(error))
  }

  if (!settings.settings.countryCode) {
    try {
      debug.info('正在检测用户所在地区...')
      const code = await settings.initCountrySettings()
      if (code) debug.info(`检测到用户所在地区: ${code}`)
    } catch (error) {
      console.error('地区检测失败:', error)
    }
  }

  if (!user.accessToken) return
  try {
    if (!(await refreshProfileAndMembership())) return
    if (servers && servers.nodeCount() === 0) await loadNodes(servers)
    await announcements?.fetchAnnouncements(settings.settings.language || currentLocale())
    void servers?.testAllNodeLatencies().catch((error: unknown) => console.error('节点测速失败:', error))
  } catch (error) {
    console.error('初始化用户信息失败:', error)
  }
}
