// Which invite the invite dialog shows, and how long it lasts.
//
// Usage:
//   const invite = firstUsableInvite(invites, Date.now());   // null: make a new one
//   expiryText(invite.expires_at, Date.now())                 // "This invite expires in 24 hours"

import type { Invite } from '$lib/wire/generated';

/** A new invite lasts a day. */
export const NEW_INVITE_SECONDS = 86_400;

type Usable = Pick<Invite, 'uses' | 'max_uses' | 'expires_at'>;

export function isUsedUp(invite: Usable): boolean {
  return invite.max_uses !== null && invite.uses >= invite.max_uses;
}

export function isExpired(invite: Usable, now: number): boolean {
  return invite.expires_at !== null && Date.parse(invite.expires_at) <= now;
}

export function firstUsableInvite<T extends Usable>(invites: readonly T[], now: number): T | null {
  return invites.find((invite) => !isUsedUp(invite) && !isExpired(invite, now)) ?? null;
}

const plural = (count: number, unit: string) => `${count} ${unit}${count === 1 ? '' : 's'}`;

/** The invite's real lifetime: "This invite never expires", or the time left in its largest unit. */
export function expiryText(expiresAt: string | null, now: number): string {
  if (expiresAt === null) return 'This invite never expires';
  const seconds = Math.max(0, Math.round((Date.parse(expiresAt) - now) / 1000));
  const minutes = Math.round(seconds / 60);
  const hours = Math.round(seconds / 3600);
  const days = Math.round(seconds / 86_400);
  if (seconds < 3600) return `This invite expires in ${plural(Math.max(1, minutes), 'minute')}`;
  if (seconds < 2 * 86_400) return `This invite expires in ${plural(hours, 'hour')}`;
  return `This invite expires in ${plural(days, 'day')}`;
}
