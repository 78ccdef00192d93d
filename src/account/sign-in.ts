/** What every way of signing in does with the login data it got. */
import type { Router } from 'vue-router'
import { t } from '@/i18n'
import type { LoginData } from '@/api/session'
import { useUserStore } from '@/stores/user'

/**
 * Stores the session, refreshes the account (profile, membership, nodes, announcements) and
 * opens the home page. A failed refresh rejects with the session already stored.
 */
export async function completeSignIn(data: LoginData, router: Router): Promise<void> {
  await useUserStore().setAuth(data)
  // The node catalogue is loaded on the first sign-in, not with the sign-in page.
  const { refreshAccountData } = await import('@/stores/client-config')
  await refreshAccountData(t('errors.unknown'))
  await router.push('/')
}
