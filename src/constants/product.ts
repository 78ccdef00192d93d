/** Product facts shared by pages. The website's origin is a deployment value (build-time env). */
export const PRODUCT_NAME = 'Quorvane'

export const PRODUCT_WEBSITE: string = (import.meta.env.VITE_PRODUCT_WEBSITE as string | undefined) ?? 'https://quorvane.com'

export const PRODUCT_LOGO = '/logo.png'

/**
 * Web domains of the product and of its maker. A service origin on one of them is the service's
 * own deployment, whose browser pages live on the product website.
 */
export const PRODUCT_WEB_DOMAINS: readonly string[] = ['quorvane.com', 'tervanox.com']
