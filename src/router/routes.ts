/**
 * The application's nine routes. A route is registered with the router once its page exists;
 * the table itself is complete, so the guard and the shell know every route's name and whether
 * it needs a session even before its page is built.
 */
import type { RouteComponent } from 'vue-router'

export interface RouteEntry {
  path: string
  alias?: string
  name: string
  requiresAuth: boolean
  /** The page, loaded on the route's first visit; absent while the page is not built yet. */
  page?: () => Promise<RouteComponent | { default: RouteComponent }>
}

export const ROUTE_TABLE: readonly RouteEntry[] = [
  {
    path: '/rewards',
    alias: '/referral',
    name: 'referral',
    requiresAuth: true,
    page: () => import('@/pages/RewardsPage.vue'),
  },
  {
    path: '/onboarding',
    name: 'onboarding',
    requiresAuth: false,
    page: () => import('@/pages/OnboardingPage.vue'),
  },
  { path: '/', name: 'home', requiresAuth: true, page: () => import('@/pages/HomePage.vue') },
  { path: '/login', name: 'login', requiresAuth: false, page: () => import('@/pages/LoginPage.vue') },
  { path: '/register', name: 'register', requiresAuth: false, page: () => import('@/pages/RegisterPage.vue') },
  { path: '/traffic', name: 'traffic', requiresAuth: true, page: () => import('@/pages/TrafficPage.vue') },
  { path: '/devices', name: 'devices', requiresAuth: true, page: () => import('@/pages/DevicesPage.vue') },
  { path: '/settings', name: 'settings', requiresAuth: true, page: () => import('@/pages/SettingsPage.vue') },
  {
    path: '/announcements',
    name: 'announcements',
    requiresAuth: true,
    page: () => import('@/pages/AnnouncementsPage.vue'),
  },
]

/** The table entry whose path or alias is `path`. */
export function routeEntryFor(path: string): RouteEntry | undefined {
  const bare = path.length > 1 ? path.replace(/\/+$/, '') : path
  return ROUTE_TABLE.find((entry) => entry.path === bare || entry.alias === bare)
}

export function routeEntryNamed(name: string): RouteEntry {
  const entry = ROUTE_TABLE.find((candidate) => candidate.name === name)
  if (!entry) throw new Error(`no route named ${name}`)
  return entry
}
