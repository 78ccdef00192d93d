/**
 * The avatar picture as the service keeps it: the centred square of the chosen image, scaled to
 * 300 x 300 and encoded again in the file's own type.
 */
export const AVATAR_TYPES: readonly string[] = ['image/jpeg', 'image/png', 'image/webp']
export const AVATAR_ACCEPT = AVATAR_TYPES.join(',')
export const AVATAR_MAX_BYTES = 2 * 1024 * 1024
export const AVATAR_SIDE = 300
export const AVATAR_QUALITY = 0.8

/** Why a chosen file cannot be an avatar, before it is read: its type or its size; null when fine. */
export function avatarFileProblem(file: Pick<Blob, 'type' | 'size'>): 'format' | 'size' | null {
  if (!AVATAR_TYPES.includes(file.type)) return 'format'
  if (file.size > AVATAR_MAX_BYTES) return 'size'
  return null
}

/** The centred square of a `width` x `height` picture: its corner and side. */
export function centredSquare(width: number, height: number): { x: number; y: number; side: number } {
  const side = Math.min(width, height)
  return { x: Math.floor((width - side) / 2), y: Math.floor((height - side) / 2), side }
}

/** Decodes `file` and gives its centred square at 300 x 300; "image decode failed" for a file that is no picture. */
export async function cropAvatar(file: Blob): Promise<Blob> {
  let bitmap: ImageBitmap
  try {
    bitmap = await createImageBitmap(file)
  } catch {
    throw new Error('image decode failed')
  }
  try {
    const { x, y, side } = centredSquare(bitmap.width, bitmap.height)
    if (side === 0) throw new Error('image decode failed')
    const canvas = document.createElement('canvas')
    canvas.width = AVATAR_SIDE
    canvas.height = AVATAR_SIDE
    const context = canvas.getContext('2d')
    if (!context) throw new Error('image encode failed')
    context.drawImage(bitmap, x, y, side, side, 0, 0, AVATAR_SIDE, AVATAR_SIDE)
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, file.type, AVATAR_QUALITY))
    if (!blob) throw new Error('image encode failed')
    return blob
  } finally {
    bitmap.close()
  }
}
