/** The password of the LAN proxy, drawn when sharing is turned on without one. */

export const LAN_PASSWORD_ALPHABET = 'abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789'
export const LAN_PASSWORD_LENGTH = 16

/** A password for the LAN proxy: 16 symbols of an alphabet without look-alike letters and digits. */
export function generateLanPassword(): string {
  const values = crypto.getRandomValues(new Uint32Array(LAN_PASSWORD_LENGTH))
  return Array.from(values, (value) => LAN_PASSWORD_ALPHABET[value % LAN_PASSWORD_ALPHABET.length]).join('')
}
