// The session owner reached the way `main.ts` makes the stores reach it.
import { registerFeatures } from '@/stores/features'

export function registerTunnelFeature(): void {
  registerFeatures({ tunnel: () => import('@/connection/session') })
}
