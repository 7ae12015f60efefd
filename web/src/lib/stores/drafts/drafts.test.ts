import { describe, expect, it } from 'vitest';
import { DraftStore, type DraftBacking } from './drafts';

function memory(): DraftBacking & { held: Map<string, string> } {
  const held = new Map<string, string>();
  return {
    held,
    get: (key) => held.get(key) ?? null,
    set: (key, value) => void held.set(key, value),
    remove: (key) => void held.delete(key),
    keysWith: (prefix) => [...held.keys()].filter((key) => key.startsWith(prefix))
  };
}

describe('drafts', () => {
  it('keeps each conversation\'s text apart, forgets a blank or dropped one, and clears only drafts', () => {
    const backing = memory();
    backing.held.set('tovik:activeView', 'servers');
    const drafts = new DraftStore(backing);
    drafts.set('c1', 'half a thought');
    drafts.set('d1', '  line one\nline two  ');
    expect([drafts.get('c1'), drafts.get('d1'), drafts.get('c2')]).toEqual(['half a thought', '  line one\nline two  ', '']);

    drafts.set('c1', '   ');
    drafts.drop('d1');
    expect(backing.held.has('tovik:draft:c1')).toBe(false);
    expect(drafts.get('d1')).toBe('');

    drafts.set('c2', 'x');
    drafts.clear();
    expect([...backing.held.keys()]).toEqual(['tovik:activeView']);
  });
});
