import { describe, expect, it, vi } from 'vitest';
import type { Friendship, UserSummary } from '$lib/wire/generated';
import { FriendStore, type FriendDeps } from './friends.svelte';

const user = (id: string): UserSummary => ({ id, username: id, display_name: id.toUpperCase(), avatar: null, created_at: '2025-01-01T00:00:00Z' });
const entry = (id: string, status: Friendship['status'] = 'accepted'): Friendship => ({ user: user(id), status, since: '2025-01-02T00:00:00Z' });

function setup(lists: { friends?: Friendship[]; pending?: Friendship[]; outgoing?: Friendship[] } = {}) {
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const deps: FriendDeps = {
    friends: {
      list: vi.fn(async () => lists.friends ?? []),
      pending: vi.fn(async () => lists.pending ?? []),
      outgoing: vi.fn(async () => lists.outgoing ?? []),
      request: vi.fn(async () => undefined),
      accept: vi.fn(async () => undefined),
      reject: vi.fn(async () => undefined),
      remove: vi.fn(async () => undefined)
    },
    ws: { on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as FriendDeps['ws']['on'] },
    now: () => new Date('2025-03-01T12:00:00Z')
  };
  const store = new FriendStore(deps);
  const frame = (type: string, data: unknown) => handlers.get(type)!({ data });
  return { store, deps, frame };
}

const ids = (list: readonly Friendship[]) => list.map((f) => `${f.user.id}:${f.status}`);

describe('friend frames', () => {
  it('a request adds the sender once, at the end, and tells the hooks', async () => {
    const { store, frame } = setup({ pending: [entry('ann', 'pending'), entry('bea', 'pending')] });
    await store.load();
    const told: string[] = [];
    store.hooks.friendRequest.push((from) => void told.push(from.id));
    frame('friend_request', { from_user: user('ann') });
    frame('friend_request', { from_user: user('cy') });
    expect(ids(store.pending)).toEqual(['bea:pending', 'ann:pending', 'cy:pending']);
    expect(store.pending.at(-1)!.since).toBe('2025-03-01T12:00:00.000Z');
    expect(store.pendingCount).toBe(3);
    expect(told).toEqual(['ann', 'cy']);
  });

  it('an acceptance moves the user from outgoing to the end of friends', async () => {
    const { store, frame } = setup({ friends: [entry('ann'), entry('bea')], outgoing: [entry('cy', 'pending'), entry('dee', 'pending')] });
    await store.load();
    frame('friend_accepted', { user: user('cy') });
    frame('friend_accepted', { user: user('ann') });
    expect(ids(store.outgoing)).toEqual(['dee:pending']);
    expect(ids(store.friends)).toEqual(['bea:accepted', 'cy:accepted', 'ann:accepted']);
  });
});

describe('friend actions', () => {
  it('each action changes its list only after the chat server agreed', async () => {
    const { store, deps } = setup({ friends: [entry('ann')], pending: [entry('bea', 'pending'), entry('cy', 'pending')], outgoing: [entry('dee', 'pending')] });
    await store.load();
    const refused = new Error('No pending friend request from this user');
    vi.mocked(deps.friends.accept).mockRejectedValueOnce(refused);
    await expect(store.accept('bea')).rejects.toBe(refused);
    expect(ids(store.pending)).toEqual(['bea:pending', 'cy:pending']);

    await store.accept('bea');
    await store.reject('cy');
    await store.cancelRequest('dee');
    await store.remove('ann');
    expect(ids(store.friends)).toEqual(['bea:accepted']);
    expect([store.pending, store.outgoing]).toEqual([[], []]);
  });

  it('a sent request passes its error on; success reloads outgoing, ignoring a failed reload', async () => {
    const { store, deps } = setup();
    vi.mocked(deps.friends.request).mockRejectedValueOnce(new Error('User not found'));
    await expect(store.sendRequest('ghost')).rejects.toThrow('User not found');
    expect(deps.friends.outgoing).not.toHaveBeenCalled();
    vi.mocked(deps.friends.outgoing).mockResolvedValueOnce([entry('ann', 'pending')]);
    await store.sendRequest('ann');
    expect(ids(store.outgoing)).toEqual(['ann:pending']);
    vi.mocked(deps.friends.outgoing).mockRejectedValueOnce(new Error('down'));
    await expect(store.sendRequest('bea')).resolves.toBeUndefined();
    expect(ids(store.outgoing)).toEqual(['ann:pending']);
  });

  it('a failed load keeps the lists', async () => {
    const { store, deps } = setup({ friends: [entry('ann')] });
    await store.load();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.mocked(deps.friends.pending).mockRejectedValueOnce(new Error('down'));
    await store.load();
    expect(ids(store.friends)).toEqual(['ann:accepted']);
    expect(errors).toHaveBeenCalledWith('Failed to load friends:', expect.any(Error));
    errors.mockRestore();
  });
});
