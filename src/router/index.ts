/**
 * The router and its start-up guard: a first-time user goes to the consent page, the stored
 * session is restored before the first page shows, signed-out users stay on the sign-in and
 * sign-up pages and signed-in users skip them.
 */
import { createRouter, createWebHashHistory, createWebHistory, type Router, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import { TERMS_ACCEPTED_KEY } from '@/account/terms'
import { useUserStore } from '@/stores/user'
import { ROUTE_TABLE } from './routes'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
  }
}

function buildRoutes(): RouteRecordRaw[] {
  const routes: RouteRecordRaw[] = ROUTE_TABLE.map((entry) => ({
    path: entry.path,
    ...(entry.alias ? { alias: entry.alias } : {}),
    name: entry.name,
    component: entry.page,
    meta: { requiresAuth: entry.requiresAuth },
  }))
  // The host opens the window on the entry page's own path.
  routes.push({ path: '/index.html', redirect: '/' })
  return routes
}

export function installGuard(router: Router): void {
  router.beforeEach(async (to) => {
    const { name } = to
    if (localStorage.getItem(TERMS_ACCEPTED_KEY) === null) {
      return name === 'onboarding' ? true : { name: 'onboarding' }
    }
    const user = useUserStore()
    await user.restoreSession()
    if (name === 'onboarding') return { name: user.isLoggedIn ? 'home' : 'login' }
    if (to.meta.requiresAuth && !user.isLoggedIn) return { name: 'login' }
    if ((name === 'login' || name === 'register') && user.isLoggedIn) return { name: 'home' }
    return true
  })
}

// The host serves the app from its own scheme, where the web view lets history entries change
// only the fragment (a path change throws and would reload the page); elsewhere use paths.
export function defaultHistory(protocol: string = window.location.protocol): RouterHistory {
  return protocol === 'http:' || protocol === 'https:' ? createWebHistory() : createWebHashHistory()
}

export function createAppRouter(history: RouterHistory = defaultHistory()): Router {
  const router = createRouter({ history, routes: buildRoutes() })
  installGuard(router)
  return router
}
