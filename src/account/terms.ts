/** Local-storage key set once the user has accepted the terms on the consent page. */
export const TERMS_ACCEPTED_KEY = 'terms-accepted'
