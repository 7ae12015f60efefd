import { describe, expect, it } from 'vitest';
import { passesFilter, reportAge, reportOrigin } from './reports';

const now = Date.parse('2026-03-10T12:00:00Z');
const ago = (minutes: number) => new Date(now - minutes * 60_000).toISOString();

describe('reports', () => {
  it.each([
    [0.5, 'just now'],
    [59, '59m ago'],
    [60, '1h ago'],
    [47 * 60, '1d ago'],
    [49 * 60, '2d ago']
  ])('filed %s minutes ago reads %s', (minutes, text) => expect(reportAge(ago(minutes), now)).toBe(text));

  it('shows missing origins as question marks and filters by kind', () => {
    expect(reportOrigin('', null)).toBe('? · ?');
    expect(reportOrigin('0.8.10', 'linux')).toBe('0.8.10 · linux');
    expect(passesFilter('feature', 'bug')).toBe(false);
    expect(passesFilter('feature', 'all')).toBe(true);
  });
});
