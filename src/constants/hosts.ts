/**
 * Host names the configuration assembly relies on. They must follow the real services: the
 * video platform behind Stream Boost, the messaging service whose file CDN is kept out of
 * sniffing, and the service's pseudo-domain in Stream Boost credential e-mails.
 */

/** The video platform's hosts, in the order the video rule lists them. */
export const VIDEO_HOSTS = {
  clientApi: 'youtubei.googleapis.com',
  main: 'youtube.com',
  videoCdn: 'googlevideo.com',
  shortLink: 'youtu.be',
  imageCdn: 'ytimg.com',
  userContentCdn: 'ggpht.com',
} as const

export const DEFAULT_VIDEO_DOMAINS: readonly string[] = [
  VIDEO_HOSTS.clientApi,
  VIDEO_HOSTS.main,
  VIDEO_HOSTS.videoCdn,
  VIDEO_HOSTS.shortLink,
  VIDEO_HOSTS.imageCdn,
  VIDEO_HOSTS.userContentCdn,
].map((host) => `domain:${host}`)

/** The entry of the video-content CDN, which Stream Boost sends direct outside relay mode. */
export const VIDEO_CDN_DOMAIN = `domain:${VIDEO_HOSTS.videoCdn}`

/** The messaging service's file CDN; sniffing its connections breaks its transfers. */
export const MESSAGING_CDN_HOSTS: readonly string[] = ['cdn-telegram.org', 'telesco.pe']

/** Case-insensitive, anchored pattern for one host, with every dot literal. */
export function exactHostPattern(host: string): string {
  return `regexp:(?i)^${host.replace(/\./g, '[.]')}$`
}

export const MESSAGING_CDN_EXCLUSIONS: readonly string[] = MESSAGING_CDN_HOSTS.map(exactHostPattern)

/** The pseudo-domain of Stream Boost credential e-mails (`<n>_<n>_<hex8>@normal.<domain>`). */
export const CREDENTIAL_PSEUDO_DOMAIN = 'quorvane.local'
