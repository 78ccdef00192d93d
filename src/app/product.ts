/** Product facts shared by pages. The website's origin is a deployment value (build-time env). */
export const PRODUCT_NAME = 'Quorvane'

export const PRODUCT_WEBSITE: string = (import.meta.env.VITE_PRODUCT_WEBSITE as string | undefined) ?? 'https://quorvane.com'

export const PRODUCT_LOGO = '/logo.png'
