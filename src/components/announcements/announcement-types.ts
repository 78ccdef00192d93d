/** How each announcement type looks: its icon, colour and label; an unknown type shows as "info". */
export type AnnouncementType = 'info' | 'warning' | 'maintenance' | 'update'

export interface TypeLook {
  type: AnnouncementType
  icon: string
  labelKey: string
  /** Classes for the tinted ground, border and text in the type's colour, in both themes. */
  tone: string
}

const LOOKS: Record<AnnouncementType, TypeLook> = {
  info: { type: 'info', icon: 'info', labelKey: 'announcements.typeInfo', tone: 'tone-blue' },
  warning: { type: 'warning', icon: 'warning', labelKey: 'announcements.typeWarning', tone: 'tone-amber' },
  maintenance: { type: 'maintenance', icon: 'build', labelKey: 'announcements.typeMaintenance', tone: 'tone-orange' },
  update: { type: 'update', icon: 'system_update', labelKey: 'announcements.typeUpdate', tone: 'tone-emerald' },
}

export function typeLook(type: unknown): TypeLook {
  return typeof type === 'string' && Object.hasOwn(LOOKS, type) ? LOOKS[type as AnnouncementType] : LOOKS.info
}

/** Addresses the system browser may open from an announcement; anything else gets no link. */
export function safeLink(url: unknown): string | null {
  if (typeof url !== 'string') return null
  try {
    const parsed = new URL(url.trim())
    return ['http:', 'https:', 'mailto:', 'tel:'].includes(parsed.protocol) ? parsed.href : null
  } catch {
    return null
  }
}
