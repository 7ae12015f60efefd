import { describe, expect, it } from 'vitest';
import { ageLabel, countLabel, friendStatus, previewLine } from './labels';

describe('home labels', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  const cases: [string, string][] = [
    ['2025-03-01T11:59:30Z', 'now'],
    ['2025-03-01T11:55:00Z', '5m'],
    ['2025-03-01T09:00:00Z', '3h'],
    ['2025-02-27T12:00:00Z', '2d'],
    ['garbage', '']
  ];
  it.each(cases)('a message from %s is %s old', (iso, label) => {
    expect(ageLabel(iso, now)).toBe(label);
  });

  it('caps counts and keeps previews on one line', () => {
    expect([countLabel(9, 9), countLabel(10, 9), countLabel(100, 99)]).toEqual(['9', '9+', '99+']);
    expect(previewLine('two\n  lines')).toBe('two lines');
    expect([friendStatus('system-tovik', 'offline'), friendStatus('ann', 'offline')]).toEqual(['online', 'offline']);
  });
});
