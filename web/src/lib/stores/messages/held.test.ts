import { describe, expect, it } from 'vitest';
import { HeldMessages } from './held.svelte';
import { testMessage } from './test-message';

const message = testMessage;

const shown = (held: HeldMessages) => held.list.map((m) => `${m.sequence}${m.content.startsWith('text') ? '' : `:${m.content}`}`);

describe('held messages', () => {
  it.each([
    ['live messages in order go at the end', [1, 2], [], [3, 4], ['1', '2', '3', '4']],
    ['a live message that was overtaken goes before the one that overtook it', [1, 2], [], [5, 4], ['1', '2', '4', '5']],
    ['an id already held is not added again', [1, 2], [], [2], ['1', '2']],
    ['an older page goes before the held messages', [51, 52], [1, 2, 50], [], ['1', '2', '50', '51', '52']],
    ['an older page reaching past the first held message is merged in order', [10, 30], [5, 20], [], ['5', '10', '20', '30']]
  ])('%s', (_name, first, older, live, expected) => {
    const held = new HeldMessages(first.map((s) => message(s)));
    held.addOlder(older.map((s) => message(s)));
    for (const s of live) held.add(message(s));
    expect(shown(held)).toEqual(expected);
  });

  it('takes the fetched copy of a message it holds, where it is, once', () => {
    const held = new HeldMessages([message(5), message(6)]);
    held.addOlder([message(4), message(6, { content: 'fresh' }), message(4)]);
    expect(shown(held)).toEqual(['4', '5', '6:fresh']);
    expect(held.get('m6')!.content).toBe('fresh');
  });

  it('changes a message by replacing it and the list, leaving the others as they were', () => {
    const held = new HeldMessages([message(1), message(2), message(3)]);
    const [first, second, third] = held.list;
    const before = held.list;
    held.update('m2', (m) => ({ ...m, content: 'edited' }));
    expect(held.list).not.toBe(before);
    expect(before[1]!.content).toBe('text 2');
    expect(held.list[0]).toBe(first);
    expect(held.list[1]).not.toBe(second);
    expect(held.list[2]).toBe(third);
    expect(held.get('m2')!.content).toBe('edited');
    expect(held.update('gone', (m) => m)).toBe(false);
  });

  it('puts a removed message back where it was, unless it came back meanwhile', () => {
    const held = new HeldMessages([message(1), message(2), message(3)]);
    const removed = held.get('m2')!;
    expect(held.remove('m2')).toBe(1);
    expect(held.has('m2')).toBe(false);
    held.insertAt(1, removed);
    expect(shown(held)).toEqual(['1', '2', '3']);
    held.insertAt(0, removed);
    expect(shown(held)).toEqual(['1', '2', '3']);
    expect(held.remove('gone')).toBe(-1);
  });
});
