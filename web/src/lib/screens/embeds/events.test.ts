import { describe, expect, it } from 'vitest';
import { eventStatusLabel, startsIn } from './events';

describe('event card words', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  const cases: [number, string][] = [
    [-5, 'now'],
    [12, 'in 12m'],
    [150, 'in 3h'],
    [60 * 50, 'in 2d']
  ];
  it.each(cases)('%i minutes ahead reads %s', (minutes, text) => {
    expect(startsIn(new Date(now + minutes * 60_000).toISOString(), now)).toBe(text);
  });
  it('names each status', () => {
    expect(['active', 'completed', 'canceled', 'scheduled'].map(eventStatusLabel)).toEqual(['LIVE', 'ENDED', 'CANCELED', 'UPCOMING']);
  });
});
