// `presenceStore`: the live state of other users that the gateway pushes. For now it keeps who is
// typing where: a "user_typing" frame puts the user at the end of the channel's list for 8 s, a
// message from the typist removes them at once, and expired entries are swept every second.
//
// Usage:
//   presenceStore.getTypingUsernames(channelId, myUserId)    // ["ada", "bo"]

import { userScoped } from '$lib/stores/user-scope';
import { wsClient, type WsClient } from '$lib/ws/client';

export interface Typist {
  user_id: string;
  username: string;
  expires: number;
}

export interface PresenceTimings {
  typingMs: number;
  sweepMs: number;
}

export const DEFAULT_PRESENCE_TIMINGS: PresenceTimings = { typingMs: 8_000, sweepMs: 1_000 };

export interface PresenceDeps {
  ws: Pick<WsClient, 'on'>;
  now: () => number;
  timings: PresenceTimings;
}

const defaultDeps = (): PresenceDeps => ({ ws: wsClient, now: () => Date.now(), timings: DEFAULT_PRESENCE_TIMINGS });

export class PresenceStore {
  typingUsers = $state<Record<string, Typist[]>>({});

  private sweepTimer: ReturnType<typeof setInterval> | null = null;
  private readonly deps: PresenceDeps;

  constructor(deps: PresenceDeps = defaultDeps()) {
    this.deps = deps;
    deps.ws.on('user_typing', ({ data }) => {
      const others = (this.typingUsers[data.channel_id] ?? []).filter((typist) => typist.user_id !== data.user_id);
      this.typingUsers[data.channel_id] = [
        ...others,
        { user_id: data.user_id, username: data.username, expires: this.deps.now() + this.deps.timings.typingMs }
      ];
      this.startSweep();
    });
    deps.ws.on('new_message', ({ data }) => this.stopTyping(data.channel_id, data.author_id));
  }

  /** Who types in a channel now, in the order they started, without the excluded user. */
  getTypingUsernames(channelId: string, excludeUserId: string | null): string[] {
    const now = this.deps.now();
    return (this.typingUsers[channelId] ?? [])
      .filter((typist) => typist.expires > now && typist.user_id !== excludeUserId)
      .map((typist) => typist.username);
  }

  private stopTyping(channelId: string, userId: string): void {
    const list = this.typingUsers[channelId];
    if (!list) return;
    const rest = list.filter((typist) => typist.user_id !== userId);
    if (rest.length === list.length) return;
    if (rest.length > 0) this.typingUsers[channelId] = rest;
    else delete this.typingUsers[channelId];
  }

  private startSweep(): void {
    if (this.sweepTimer !== null) return;
    this.sweepTimer = setInterval(() => this.sweep(), this.deps.timings.sweepMs);
  }

  private sweep(): void {
    const now = this.deps.now();
    for (const [channelId, list] of Object.entries(this.typingUsers)) {
      const rest = list.filter((typist) => typist.expires > now);
      if (rest.length === list.length) continue;
      if (rest.length > 0) this.typingUsers[channelId] = rest;
      else delete this.typingUsers[channelId];
    }
    if (Object.keys(this.typingUsers).length === 0) this.stopSweep();
  }

  private stopSweep(): void {
    if (this.sweepTimer !== null) clearInterval(this.sweepTimer);
    this.sweepTimer = null;
  }

  clear(): void {
    this.typingUsers = {};
    this.stopSweep();
  }
}

export const presenceStore = userScoped('presence', new PresenceStore());
