/** The application's nine routes: each one's name, whether it needs a session, and its page. */
import type { RouteComponent } from 'vue-router'

export interface RouteEntry {
  path: string
  alias?: string
  name: string
  requiresAuth: boolean
  /** The page, loaded on the route's first visit. */
  page: () => Promise<RouteComponent | { default: RouteComponent }>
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
