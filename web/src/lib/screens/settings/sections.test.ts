import { describe, expect, it } from 'vitest';
import { initialSection } from './sections';

describe('settings sections', () => {
  it.each([
    ['badges', 'badges'],
    ['ai', 'ai'],
    ['voice', 'account'],
    ['unknown', 'account'],
    [null, 'account']
  ])('opening with %s shows %s', (tab, section) => expect(initialSection(tab)).toBe(section));
});
