import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '$lib/api/fetch';
import { ReadStatusStore, parseStoredReadStatus, type ReadStatusDeps } from './read-status.svelte';

function setup(options: { server?: Record<string, number> | (() => Promise<Record<string, number>>); stored?: string } = {}) {
  const local = new Map<string, string>();
  if (options.stored !== undefined) local.set('tovik_read_status:u1', options.stored);
  const pushes: [string, number][] = [];
  let failWith: (() => unknown) | null = null;
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const deps: ReadStatusDeps = {
    readMarkers: {
      list: vi.fn(async () => (typeof options.server === 'function' ? options.server() : (options.server ?? {}))),
      set: vi.fn(async (channelId: string, sequence: number) => {
        pushes.push([channelId, sequence]);
        if (failWith) throw failWith();
      })
    },
    ws: { on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as ReadStatusDeps['ws']['on'] },
    storage: { get: (key) => local.get(key) ?? null, set: (key, value) => void local.set(key, value) },
    timings: { pushDelayMs: 1_500, maxRetryDelayMs: 12_000 }
  };
  const store = new ReadStatusStore(deps);
  return {
    store,
    pushes,
    local,
    fail: (make: (() => unknown) | null) => (failWith = make),
    frame: (channel_id: string, sequence: number, author_id = 'u2') => handlers.get('new_message')!({ data: { channel_id, sequence, author_id } })
  };
}

const seq = (...values: number[]) => values.map((sequence) => ({ sequence }));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('read positions', () => {
  it('count unread messages once a position exists; a channel seen first counts as read', () => {
    const { store, frame } = setup();
    store.initForUser('u1');
    store.updateLatest('c1', 30);
    expect(store.getUnreadCount('c1')).toBe(0);
    store.initFromMessages('c1', seq(28, 29, 30));
    frame('c1', 31);
    store.updateLatest('c1', 33);
    expect(store.getUnreadCount('c1')).toBe(3);
    expect(store.hasUnread('c1')).toBe(true);
    // A direct conversation never opened counts all of its messages.
    store.seedLatest('dm1', 4);
    expect(store.getDmUnreadCount('dm1')).toBe(4);
  });

  it('mark a message arriving in the channel on screen as read at once', () => {
    const { store, frame } = setup();
    store.initForUser('u1');
    store.initFromMessages('c1', seq(5));
    store.setActive('c1');
    frame('c1', 6);
    expect(store.getUnreadCount('c1')).toBe(0);
    frame('c2', 9);
    expect(store.latestSequence.c2).toBe(9);
  });

  it('place the divider at the read position when first marked read, until cleared', () => {
    const { store } = setup();
    store.initForUser('u1');
    store.initFromMessages('c1', seq(7));
    store.updateLatest('c1', 10);
    store.markAsRead('c1');
    expect(store.getDividerSequence('c1')).toBe(7);
    store.updateLatest('c1', 12);
    store.markAsRead('c1');
    expect(store.getDividerSequence('c1')).toBe(7);
    store.clearDivider('c1');
    expect(store.getDividerSequence('c1')).toBeNull();
  });

  it("count one's own message as read in any channel, and live messages in the open one, without a divider", () => {
    const { store, frame } = setup();
    store.initForUser('u1');
    store.initFromMessages('c1', seq(5));
    store.initFromMessages('c2', seq(3));
    store.setActive('c1');
    frame('c1', 6, 'u1');
    frame('c2', 4, 'u1');
    expect([store.getUnreadCount('c1'), store.getUnreadCount('c2')]).toEqual([0, 0]);
    expect([store.getDividerSequence('c1'), store.getDividerSequence('c2')]).toEqual([null, null]);
    frame('c1', 7);
    expect([store.getUnreadCount('c1'), store.getDividerSequence('c1')]).toEqual([0, null]);
    frame('c2', 5);
    expect(store.getUnreadCount('c2')).toBe(1);
    // Opening the channel then marks where the unread part starts.
    store.setActive('c2');
    store.markAsRead('c2');
    expect(store.getDividerSequence('c2')).toBe(4);
  });

  it('drop mentions when read, and keep positions and mentions per user in local storage', () => {
    const { store, local } = setup();
    store.initForUser('u1');
    store.initFromMessages('c1', seq(3));
    store.addMention('c1');
    store.addMention('c1');
    expect(store.getMentionCount('c1')).toBe(2);
    expect(JSON.parse(local.get('tovik_read_status:u1')!)).toEqual({ lastRead: { c1: 3 }, mentions: { c1: 2 } });
    store.markAsRead('c1');
    expect(store.getMentionCount('c1')).toBe(0);
    expect(JSON.parse(local.get('tovik_read_status:u1')!).mentions).toEqual({});
  });

  it.each([
    ['the current form', '{"lastRead":{"a":3},"mentions":{"a":1}}', { lastRead: { a: 3 }, mentions: { a: 1 } }],
    ['the older form, the map alone', '{"a":3,"b":4}', { lastRead: { a: 3, b: 4 }, mentions: {} }],
    ['broken JSON', '{oops', { lastRead: {}, mentions: {} }],
    ['stray values', '{"lastRead":{"a":"x","b":2}}', { lastRead: { b: 2 }, mentions: {} }]
  ])('read a stored copy in %s', (_name, raw, parsed) => {
    expect(parseStoredReadStatus(raw)).toEqual(parsed);
  });
});

describe('merging with the server', () => {
  it('keeps the higher of local and server values and pushes the local one where it is ahead', async () => {
    const { store, pushes } = setup({ server: { c1: 20, c2: 8, c3: 4 }, stored: '{"lastRead":{"c1":25,"c2":3}}' });
    store.initForUser('u1');
    await vi.advanceTimersByTimeAsync(0);
    expect(store.lastReadSequence).toEqual({ c1: 25, c2: 8, c3: 4 });
    await vi.advanceTimersByTimeAsync(1_500);
    expect(pushes).toEqual([['c1', 25]]);
  });

  it('ignores a server answer that arrives after the user changed', async () => {
    const answers: ((markers: Record<string, number>) => void)[] = [];
    const { store } = setup({ server: () => new Promise((resolve) => answers.push(resolve)) });
    store.initForUser('u1');
    store.initForUser('u2');
    answers[1]!({ c2: 5 });
    answers[0]!({ c1: 20 });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.lastReadSequence).toEqual({ c2: 5 });
  });
});

describe('pushing read markers', () => {
  it('sends one PUT per channel with the highest value 1.5 s after the reads', async () => {
    const { store, pushes } = setup();
    store.initForUser('u1');
    store.initFromMessages('c1', seq(1));
    store.updateLatest('c1', 4);
    store.markAsRead('c1');
    store.updateLatest('c1', 6);
    store.markAsRead('c1');
    await vi.advanceTimersByTimeAsync(1_499);
    expect(pushes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(pushes).toEqual([['c1', 6]]);
  });

  it.each([
    ['drops a push the server refuses for good', () => new ApiError('Missing permission', 403), [1_500], 1],
    ['backs off on 429', () => new ApiError('Request failed', 429), [1_500, 3_000, 6_000, 12_000, 12_000], 5],
    ['backs off on a server fault', () => new ApiError('Database error', 500), [1_500, 3_000, 6_000], 3],
    ['backs off on a network failure', () => new TypeError('Failed to fetch'), [1_500, 3_000], 2]
  ])('%s', async (_name, error, waits, attempts) => {
    const { store, pushes, fail } = setup();
    fail(error);
    store.initForUser('u1');
    store.initFromMessages('c1', seq(2));
    for (const wait of waits) await vi.advanceTimersByTimeAsync(wait);
    expect(pushes.length).toBe(attempts);
    await vi.advanceTimersByTimeAsync(waits.at(-1)! - 1);
    expect(pushes.length).toBe(attempts);
  });

  it('recovers the normal pace after a success', async () => {
    const { store, pushes, fail } = setup();
    fail(() => new ApiError('Request failed', 503));
    store.initForUser('u1');
    store.initFromMessages('c1', seq(2));
    await vi.advanceTimersByTimeAsync(1_500 + 3_000);
    fail(null);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(pushes).toEqual([['c1', 2], ['c1', 2], ['c1', 2]]);
    store.initFromMessages('c2', seq(9));
    await vi.advanceTimersByTimeAsync(1_500);
    expect(pushes.at(-1)).toEqual(['c2', 9]);
  });

  it('stops pushing at sign-out', async () => {
    const { store, pushes } = setup();
    store.initForUser('u1');
    store.initFromMessages('c1', seq(2));
    store.clear();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(pushes).toEqual([]);
    expect(store.userId).toBeNull();
  });
});
