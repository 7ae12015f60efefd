import { describe, expect, it, vi } from 'vitest';
import { listItemKey, pointOf } from './list-keys';

const item = { getBoundingClientRect: () => ({ left: 10, top: 20, width: 100, height: 40 }) } as unknown as EventTarget;

describe('list item keys', () => {
  it.each([
    ['Enter', false, 'activate'],
    [' ', false, 'activate'],
    ['ContextMenu', false, 'menu 60,40'],
    ['F10', true, 'menu 60,40'],
    ['F10', false, null],
    ['a', false, null]
  ])('%s (shift %s) -> %s', (key, shiftKey, expected) => {
    const seen: string[] = [];
    const preventDefault = vi.fn();
    const handled = listItemKey(
      { key, shiftKey, currentTarget: item, preventDefault },
      { activate: () => void seen.push('activate'), openMenu: (x, y) => void seen.push(`menu ${x},${y}`) }
    );
    expect(seen).toEqual(expected ? [expected] : []);
    expect(handled).toBe(expected !== null);
    expect(preventDefault).toHaveBeenCalledTimes(expected ? 1 : 0);
  });

  it('opens at the pointer, or at the item\'s centre for a click from the keyboard', () => {
    expect(pointOf({ clientX: 300, clientY: 12, currentTarget: item })).toEqual({ x: 300, y: 12 });
    expect(pointOf({ clientX: 0, clientY: 0, currentTarget: item })).toEqual({ x: 60, y: 40 });
  });
});
