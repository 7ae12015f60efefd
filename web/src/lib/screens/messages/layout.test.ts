import { describe, expect, it } from 'vitest';
import type { Message } from '$lib/wire/generated';
import { KeptRows, dayLabel, listRows, quoteText, reactionTitle, rowShape, timeLabel } from './layout';
import { testMessage } from '$lib/stores/messages/test-message';

const at = (minutes: number, day = 1) => new Date(2025, 0, day, 10, minutes).toISOString();

function message(sequence: number, author: string, created_at: string, extra: Partial<Message> = {}): Message {
  return testMessage(sequence, { author_id: author, author_name: author, content: 'x', created_at, ...extra });
}

const shape = (rows: ReturnType<typeof listRows>) =>
  rows.map((row) => (row.kind === 'message' ? `${row.message.sequence}${row.grouped ? 'g' : ''}` : row.kind));

describe('rowShape', () => {
  const reply = { message_id: 'm0', author_id: 'b', author_name: 'b', content: 'x', nonce: '' };
  it.each<[string, Partial<Message>, boolean, string]>([
    ['a line', { content: 'at the ridge' }, false, '1'],
    ['a long paragraph, by lines of about 80 characters', { content: 'trail '.repeat(40) }, true, '3'],
    ['lines and a code block', { content: 'code:\n```js\nconst a = 1;\n```' }, false, '4c'],
    ['a link', { content: 'https://example.com' }, false, '1l'],
    ['reactions and a reply quote', { content: 'yes', reactions: [{ emoji: '👍', count: 1, users: ['a'] }], reply_preview: reply }, false, '1rq']
  ])('sizes %s', (_name, extra, grouped, size) => {
    const row = listRows([message(1, 'a', at(0)), message(2, 'a', at(1), extra)], null).at(-1)!;
    const shaped = rowShape(row.kind === 'message' ? { ...row, grouped } : row);
    const kind = grouped ? 'grouped' : 'message';
    expect(shaped).toEqual({ key: 'm2', kind, group: `${kind} ${size}` });
  });

  it('gives separators their kind alone', () => {
    const [day] = listRows([message(1, 'a', at(0))], null);
    expect(rowShape(day!)).toEqual({ key: 'day-m1', kind: 'day' });
  });
});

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

describe('KeptRows', () => {
  // Messages 1..9: 1-3 by a on day 1, 4-6 by a on day 2 a minute apart, 7-9 by b on day 2.
  const all = [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) =>
    message(n, n <= 6 ? 'a' : 'b', n <= 3 ? at(n, 1) : at(n, 2))
  );
  const range = (from: number, to: number) => all.slice(from - 1, to);
  const edited = (list: Message[], sequence: number) => list.map((m) => (m.sequence === sequence ? { ...m, content: 'edited' } : m));

  it.each([
    ['an older page of the same day and author: the first held message joins its group', range(5, 9), range(4, 9), null, null],
    ['an older page of an earlier day: the held day separator stays', range(4, 9), range(1, 9), null, null],
    ['an older page before the first unread message: the divider comes in', range(5, 9), range(2, 9), 4, 4],
    ['a new message that joins the last group', range(4, 8), range(4, 9), null, null],
    ['a new message after the first unread', range(4, 6), range(4, 7), 6, 6],
    ['older and newer at once', range(5, 7), range(3, 9), null, null],
    ['a changed message in the middle', range(1, 9), edited(range(1, 9), 5), null, null],
    ['another divider', range(1, 9), range(1, 9), null, 5],
    ['another conversation', range(1, 4), range(6, 9), null, null]
  ])('%s: the rows listRows gives', (_name, before, after, dividerBefore, dividerAfter) => {
    const kept = new KeptRows();
    kept.update(before, dividerBefore);
    expect(kept.update(after, dividerAfter)).toEqual(listRows(after, dividerAfter));
  });

  it('keeps the rows of the held messages as they were', () => {
    const kept = new KeptRows();
    const first = kept.update(range(4, 9), null);
    const next = kept.update(range(1, 9), null);
    expect(next.slice(-first.length)).toEqual(first);
    expect(next.at(-1)).toBe(first.at(-1));
    expect(kept.update(range(1, 9), null)).toBe(next);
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
