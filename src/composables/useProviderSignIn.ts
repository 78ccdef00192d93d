/**
 * The provider buttons of the sign-in and sign-up pages: one attempt at a time, a second click
 * on the waiting provider cancels it, and leaving the page cancels an attempt that is not yet
 * being verified.
 */
import { onUnmounted, reactive, ref, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { useRouter } from 'vue-router'
import { apiErrorText } from '@/account/forms'
import { startProviderLogin, type Provider, type ProviderLoginHandle } from '@/account/oauth'
import { completeSignIn } from '@/account/sign-in'

export const PROVIDERS: readonly Provider[] = ['google', 'apple']

const TEXTS: Record<Provider, { failed: string; openFailed: string; timeout: string }> = {
  google: { failed: 'errors.googleLoginFailed', openFailed: 'errors.openGoogleLoginFailed', timeout: 'login.googleTimeout' },
  apple: { failed: 'errors.appleLoginFailed', openFailed: 'errors.openAppleLoginFailed', timeout: 'login.appleTimeout' },
}

/** `error` is the page's one error line. */
export function useProviderSignIn(error: Ref<string>) {
  const { t } = useI18n()
  const router = useRouter()
  const waiting = reactive<Record<Provider, boolean>>({ google: false, apple: false })
  const verifying = ref(false)
  let handle: ProviderLoginHandle | null = null

  function reset(): void {
    handle = null
    verifying.value = false
    waiting.google = false
    waiting.apple = false
  }

  /** Cancels a waiting attempt; one being verified runs on. */
  function cancel(): void {
    if (!handle || handle.verifying) return
    handle.cancel()
    handle = null
    waiting.google = false
    waiting.apple = false
  }

  function fail(text: string): void {
    reset()
    error.value = text
  }

  function click(provider: Provider): void {
    if (waiting[provider]) {
      cancel()
      return
    }
    if (handle || waiting.google || waiting.apple || verifying.value) return
    waiting[provider] = true
    error.value = ''
    const texts = TEXTS[provider]
    handle = startProviderLogin({
      provider,
      onVerifying: () => {
        verifying.value = true
      },
      async onSuccess(data) {
        handle = null
        try {
          await completeSignIn(data, router)
          reset()
        } catch (failure) {
          // The session is stored; the page only has to become usable again.
          fail(apiErrorText(failure, texts.failed))
        }
      },
      onError(failure) {
        const code = (failure as { code?: unknown } | undefined)?.code
        fail(
          code === 'DEVICE_LIMIT_EXCEEDED'
            ? `${t('login.deviceLimit.title')}: ${t('login.deviceLimit.subtitle')}`
            : t(texts.failed),
        )
      },
      onTimeout: () => fail(t(texts.timeout)),
      onOpenError: (failure) => fail(apiErrorText(failure, texts.openFailed)),
    })
  }

  onUnmounted(cancel)

  return { waiting, verifying, click, cancel }
}

export type ProviderSignIn = ReturnType<typeof useProviderSignIn>
