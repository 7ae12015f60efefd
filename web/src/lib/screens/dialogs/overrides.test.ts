import { describe, expect, it } from 'vitest';
import { cellState, cycleCell, overrideChanges, type OverrideMap } from './overrides';

const VIEW = 1;
const MANAGE = 4;

describe('override cells', () => {
  it('cycle neutral → allow → deny → neutral, leaving the other bit alone', () => {
    let map: OverrideMap = { r: { allow: 0, deny: MANAGE } };
    const seen: string[] = [];
    for (let click = 0; click < 3; click += 1) {
      map = cycleCell(map, 'r', VIEW);
      seen.push(`${cellState(map.r, VIEW)}/${cellState(map.r, MANAGE)}`);
    }
    expect(seen).toEqual(['allow/deny', 'deny/deny', 'neutral/deny']);
    expect(map).toEqual({ r: { allow: 0, deny: MANAGE } });
  });

  it('a role whose only bit returns to neutral leaves the map', () => {
    let map: OverrideMap = {};
    for (let click = 0; click < 3; click += 1) map = cycleCell(map, 'r', VIEW);
    expect(map).toEqual({});
  });
});

describe('override changes on save', () => {
  const cases: { name: string; loaded: OverrideMap; edited: OverrideMap; changes: unknown[] }[] = [
    { name: 'nothing touched sends nothing', loaded: { a: { allow: 1, deny: 0 } }, edited: { a: { allow: 1, deny: 0 } }, changes: [] },
    { name: 'a role cycled back to neutral is deleted', loaded: { a: { allow: 1, deny: 0 } }, edited: {}, changes: [{ kind: 'delete', roleId: 'a' }] },
    {
      name: 'new and changed roles are set, unchanged ones skipped',
      loaded: { a: { allow: 1, deny: 0 }, b: { allow: 0, deny: 4 } },
      edited: { a: { allow: 1, deny: 0 }, b: { allow: 0, deny: 5 }, c: { allow: 4, deny: 0 } },
      changes: [
        { kind: 'set', roleId: 'b', allow: 0, deny: 5 },
        { kind: 'set', roleId: 'c', allow: 4, deny: 0 }
      ]
    }
  ];
  it.each(cases)('$name', ({ loaded, edited, changes }) => {
    expect(overrideChanges(loaded, edited)).toEqual(changes);
  });
});
