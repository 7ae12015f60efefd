// `friendStore`: the user's friends, the friend requests others sent (pending) and the ones the user
// sent (outgoing), each a list of `Friendship` {user, status, since}.
//
// The lists change only after the chat server agreed; every error passes to the calling view. A
// "friend_request" frame adds the sender to pending (once) and tells the `friendRequest` hooks, which
// the notifications plug into.
//
// Usage:
//   await friendStore.load();
//   await friendStore.sendRequest('ada');        // throws the server's error
//   await friendStore.accept(userId);  friendStore.pendingCount

import { apiClient } from '$lib/api/client';
import { workspace } from '$lib/stores/shell/workspace';
import { userScoped } from '$lib/stores/user-scope';
import type { Friendship, UserSummary } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export type { Friendship } from '$lib/wire/generated';

export interface FriendDeps {
  friends: Pick<typeof apiClient.friends, 'list' | 'pending' | 'outgoing' | 'request' | 'accept' | 'reject' | 'remove'>;
  ws: Pick<WsClient, 'on'>;
  now: () => Date;
}

const defaultDeps = (): FriendDeps => ({ friends: apiClient.friends, ws: wsClient, now: () => new Date() });

/** The list with the user's entry replaced by a new one at the end. */
function withAtEnd(list: readonly Friendship[], user: UserSummary, status: Friendship['status'], since: string): Friendship[] {
  return [...list.filter((entry) => entry.user.id !== user.id), { user, status, since }];
}

const withoutUser = (list: readonly Friendship[], userId: string) => list.filter((entry) => entry.user.id !== userId);

export class FriendStore {
  friends = $state<Friendship[]>([]);
  pending = $state<Friendship[]>([]);
  outgoing = $state<Friendship[]>([]);

  readonly pendingCount = $derived(this.pending.length);

  /** Told about each incoming friend request (the sender). */
  readonly hooks = { friendRequest: [] as ((from: UserSummary) => void)[] };

  private readonly deps: FriendDeps;

  constructor(deps: FriendDeps = defaultDeps()) {
    this.deps = deps;
    deps.ws.on('friend_request', ({ data }) => {
      this.pending = withAtEnd(this.pending, data.from_user, 'pending', this.deps.now().toISOString());
      for (const hook of this.hooks.friendRequest) {
        try {
          hook(data.from_user);
        } catch (error) {
          console.error('[FRIENDS] friend-request hook failed:', error);
        }
      }
    });
    deps.ws.on('friend_accepted', ({ data }) => {
      this.outgoing = withoutUser(this.outgoing, data.user.id);
      this.friends = withAtEnd(this.friends, data.user, 'accepted', this.deps.now().toISOString());
    });
    deps.ws.on('user_profile_changed', ({ data }) => {
      for (const entry of [...this.friends, ...this.pending, ...this.outgoing]) {
        if (entry.user.id !== data.user_id) continue;
        entry.user.display_name = data.display_name;
        entry.user.avatar = data.avatar;
      }
    });
  }

  isFriend(userId: string): boolean {
    return this.friends.some((entry) => entry.user.id === userId);
  }

  hasOutgoing(userId: string): boolean {
    return this.outgoing.some((entry) => entry.user.id === userId);
  }

  hasPending(userId: string): boolean {
    return this.pending.some((entry) => entry.user.id === userId);
  }

  async load(): Promise<void> {
    try {
      const [friends, pending, outgoing] = await Promise.all([
        this.deps.friends.list(),
        this.deps.friends.pending(),
        this.deps.friends.outgoing()
      ]);
      this.friends = friends;
      this.pending = pending;
      this.outgoing = outgoing;
    } catch (error) {
      console.error('Failed to load friends:', error);
    }
  }

  async sendRequest(username: string): Promise<void> {
    await this.deps.friends.request(username);
    try {
      this.outgoing = await this.deps.friends.outgoing();
    } catch {
      // The request stands; the list catches up at the next load.
    }
  }

  async cancelRequest(userId: string): Promise<void> {
    await this.deps.friends.remove(userId);
    this.outgoing = withoutUser(this.outgoing, userId);
  }

  async accept(userId: string): Promise<void> {
    await this.deps.friends.accept(userId);
    const request = this.pending.find((entry) => entry.user.id === userId);
    this.pending = withoutUser(this.pending, userId);
    if (request) this.friends = withAtEnd(this.friends, request.user, 'accepted', this.deps.now().toISOString());
  }

  async reject(userId: string): Promise<void> {
    await this.deps.friends.reject(userId);
    this.pending = withoutUser(this.pending, userId);
  }

  async remove(userId: string): Promise<void> {
    await this.deps.friends.remove(userId);
    this.friends = withoutUser(this.friends, userId);
  }

  clear(): void {
    this.friends = [];
    this.pending = [];
    this.outgoing = [];
  }
}

export const friendStore = userScoped('friends', new FriendStore());
workspace.loaders.push(() => friendStore.load());
