/**
 * A page of the product website opened in the browser already signed in: the service makes a
 * one-time sign-in link to the page, and the browser opens it.
 */
import { clientApi } from '@/api/endpoints'
import { openUrl } from '@/bridge/plugins'
import { t } from '@/i18n'

export interface SignedInOpening {
  /** Runs once the link is here, just before the browser is asked to open it. */
  beforeOpen?: () => void
}

/**
 * Asks for the sign-in link to `path` and opens it. Rejects when the service refuses, when its
 * answer carries no link (with the service's message, or ours when it gives none), and when the
 * browser cannot be opened.
 */
export async function openSignedIn(path: string, { beforeOpen }: SignedInOpening = {}): Promise<void> {
  const answer = await clientApi.createWebLoginToken(path)
  const url = answer?.success !== false ? answer?.data?.url : undefined
  if (typeof url !== 'string' || url === '') {
    const message = answer?.error?.message || answer?.message
    throw new Error(typeof message === 'string' && message ? message : t('errors.generateLoginLinkFailed'))
  }
  beforeOpen?.()
  await openUrl(url)
}
