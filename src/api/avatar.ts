/**
 * The avatar upload: a multipart form sent straight to the service, without the API client's
 * retry, refresh and fail-over (a picture is not worth sending twice), but under its usual time
 * limit, so that a stalled upload does not keep the spinner forever.
 */
import { getServerBaseUrl, isTimeLimitError, REQUEST_TIMEOUT_MS, withTimeLimit, type ApiEnvelope } from './http-client'
import { apiSession } from './session'

export const AVATAR_PATH = '/api/v1/user/avatar'

export type AvatarAnswer = ApiEnvelope<{ avatar_url?: string }> | null

/**
 * Sends the picture under the field `avatar`; the service's answer, or null when it is not JSON
 * or did not come within the limit (both read as a failed upload).
 */
export async function uploadAvatar(image: Blob, fileName: string): Promise<AvatarAnswer> {
  const form = new FormData()
  form.append('avatar', image, fileName)
  try {
    return await withTimeLimit(REQUEST_TIMEOUT_MS, async (signal) => {
      const response = await fetch(`${await getServerBaseUrl()}${AVATAR_PATH}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${apiSession().accessToken ?? ''}` },
        body: form,
        signal,
      })
      return parseAnswer(await response.text())
    })
  } catch (error) {
    if (isTimeLimitError(error)) return null
    throw error
  }
}

function parseAnswer(text: string): AvatarAnswer {
  try {
    return JSON.parse(text) as AvatarAnswer
  } catch {
    return null
  }
}
