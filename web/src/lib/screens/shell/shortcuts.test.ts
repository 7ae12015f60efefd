import { describe, expect, it } from 'vitest';
import { startsTyping, steppedChannel } from './shortcuts';

describe('channel stepping', () => {
  const ids = ['a', 'b', 'c'];
  const cases: [string | null, 1 | -1, string | null][] = [
    ['a', 1, 'b'],
    ['c', 1, 'a'],
    ['a', -1, 'c'],
    [null, 1, 'a'],
    [null, -1, 'c'],
    ['voice-or-gone', 1, 'a']
  ];
  it.each(cases)('from %s by %i lands on %s', (active, direction, expected) => {
    expect(steppedChannel(ids, active, direction)).toBe(expected);
  });
  it('has nowhere to go without text channels', () => {
    expect(steppedChannel([], null, 1)).toBeNull();
  });
});

describe('typing outside a field', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey', boolean>> = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, ...mods });
  const cases: [string, ReturnType<typeof key>, boolean][] = [
    ['a letter', key('h'), true],
    ['an emoji typed by an input method', key('😀'), true],
    ['Ctrl+C', key('c', { ctrlKey: true }), false],
    ['Meta+V', key('v', { metaKey: true }), false],
    ['Alt+letter', key('x', { altKey: true }), false],
    ['Enter', key('Enter'), false],
    ['an arrow', key('ArrowUp'), false]
  ];
  it.each(cases)('%s', (_, event, expected) => {
    expect(startsTyping(event)).toBe(expected);
  });
});
