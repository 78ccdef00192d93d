/**
 * What the sign-in and sign-up forms share: the page's one error line, the busy flag, the
 * provider buttons, and sending the form. Sending cancels a provider attempt still waiting; an
 * answer that signs the user in completes the sign-in, any other answer or failure becomes the
 * error line.
 */
import { ref } from 'vue'
import { useRouter } from 'vue-router'
import { answerText, apiErrorText } from '@/account/forms'
import { completeSignIn } from '@/account/sign-in'
import type { ApiEnvelope } from '@/api/api-client'
import type { LoginData } from '@/api/session'
import { useProviderSignIn } from './useProviderSignIn'

export function useAuthForm(initialError = '') {
  const router = useRouter()
  const busy = ref(false)
  const error = ref(initialError)
  const provider = useProviderSignIn(error)

  /**
   * Sends `request`; `failedKey` names the failure when the service gives no text of its own.
   * `takeFailure` may handle a thrown failure itself (and return true) before it becomes the error line.
   * One form at a time: a send while one is under way (a call from code, which no disabled button
   * stops) does nothing.
   */
  async function send(
    request: () => Promise<unknown>,
    failedKey: string,
    takeFailure: (failure: unknown) => boolean = () => false,
  ): Promise<void> {
    if (busy.value) return
    provider.cancel()
    busy.value = true
    error.value = ''
    try {
      const answer = (await request()) as ApiEnvelope<LoginData>
      if (answer.success && answer.data) await completeSignIn(answer.data, router)
      else error.value = answerText(answer, failedKey)
    } catch (failure) {
      if (!takeFailure(failure)) error.value = apiErrorText(failure, failedKey)
    } finally {
      busy.value = false
    }
  }

  return { busy, error, provider, send }
}
