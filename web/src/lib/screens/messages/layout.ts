// How the message list lays out a conversation: day separators, the "NEW" divider, grouping of
// consecutive messages, times and dates, and who reacted.
//
// Usage:
//   for (const row of listRows(messages, divider)) ...   // {kind: 'day' | 'new' | 'message'}
//   reactionTitle(reaction.users, reaction.emoji, myId, nameOf)

import type { Message } from '$lib/wire/generated';

export const GROUP_WINDOW_MS = 300_000;

export type ListRow =
  | { kind: 'day'; key: string; label: string }
  | { kind: 'new'; key: string }
  | { kind: 'message'; key: string; message: Message; grouped: boolean };

const dayFormat = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
const timeFormat = new Intl.DateTimeFormat('en-US', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });

/** "Jan 5, 2025"; nothing for an unreadable date. */
export function dayLabel(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? '' : dayFormat.format(date);
}

/** "09:05" (24-hour). */
export function timeLabel(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? '' : timeFormat.format(date);
}

function dayKey(iso: string): string {
  const date = new Date(iso);
  return `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
}

/** Whether a message joins the group of the one before it. */
export function groupsWith(previous: Message | undefined, message: Message): boolean {
  if (!previous || previous.is_system || message.is_system) return false;
  if (previous.author_id !== message.author_id || message.reply_preview) return false;
  if (dayKey(previous.created_at) !== dayKey(message.created_at)) return false;
  const gap = Date.parse(message.created_at) - Date.parse(previous.created_at);
  return gap >= 0 && gap < GROUP_WINDOW_MS;
}

export function listRows(messages: readonly Message[], dividerSequence: number | null): ListRow[] {
  const rows: ListRow[] = [];
  messages.forEach((message, index) => {
    const previous = messages[index - 1];
    if (!previous || dayKey(previous.created_at) !== dayKey(message.created_at)) {
      rows.push({ kind: 'day', key: `day-${message.id}`, label: dayLabel(message.created_at) });
    }
    if (dividerSequence !== null && previous && previous.sequence <= dividerSequence && message.sequence > dividerSequence) {
      rows.push({ kind: 'new', key: `new-${message.id}` });
    }
    rows.push({ kind: 'message', key: message.id, message, grouped: groupsWith(previous, message) });
  });
  return rows;
}

/** "you and Ada reacted with 👍" and the like. */
export function reactionTitle(userIds: readonly string[], emoji: string, myId: string | null, nameOf: (userId: string) => string | null): string {
  const names = userIds.map((id) => (id === myId ? 'you' : (nameOf(id) ?? 'someone')));
  let who: string;
  if (names.length <= 1) who = names[0] ?? 'someone';
  else if (names.length === 2) who = `${names[0]} and ${names[1]}`;
  else if (names.length <= 4) who = `${names.slice(0, -1).join(', ')}, and ${names.at(-1)}`;
  else who = `${names.slice(0, 3).join(', ')}, and ${names.length - 3} others`;
  return `${who} reacted with ${emoji}`;
}

/** A reply quote: cut to 80 characters and "...". */
export function quoteText(text: string): string {
  const chars = [...text];
  return chars.length > 80 ? `${chars.slice(0, 80).join('')}...` : text;
}
