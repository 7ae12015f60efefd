import { describe, expect, it } from 'vitest';
import type { PollData } from '$lib/wire/generated';
import { pollShown, timeLeft, votesAfterClick } from './poll';

const NOW = Date.parse('2025-03-01T12:00:00Z');
const poll = (extra: Partial<PollData> = {}): PollData => ({
  question: 'Where?',
  options: [
    { id: 'a', text: 'Lake', vote_count: 2 },
    { id: 'b', text: 'Ridge', vote_count: 1 },
    { id: 'c', text: 'Pass', vote_count: 2 }
  ],
  allow_multiple: false,
  closes_at: null,
  total_voters: 3,
  my_votes: ['b'],
  ...extra
});

describe('poll view', () => {
  it('shows rounded shares of the voters, the own votes and no leader while open', () => {
    const shown = pollShown(poll(), NOW);
    expect(shown.options.map((o) => [o.percent, o.mine, o.leading])).toEqual([
      [67, false, false],
      [33, true, false],
      [67, false, false]
    ]);
    expect([shown.votes, shown.timing, shown.pickAny, shown.closed]).toEqual(['3 votes', null, false, false]);
  });

  it('a poll with no voters shows 0 % everywhere and "0 votes"', () => {
    const empty = pollShown(poll({ total_voters: 0, options: [{ id: 'a', text: 'A', vote_count: 0 }], my_votes: [] }), NOW);
    expect([empty.options[0]!.percent, empty.votes]).toEqual([0, '0 votes']);
  });

  it('a closed poll marks every option with the highest count and reads "Final results"', () => {
    const shown = pollShown(poll({ closes_at: '2025-03-01T12:00:00Z', allow_multiple: true }), NOW);
    expect(shown.options.filter((o) => o.leading).map((o) => o.id)).toEqual(['a', 'c']);
    expect([shown.closed, shown.timing, shown.pickAny]).toEqual([true, 'Final results', false]);
    expect(pollShown(poll({ total_voters: 1, options: [{ id: 'a', text: 'A', vote_count: 1 }] }), NOW).votes).toBe('1 vote');
  });

  const left: [number, string][] = [
    [10_000, '1m left'],
    [12 * 60_000, '12m left'],
    [150 * 60_000, '3h left'],
    [3 * 86_400_000, '3d left'],
    [-1, 'closing…']
  ];
  it.each(left)('%i ms before closing reads %s', (ms, text) => {
    expect(timeLeft(new Date(NOW + ms).toISOString(), NOW)).toBe(text);
  });
});

describe('voting', () => {
  const cases: [string, Partial<PollData>, string, string[]][] = [
    ['single choice: another option replaces the vote', { my_votes: ['b'] }, 'a', ['a']],
    ['single choice: the chosen option clears it', { my_votes: ['b'] }, 'b', []],
    ['multiple choice: adds an option', { allow_multiple: true, my_votes: ['b'] }, 'a', ['b', 'a']],
    ['multiple choice: removes a chosen one', { allow_multiple: true, my_votes: ['a', 'b'] }, 'a', ['b']]
  ];
  it.each(cases)('%s', (_, extra, option, votes) => {
    expect(votesAfterClick(poll(extra), option)).toEqual(votes);
  });
});
