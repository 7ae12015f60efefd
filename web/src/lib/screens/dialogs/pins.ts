// How the pins panel shows a pinned message: its text cut to 200 characters (a GIF as "GIF: " and
// its title) and the time as "Mar 5 14:07".
//
// Usage:
//   pinnedText(message.content);  pinTime(message.created_at)

import { messageLabel } from '$lib/stores/messages/gif';

export const PIN_TEXT_LIMIT = 200;

export function pinnedText(content: string): string {
  const text = [...messageLabel(content)];
  return text.length > PIN_TEXT_LIMIT ? `${text.slice(0, PIN_TEXT_LIMIT).join('')}...` : text.join('');
}

const dayFormat = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric' });
const timeFormat = new Intl.DateTimeFormat('en-US', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });

export function pinTime(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? '' : `${dayFormat.format(date)} ${timeFormat.format(date)}`;
}
