import { describe, expect, it, vi } from 'vitest';
import type { Category, Channel } from '$lib/wire/generated';
import { ChannelStore, firstTextChannel, type ChannelDeps } from './channels.svelte';

const channel = (id: string, position: number, category_id: string | null = null, extra: Partial<Channel> = {}): Channel => ({
  id,
  server_id: 's1',
  name: id,
  topic: null,
  category_id,
  channel_type: 'text',
  position,
  created_at: `2025-01-01T00:00:0${position}Z`,
  is_private: false,
  ...extra
});

const category = (id: string, position: number): Category => ({ id, server_id: 's1', name: id, position, created_at: '2025-01-01T00:00:00Z' });

function setup(initial: { channels?: Channel[]; categories?: Category[] } = {}) {
  const sent: string[] = [];
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const readStatus = { activeChannelId: null as string | null, setActive: vi.fn(), markAsRead: vi.fn(), seedLatest: vi.fn() };
  readStatus.setActive.mockImplementation((id: string | null) => (readStatus.activeChannelId = id));
  let reorderFails = false;
  const deps: ChannelDeps = {
    channels: {
      list: vi.fn(async () => initial.channels ?? []),
      create: vi.fn(async (_s: string, name: string, _t: string | null, _c: string | null, type: 'text' | 'voice') =>
        channel(name, 9, null, { channel_type: type })
      ),
      update: vi.fn(async (id: string, fields: object) => ({ ...channel(id, 0), ...fields })),
      delete: vi.fn(async () => undefined),
      reorder: vi.fn(async () => {
        if (reorderFails) throw new Error('Failed to reorder');
      })
    },
    categories: {
      list: vi.fn(async () => initial.categories ?? []),
      create: vi.fn(async (_s: string, name: string) => category(name, 5)),
      update: vi.fn(async (id: string, name: string) => ({ ...category(id, 0), name })),
      delete: vi.fn(async () => undefined),
      reorder: vi.fn(async () => {
        if (reorderFails) throw new Error('Failed to reorder');
      })
    },
    ws: {
      on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as ChannelDeps['ws']['on'],
      subscribeChannel: (id: string) => sent.push(`+${id}`) > 0,
      unsubscribeChannel: (id: string) => sent.push(`-${id}`) > 0
    },
    readStatus
  };
  const store = new ChannelStore(deps);
  return {
    store,
    deps,
    sent,
    readStatus,
    failReorders: () => (reorderFails = true),
    frame: (type: string, data: unknown) => handlers.get(type)!({ data })
  };
}

const order = (store: ChannelStore, categoryId: string | null) =>
  store.getChannelsForServer('s1').filter((c) => c.category_id === categoryId).map((c) => `${c.id}${c.position}`);

describe('loading and selecting', () => {
  it("opens a server on its first text channel as listed, never on a voice channel", async () => {
    const voice = { channel_type: 'voice' as const };
    const cases: [Channel[], Category[], string | null][] = [
      [[channel('lobby', 0, null, voice), channel('general', 1)], [], 'general'],
      [[channel('in-b', 0, 'b'), channel('in-a', 0, 'a'), channel('loose', 5)], [category('b', 1), category('a', 0)], 'loose'],
      [[channel('in-b', 0, 'b'), channel('in-a', 3, 'a')], [category('b', 1), category('a', 0)], 'in-a'],
      [[channel('only-voice', 0, null, voice)], [], null]
    ];
    for (const [channels, categories, expected] of cases) expect(firstTextChannel(channels, categories)?.id ?? null).toBe(expected);
    const { store } = setup({ channels: [channel('lobby', 0, null, voice), channel('general', 1)] });
    await store.loadForServer('s1', true);
    expect(store.activeChannelId).toBe('general');
  });

  it('selects the remembered channel when still listed, else the first in display order, and seeds the latest sequences', async () => {
    const { store, readStatus } = setup({ channels: [channel('a', 1, null, { last_sequence: 7 }), channel('b', 0)] });
    await store.loadForServer('s1');
    expect(store.activeChannelId).toBe('b');
    expect(readStatus.seedLatest).toHaveBeenCalledWith('a', 7);
    store.setActive('a');
    expect(store.lastChannelByServer).toEqual({ s1: 'a' });
    expect(readStatus.markAsRead).toHaveBeenLastCalledWith('a');
    await store.loadForServer('s1', true);
    expect(store.activeChannelId).toBe('a');
    expect(store.getChannelsForServer('s1').map((c) => c.id)).toEqual(['b', 'a']);
  });

  it('keeps its lists when a load fails', async () => {
    const { store, deps } = setup({ channels: [channel('a', 0)] });
    await store.loadForServer('s1');
    vi.mocked(deps.channels.list).mockRejectedValueOnce(new Error('down'));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.loadForServer('s1', true);
    expect(store.channels.s1!.map((c) => c.id)).toEqual(['a']);
    expect(error).toHaveBeenCalledWith('Failed to load channels:', expect.any(Error));
    error.mockRestore();
  });
});

describe('visibility syncs', () => {
  it('subscribe new channels once, unsubscribe and deselect dropped ones', async () => {
    const { store, sent, frame, readStatus } = setup({ channels: [channel('a', 0), channel('b', 1)] });
    await store.loadForServer('s1');
    store.setActive('b');
    frame('server_channels_sync', { server_id: 's1', channels: [channel('a', 0), channel('c', 2)], categories: [] });
    frame('server_channels_sync', { server_id: 's1', channels: [channel('a', 0), channel('c', 2)], categories: [] });
    expect(sent).toEqual(['+a', '+b', '-b', '+c']);
    expect(store.subscribedChannelIds).toEqual(['a', 'c']);
    expect(store.activeChannelId).toBeNull();
    expect(readStatus.activeChannelId).toBeNull();
    expect(store.lastChannelByServer).toEqual({});
  });

  it('resubscribes everything after a reconnect and drops a deleted channel', async () => {
    const { store, sent, frame } = setup({ channels: [channel('a', 0), channel('b', 1)] });
    await store.loadForServer('s1');
    frame('channel_deleted', { server_id: 's1', channel_id: 'a' });
    frame('channel_deleted', { server_id: 's1', channel_id: 'unknown' });
    store.resubscribeAfterReconnect();
    expect(sent).toEqual(['+a', '+b', '-a', '+b']);
    expect(store.activeChannelId).toBeNull();
  });

  it('leaves channels of a deleted category uncategorised', async () => {
    const { store, frame } = setup({ channels: [channel('a', 0, 'k'), channel('b', 1)], categories: [category('k', 0)] });
    await store.loadForServer('s1');
    frame('category_deleted', { server_id: 's1', category_id: 'k' });
    expect(store.categories.s1).toEqual([]);
    expect(store.channels.s1!.map((c) => c.category_id)).toEqual([null, null]);
  });

  it('keeps one entry when a create and the sync of the same channel both arrive', async () => {
    const { store, frame } = setup({ channels: [channel('a', 0)] });
    await store.loadForServer('s1');
    frame('server_channels_sync', { server_id: 's1', channels: [channel('a', 0), channel('new', 9)], categories: [] });
    await store.create('s1', 'new', null, null, 'text');
    expect(store.channels.s1!.map((c) => c.id)).toEqual(['a', 'new']);
    expect(store.activeChannelId).toBe('new');
  });

  it('a new voice channel is listed as voice and leaves the text channel selected', async () => {
    const { store } = setup({ channels: [channel('a', 0)] });
    await store.loadForServer('s1');
    await store.create('s1', 'lounge', null, null, 'voice');
    expect(store.channels.s1!.map((c) => [c.id, c.channel_type])).toEqual([['a', 'text'], ['lounge', 'voice']]);
    expect(store.activeChannelId).toBe('a');
  });
});

describe('reordering', () => {
  const four = () => [channel('a', 0), channel('b', 1), channel('c', 2), channel('d', 3), channel('x', 0, 'k'), channel('y', 1, 'k')];

  it.each([
    ['position 0 to 2 in its own group lands at index 1 after removal', 'a', null, 2, { null: ['b0', 'a1', 'c2', 'd3'], k: ['x0', 'y1'] }],
    ['into another category first', 'c', 'k', 0, { null: ['a0', 'b1', 'd3'], k: ['c0', 'x1', 'y2'] }],
    ['a position past the end is clamped', 'x', null, 99, { null: ['a0', 'b1', 'c2', 'd3', 'x4'], k: ['y1'] }],
    ['upwards within the group', 'd', null, 0, { null: ['d0', 'a1', 'b2', 'c3'], k: ['x0', 'y1'] }]
  ])('%s', async (_name, id, categoryId, position, expected) => {
    const { store, deps } = setup({ channels: four() });
    await store.loadForServer('s1');
    await store.reorderChannel(id, categoryId, position);
    expect(order(store, null)).toEqual(expected.null);
    expect(order(store, 'k')).toEqual(expected.k);
    expect(deps.channels.reorder).toHaveBeenCalledWith('s1', id, categoryId, position);
  });

  it('moves to the end of a category, and restores the lists when the request fails', async () => {
    const { store, failReorders } = setup({ channels: four() });
    await store.loadForServer('s1');
    await store.moveToCategory('a', null);
    expect(order(store, null)).toEqual(['b0', 'c1', 'd2', 'a3']);
    failReorders();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.moveToCategory('b', 'k');
    expect(order(store, null)).toEqual(['b0', 'c1', 'd2', 'a3']);
    expect(order(store, 'k')).toEqual(['x0', 'y1']);
    expect(error).toHaveBeenCalledWith('Failed to reorder channel:', expect.any(Error));
    error.mockRestore();
  });

  it('reorders categories the same way', async () => {
    const { store } = setup({ categories: [category('p', 0), category('q', 1), category('r', 2)] });
    await store.loadForServer('s1');
    await store.reorderCategory('p', 2);
    expect(store.getCategoriesForServer('s1').map((c) => c.id)).toEqual(['q', 'p', 'r']);
  });
});

describe('removing a server', () => {
  it('unsubscribes its channels, forgets its lists and the selection', async () => {
    const { store, sent } = setup({ channels: [channel('a', 0), channel('b', 1)] });
    await store.loadForServer('s1');
    store.removeServer('s1');
    expect(sent.slice(2)).toEqual(['-a', '-b']);
    expect(store.channels).toEqual({});
    expect(store.subscribedChannelIds).toEqual([]);
    expect(store.activeChannelId).toBeNull();
  });
});
