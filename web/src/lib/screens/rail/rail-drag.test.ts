import { describe, expect, it } from 'vitest';
import type { LayoutItem } from '$lib/wire/generated';
import { applyDrop, dropAt, initials, type Hit, readOpenFolders, renamed, type Dragged, type Drop } from './rail-drag';

/** "a b F[c,d]" ⇄ an edit: plain ids are servers, NAME[ids] a folder (folder id = NAME, "?" for new). */
function edit(text: string): LayoutItem[] {
  return text.split(' ').map((part) => {
    const folder = /^(\w+|\?)\[(.*)\]$/.exec(part);
    if (!folder) return { kind: 'server', server_id: part };
    return { kind: 'folder', folder_id: folder[1] === '?' ? null : folder[1]!, name: null, server_ids: folder[2]!.split(',') };
  });
}
const text = (items: LayoutItem[] | null) =>
  items === null ? null : items.map((item) => (item.kind === 'server' ? item.server_id : `${item.folder_id ?? '?'}[${item.server_ids.join(',')}]`)).join(' ');

const server = (id: string): Dragged => ({ kind: 'server', id });
const folder = (id: string): Dragged => ({ kind: 'folder', id });
const onto = (kind: 'server' | 'folder', id: string): Drop => ({ kind: 'combine', target: { kind, id } });
const at = (index: number): Drop => ({ kind: 'insert', index });

describe('rail drops', () => {
  const cases: [string, string, Dragged, Drop, string | null][] = [
    ['a server onto another makes a two-server folder, target first', 'a b c', server('c'), onto('server', 'a'), '?[a,c] b'],
    ['a server onto a folder joins it at the end', 'a F[b,c] d', server('a'), onto('folder', 'F'), 'F[b,c,a] d'],
    ['a server onto itself changes nothing', 'a b', server('a'), onto('server', 'a'), null],
    ['a server moved down counts its own old place', 'a b c', server('a'), at(2), 'b a c'],
    ['a server moved up', 'a b c', server('c'), at(0), 'c a b'],
    ['a server dropped below the last item goes to the end', 'a b c', server('a'), at(3), 'b c a'],
    ['a server out of a folder keeps the folder when two remain', 'F[a,b,c] d', server('b'), at(2), 'F[a,c] d b'],
    ['a server out of a two-server folder leaves a one-server folder (saved as a plain server)', 'F[a,b] c', server('a'), at(2), 'F[b] c a'],
    ['a folder moved down', 'F[a,b] c d', folder('F'), at(3), 'c d F[a,b]'],
    ['a folder moved up', 'c F[a,b]', folder('F'), at(0), 'F[a,b] c'],
    ['a folder cannot be combined', 'F[a,b] c', folder('F'), onto('server', 'c'), null]
  ];
  it.each(cases)('%s', (_, before, dragged, drop, after) => {
    expect(text(applyDrop(edit(before), dragged, drop))).toBe(after);
  });
});

describe('what a drag points at', () => {
  const icon = (kind: 'server' | 'folder', id: string, index: number, fraction: number, inFolder: string | null = null): Hit => ({
    kind: 'icon',
    item: { kind, id },
    index,
    inFolder,
    fraction
  });
  const cases: [string, Dragged, Hit, Drop | null][] = [
    ['a server over the top band of a server goes before it', server('a'), icon('server', 'b', 2, 0.2), at(2)],
    ['a server over the bottom band of a server goes after it', server('a'), icon('server', 'b', 2, 0.8), at(3)],
    ['a server over the middle of a server combines with it', server('a'), icon('server', 'b', 2, 0.5), onto('server', 'b')],
    ['a server over its own middle has no target', server('a'), icon('server', 'a', 0, 0.5), null],
    ['a server over the middle of a folder joins it', server('a'), icon('folder', 'F', 1, 0.5), onto('folder', 'F')],
    ['a server over a server inside an open folder joins that folder', server('a'), icon('server', 'c', 1, 0.1, 'F'), onto('folder', 'F')],
    ['a folder over the upper half of an item goes before it', folder('F'), icon('server', 'b', 3, 0.45), at(3)],
    ['a folder over the lower half of an item goes after it', folder('F'), icon('server', 'b', 3, 0.55), at(4)],
    ['a folder over its own servers has no target', folder('F'), icon('server', 'c', 1, 0.5, 'F'), null],
    ['anything over the empty list goes to that place', server('a'), { kind: 'list', index: 4 }, at(4)],
    ['outside the rail there is no target', server('a'), null, null]
  ];
  it.each(cases)('%s', (_, dragged, hit, drop) => {
    expect(dropAt(dragged, hit)).toEqual(drop);
  });
});

describe('rail pieces', () => {
  it('renames a folder, an empty name being no name', () => {
    expect(renamed(edit('F[a,b] c'), 'F', '  Games ')[0]).toMatchObject({ name: 'Games' });
    expect(renamed(edit('F[a,b]'), 'F', '   ')[0]).toMatchObject({ name: null });
  });

  it('reads open folders, an unreadable value being none', () => {
    expect([readOpenFolders('["a",2,"b"]'), readOpenFolders('{'), readOpenFolders('{"a":1}'), readOpenFolders(null)]).toEqual([['a', 'b'], [], [], []]);
  });

  it('makes up to two initials', () => {
    expect([initials('trail crew camp'), initials('  solo '), initials('élan vital')]).toEqual(['TC', 'S', 'ÉV']);
  });
});
