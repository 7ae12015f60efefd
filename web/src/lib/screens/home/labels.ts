// Short labels the home view, sidebars and panels share: counts on badges, the age of a last
// message, a conversation's preview line and profile dates.
//
// Usage:
//   countLabel(120, 99)          // "99+"
//   ageLabel(iso, Date.now())    // "now", "5m", "3h", "2d"
//   previewLine(content)         // "GIF: title" for a GIF message, else the text

import { ASSISTANT_ID } from '$lib/stores/dms/dms.svelte';
import { messageLabel } from '$lib/stores/messages/gif';

/** The number, or "{cap}+" above the cap. */
export function countLabel(count: number, cap: number): string {
  return count > cap ? `${cap}+` : String(count);
}

/** How long ago: "now" under a minute, then minutes, hours and days; "" for an unreadable time. */
export function ageLabel(iso: string, nowMs: number): string {
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return '';
  const seconds = Math.max(0, (nowMs - then) / 1000);
  if (seconds < 60) return 'now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h`;
  return `${Math.floor(seconds / 86_400)}d`;
}

/** One line of a message for previews: a GIF as "GIF: " and its title, else its text on one line. */
export function previewLine(content: string): string {
  return messageLabel(content).replace(/\s+/g, ' ').trim();
}

/** The users' effective status in friend lists: the assistant is always there. */
export function friendStatus<S extends string>(userId: string, presence: S): S | 'online' {
  return userId === ASSISTANT_ID ? 'online' : presence;
}
