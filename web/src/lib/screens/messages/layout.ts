// How the message list lays out a conversation: day separators, the "NEW" divider, grouping of
// consecutive messages, times and dates, and who reacted.
//
// Usage:
//   for (const row of listRows(messages, divider)) ...   // {kind: 'day' | 'new' | 'message'}
//   const kept = new KeptRows();  kept.update(messages, divider)   // the same rows, laid out by the change
//   rowShape(row)                                   // {key, kind, group} for the list's layout
//   reactionTitle(reaction.users, reaction.emoji, myId, nameOf)

import { GIF_PREFIX } from '$lib/stores/messages/gif';
import type { Message } from '$lib/wire/generated';
import type { RowShape } from './row-layout';

export const GROUP_WINDOW_MS = 300_000;

export type ListRow =
  | { kind: 'day'; key: string; label: string }
  | { kind: 'new'; key: string }
  | { kind: 'message'; key: string; message: Message; grouped: boolean };

const dayFormat = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' });

/** "Jan 5, 2025"; nothing for an unreadable date. */
export function dayLabel(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? '' : dayFormat.format(date);
}

const twoDigits = (value: number) => String(value).padStart(2, '0');

/** "09:05" (24-hour, as en-US writes it with two-digit hours and minutes). */
export function timeLabel(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? '' : `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
}

/** What the layout reads of a message's time, worked out once per message object. */
interface Moment {
  day: string;
  time: number;
  /** "09:05", once asked for. */
  label?: string;
}

const moments = new WeakMap<Message, Moment>();

function momentOf(message: Message): Moment {
  let moment = moments.get(message);
  if (!moment) {
    const date = new Date(message.created_at);
    moment = { day: `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`, time: date.getTime() };
    moments.set(message, moment);
  }
  return moment;
}

/** The time a message shows: "09:05" (24-hour), worked out once per message. */
export function messageTime(message: Message): string {
  const moment = momentOf(message);
  return (moment.label ??= timeLabel(message.created_at));
}

/** Whether a message joins the group of the one before it. */
export function groupsWith(previous: Message | undefined, message: Message): boolean {
  if (!previous || previous.is_system || message.is_system) return false;
  if (previous.author_id !== message.author_id || message.reply_preview) return false;
  const before = momentOf(previous);
  const now = momentOf(message);
  if (before.day !== now.day) return false;
  const gap = now.time - before.time;
  return gap >= 0 && gap < GROUP_WINDOW_MS;
}

// The rows of a message are kept with it, so a list laid out again hands the view the same row
// objects for the messages that did not change.
const messageRows = new WeakMap<Message, Extract<ListRow, { kind: 'message' }>>();
const dayRows = new WeakMap<Message, Extract<ListRow, { kind: 'day' }>>();

function messageRow(message: Message, grouped: boolean): ListRow {
  let row = messageRows.get(message);
  if (!row || row.grouped !== grouped) {
    row = { kind: 'message', key: message.id, message, grouped };
    messageRows.set(message, row);
  }
  return row;
}

function dayRow(message: Message): ListRow {
  let row = dayRows.get(message);
  if (!row) {
    row = { kind: 'day', key: `day-${message.id}`, label: dayLabel(message.created_at) };
    dayRows.set(message, row);
  }
  return row;
}

export function listRows(messages: readonly Message[], dividerSequence: number | null): ListRow[] {
  const rows: ListRow[] = [];
  messages.forEach((message, index) => {
    const previous = messages[index - 1];
    if (!previous || momentOf(previous).day !== momentOf(message).day) rows.push(dayRow(message));
    if (dividerSequence !== null && previous && previous.sequence <= dividerSequence && message.sequence > dividerSequence) {
      rows.push({ kind: 'new', key: `new-${message.id}` });
    }
    rows.push(messageRow(message, groupsWith(previous, message)));
  });
  return rows;
}

/** About as many characters as a line of a message holds in a list of a usual width. */
const LINE_CHARS = 80;

/**
 * A rough size of a message row, for guessing its height before it is drawn from the rows of the same
 * size measured: its text's lines (at about LINE_CHARS a line), and whether it holds code, a GIF, a
 * link, attachments or a poll, reactions or a reply quote.
 */
function sizeOf(message: Message, grouped: boolean): string {
  let lines = 0;
  for (const line of message.content.split('\n')) lines += Math.max(1, Math.ceil(line.length / LINE_CHARS));
  let size = String(Math.min(lines, 12));
  if (message.content.includes('```')) size += 'c';
  if (message.content.startsWith(GIF_PREFIX)) size += 'g';
  else if (message.content.includes('://')) size += 'l';
  if (message.attachments.length > 0 || message.poll) size += 'a';
  if (message.reactions.length > 0) size += 'r';
  if (!grouped && message.reply_preview) size += 'q';
  return size;
}

const shapes = new WeakMap<ListRow, RowShape>();

/**
 * What the list's layout reads of a row: its key, its kind and (for a message) the group of rows of
 * its kind and size; kept with the row.
 */
export function rowShape(row: ListRow): RowShape {
  let shape = shapes.get(row);
  if (!shape) {
    if (row.kind === 'message') {
      const kind = row.grouped ? 'grouped' : 'message';
      shape = { key: row.key, kind, group: `${kind} ${sizeOf(row.message, row.grouped)}` };
    } else {
      shape = { key: row.key, kind: row.kind };
    }
    shapes.set(row, shape);
  }
  return shape;
}

/** Where `previous` sits unchanged inside `messages`: how many messages come before and after it. */
function around(previous: readonly Message[], messages: readonly Message[]): { before: number; after: number } | null {
  if (previous.length === 0) return null;
  const before = messages.indexOf(previous[0]!);
  if (before < 0 || before + previous.length > messages.length) return null;
  for (let i = 1; i < previous.length; i++) if (messages[before + i] !== previous[i]) return null;
  return { before, after: messages.length - before - previous.length };
}

/** The index of the first message row: a slice of rows starts with its first message's separators. */
const firstMessageRow = (rows: readonly ListRow[]) => rows.findIndex((row) => row.kind === 'message');

/**
 * The rows of one conversation, kept from one layout to the next: when older messages arrive before
 * the held ones, or new ones after them, only their rows are laid out (with the rows of the message
 * beside them, whose separator and grouping depend on its neighbour); anything else lays the list out
 * again. The rows are always what listRows gives for the same messages.
 */
export class KeptRows {
  private messages: readonly Message[] = [];
  private divider: number | null = null;
  private rows: ListRow[] = [];

  update(messages: readonly Message[], dividerSequence: number | null): ListRow[] {
    const place = dividerSequence === this.divider ? around(this.messages, messages) : null;
    let rows: ListRow[];
    if (!place) {
      rows = listRows(messages, dividerSequence);
    } else {
      rows = this.rows;
      if (place.before > 0) {
        const head = listRows(messages.slice(0, place.before + 1), dividerSequence);
        rows = [...head, ...rows.slice(firstMessageRow(rows) + 1)];
      }
      if (place.after > 0) {
        const tail = listRows(messages.slice(messages.length - place.after - 1), dividerSequence);
        rows = [...rows, ...tail.slice(firstMessageRow(tail) + 1)];
      }
    }
    this.messages = messages;
    this.divider = dividerSequence;
    this.rows = rows;
    return rows;
  }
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
