import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '$lib/api/fetch';
import { ReadStatusStore, parseStoredReadStatus, positionAtJoin, type ReadStatusDeps } from './read-status.svelte';

type Page = { sequence: number; created_at: string }[];

function setup(
  options: { server?: Record<string, number> | (() => Promise<Record<string, number>>); stored?: string; history?: Record<string, Page> } = {}
) {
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
    history: vi.fn(async (channelId: string, before: number | undefined, limit: number) => {
      const all = (options.history?.[channelId] ?? []).filter((m) => before === undefined || m.sequence < before);
      return all.slice(Math.max(0, all.length - limit));
    }),
    ws: { on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as ReadStatusDeps['ws']['on'] },
    storage: { get: (key) => local.get(key) ?? null, set: (key, value) => void local.set(key, value) },
    timings: { pushDelayMs: 1_500, maxRetryDelayMs: 12_000 }
  };
  const store = new ReadStatusStore(deps);
  return {
    store,
    deps,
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

/** Messages `from`..`to`, one a minute from 10:00, oldest first. */
function stamped(from: number, to: number): Page {
  return Array.from({ length: to - from + 1 }, (_, i) => ({
    sequence: from + i,
    created_at: new Date(Date.UTC(2025, 0, 1, 10, from + i)).toISOString()
  }));
}
const at = (minute: number) => new Date(Date.UTC(2025, 0, 1, 10, minute)).toISOString();

describe('a channel without a read position counts as read up to the member\'s join', () => {
  it.each([
    ['the newest message posted by the join', stamped(1, 20), at(12), true, 12],
    ['everything came later, and the page reaches the start', stamped(1, 20), at(0), true, 0],
    ['everything came later, older history not loaded', stamped(31, 80), at(0), false, 30],
    ['nothing posted since the join', stamped(1, 20), at(59), true, 20],
    ['an empty page', [], at(5), false, 0]
  ])('%s', (_name, page, joined, complete, position) => {
    expect(positionAtJoin(page, joined, complete)).toBe(position);
  });

  it('places each channel once: at its latest when nothing is new, at the join when messages followed, 0 when made after it', async () => {
    const { store } = setup({ history: { quiet: stamped(1, 5), busy: stamped(1, 3_049), lively: stamped(1, 90) } });
    store.initForUser('u1');
    store.seedLatest('quiet', 5);
    store.seedLatest('busy', 3_049);
    store.seedLatest('lively', 90);
    store.seedLatest('later', 4);
    store.seedLatest('known', 9);
    store.lastReadSequence.known = 7;
    await store.placeAtJoin(at(30), [
      { id: 'quiet', created_at: at(0) },
      { id: 'busy', created_at: at(0) },
      { id: 'lively', created_at: at(0) },
      { id: 'later', created_at: at(40) },
      { id: 'known', created_at: at(0) }
    ]);
    // 3,019 came after the join: two pages show at least 100 (shown as "99+"); 60 are counted exactly.
    expect(['quiet', 'busy', 'lively', 'later', 'known'].map((id) => store.getUnreadCount(id))).toEqual([0, 100, 60, 4, 2]);
    store.updateLatest('quiet', 6);
    expect(store.hasUnread('quiet')).toBe(true);
  });

  it('a channel first loaded after its join time is known is placed at the join, not at its newest message', async () => {
    const { store } = setup();
    store.initForUser('u1');
    await store.placeAtJoin(at(10), [{ id: 'c1', created_at: at(40) }]);
    delete store.lastReadSequence.c1;
    store.initFromMessages('c1', stamped(1, 20));
    expect(store.getUnreadCount('c1')).toBe(10);
  });

  it('the server\'s read markers come first: a channel they name is not looked up', async () => {
    const { store, deps } = setup({ server: { c1: 3 }, history: { c1: stamped(1, 9) } });
    store.initForUser('u1');
    store.seedLatest('c1', 9);
    await store.placeAtJoin(at(0), [{ id: 'c1', created_at: at(0) }]);
    expect(deps.history).not.toHaveBeenCalled();
    expect(store.getUnreadCount('c1')).toBe(6);
  });
});
