/**
 * The avatar upload: a multipart form sent straight to the service, without the API client's
 * retry, refresh and fail-over (a picture is not worth sending twice).
 */
import { getServerBaseUrl, type ApiEnvelope } from '@/api/api-client'
import { useUserStore } from '@/stores/user'

export const AVATAR_PATH = '/api/v1/user/avatar'

export type AvatarAnswer = ApiEnvelope<{ avatar_url?: string }> | null

/** Sends the picture under the field `avatar`; the service's answer, or null when it is not JSON. */
export async function uploadAvatar(image: Blob, fileName: string): Promise<AvatarAnswer> {
  const form = new FormData()
  form.append('avatar', image, fileName)
  const response = await fetch(`${await getServerBaseUrl()}${AVATAR_PATH}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${useUserStore().accessToken ?? ''}` },
    body: form,
  })
  try {
    return JSON.parse(await response.text()) as AvatarAnswer
  } catch {
    return null
  }
}
