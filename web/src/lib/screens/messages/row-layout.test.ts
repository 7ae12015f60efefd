import { describe, expect, it } from 'vitest';
import { RowLayout } from './row-layout';

const rows = (...keys: string[]) => keys.map((key) => ({ key, kind: key.startsWith('d') ? 'day' : 'message' }));

describe('row layout', () => {
  it('lays rows out by measured heights, else by the guess of their kind', () => {
    const layout = new RowLayout({ day: 30, message: 50 });
    layout.setRows(rows('d1', 'a', 'b', 'c'));
    expect([0, 1, 2, 3, 4].map((i) => layout.offsetOf(i))).toEqual([0, 30, 80, 130, 180]);
    expect(layout.setHeight('b', 20)).toBe(50);
    expect(layout.setHeight('b', 20)).toBe(20);
    expect(layout.total).toBe(150);
  });

  it('keeps measured heights by key when rows arrive before them', () => {
    const layout = new RowLayout({ message: 50 });
    layout.setRows(rows('c', 'd'));
    layout.setHeight('c', 10);
    layout.setRows(rows('a', 'b', 'c', 'd'));
    expect(layout.offsetOf(layout.indexOf('d'))).toBe(110);
  });

  it('guesses rows never drawn from the first rows measured, once asked to', () => {
    const layout = new RowLayout({ message: 50 });
    layout.setRows(rows('a', 'b', 'c', 'x'));
    layout.setHeight('a', 20);
    layout.setHeight('b', 40);
    expect(layout.heightOf(3)).toBe(50);
    layout.refreshGuesses();
    expect(layout.heightOf(3)).toBe(30);
  });

  it('guesses a row from the rows measured of its group, else from those of its kind', () => {
    const layout = new RowLayout({ message: 50 });
    const sized = (key: string, lines: string) => ({ key, kind: 'message', group: `message ${lines}` });
    layout.setRows([sized('a', '1'), sized('b', '5'), sized('c', '5'), sized('d', '2')]);
    expect(layout.heightOf(2)).toBe(50);
    layout.setHeight('a', 20);
    layout.setHeight('b', 90);
    layout.refreshGuesses();
    expect([2, 3].map((index) => layout.heightOf(index))).toEqual([90, 55]);
  });

  it.each([
    ['a height inside a row', 75, 1],
    ['the top of a row', 100, 2],
    ['above the first row', -20, 0],
    ['below the last row', 1000, 3]
  ])('finds the row at %s', (_name, y, index) => {
    const layout = new RowLayout({ message: 50 });
    layout.setRows(rows('a', 'b', 'c', 'd'));
    expect(layout.indexAt(y)).toBe(index);
  });

  it.each([
    ['the rows in the view and the overscan', 500, 100, 100, { start: 8, end: 14 }],
    ['from the first row at the top', 0, 100, 100, { start: 0, end: 4 }],
    ['up to the last row at the bottom', 900, 100, 100, { start: 16, end: 20 }]
  ])('draws %s', (_name, viewTop, viewHeight, overscan, expected) => {
    const layout = new RowLayout({ message: 50 });
    layout.setRows(rows(...Array.from({ length: 20 }, (_, i) => `m${i}`)));
    expect(layout.range(viewTop, viewHeight, overscan)).toEqual(expected);
  });
});
