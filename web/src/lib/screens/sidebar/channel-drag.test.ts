import { describe, expect, it } from 'vitest';
import { UNCATEGORISED, groupOf, readCollapsed } from './channel-drag';

describe('channel sidebar pieces', () => {
  it('lists a channel under its category, or under "Channels" when it has none or it is gone', () => {
    const categories = [{ id: 'camp' }];
    expect([groupOf({ category_id: 'camp' }, categories), groupOf({ category_id: null }, categories), groupOf({ category_id: 'deleted' }, categories)]).toEqual([
      'camp',
      UNCATEGORISED,
      UNCATEGORISED
    ]);
  });

  const stored: [string | null, Record<string, boolean>][] = [
    ['{"a":true,"b":false,"c":"yes"}', { a: true, b: false }],
    ['[1,2]', {}],
    ['not json', {}],
    [null, {}]
  ];
  it.each(stored)('reads the collapsed categories from %s', (raw, expected) => {
    expect(readCollapsed(raw)).toEqual(expected);
  });
});
