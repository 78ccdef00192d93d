// The API client signed in through the session store, the way `main.ts` wires it.
import { setApiSession } from '@/api/session'
import { userStoreSession } from '@/stores/user'

export function wireApiSession(): void {
  setApiSession(userStoreSession)
}
