import { describe, expect, it } from 'vitest';
import type { Message } from '$lib/wire/generated';
import { dayLabel, listRows, quoteText, reactionTitle, timeLabel } from './layout';
import { testMessage } from '$lib/stores/messages/test-message';

const at = (minutes: number, day = 1) => new Date(2025, 0, day, 10, minutes).toISOString();

function message(sequence: number, author: string, created_at: string, extra: Partial<Message> = {}): Message {
  return testMessage(sequence, { author_id: author, author_name: author, content: 'x', created_at, ...extra });
}

const shape = (rows: ReturnType<typeof listRows>) =>
  rows.map((row) => (row.kind === 'message' ? `${row.message.sequence}${row.grouped ? 'g' : ''}` : row.kind));

describe('listRows', () => {
  it.each([
    ['same author within five minutes groups', [message(1, 'a', at(0)), message(2, 'a', at(4))], null, ['day', '1', '2g']],
    ['five minutes apart starts a new group', [message(1, 'a', at(0)), message(2, 'a', at(5))], null, ['day', '1', '2']],
    ['another author starts a new group', [message(1, 'a', at(0)), message(2, 'b', at(1))], null, ['day', '1', '2']],
    [
      'a reply never groups with the message before it',
      [message(1, 'a', at(0)), message(2, 'a', at(1), { reply_preview: { message_id: 'm1', author_id: 'a', author_name: 'a', content: 'x', nonce: '' } })],
      null,
      ['day', '1', '2']
    ],
    ['a day change shows a separator and breaks the group', [message(1, 'a', at(59, 1)), message(2, 'a', new Date(2025, 0, 2, 0, 1).toISOString())], null, ['day', '1', 'day', '2']],
    ['system messages never group', [message(1, 'a', at(0), { is_system: true }), message(2, 'a', at(1))], null, ['day', '1', '2']],
    ['the divider stands before the first unread message', [message(7, 'a', at(0)), message(8, 'b', at(1)), message(9, 'b', at(2))], 7, ['day', '7', 'new', '8', '9g']],
    ['no divider when everything is read, or before the first message', [message(7, 'a', at(0)), message(8, 'a', at(1))], 6, ['day', '7', '8g']]
  ])('%s', (_name, messages, divider, expected) => {
    expect(shape(listRows(messages, divider))).toEqual(expected);
  });

  it('labels days and times in US English, 24-hour', () => {
    expect(dayLabel(new Date(2025, 0, 5, 21, 7).toISOString())).toBe('Jan 5, 2025');
    expect(timeLabel(new Date(2025, 0, 5, 21, 7).toISOString())).toBe('21:07');
    expect(timeLabel(new Date(2025, 0, 5, 0, 3).toISOString())).toBe('00:03');
  });
});

describe('reactionTitle', () => {
  const names: Record<string, string> = { a: 'Ada', b: 'Bo', c: 'Cy', d: 'Di', e: 'Ed' };
  const nameOf = (id: string) => names[id] ?? null;
  it.each([
    [['me'], 'you reacted with 👍'],
    [['a', 'me'], 'Ada and you reacted with 👍'],
    [['a', 'b', 'c'], 'Ada, Bo, and Cy reacted with 👍'],
    [['a', 'b', 'c', 'd'], 'Ada, Bo, Cy, and Di reacted with 👍'],
    [['a', 'b', 'c', 'd', 'e'], 'Ada, Bo, Cy, and 2 others reacted with 👍'],
    [['stranger'], 'someone reacted with 👍']
  ])('%j', (users, title) => {
    expect(reactionTitle(users, '👍', 'me', nameOf)).toBe(title);
  });
});

it('cuts reply quotes to 80 characters', () => {
  expect(quoteText('a'.repeat(80))).toBe('a'.repeat(80));
  expect(quoteText('a'.repeat(81))).toBe(`${'a'.repeat(80)}...`);
});
