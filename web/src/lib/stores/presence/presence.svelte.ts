// `presenceStore`: the live state of other users that the gateway pushes, and the user's own status.
//
// - Presence: user id → "online", "away" or "busy"; users not in the map are offline. The own user's
//   status is `myStatus`, chosen by hand (and persisted by the chat server).
// - Typing: a "user_typing" frame puts the user at the end of the channel's list for 8 s, a message
//   from the typist removes them at once, and expired entries are swept every second.
// - Idle detection: while the chosen status is "online", 300 s without keyboard or mouse input in the
//   window (and without speaking in a voice room) announce "away" for this session only; the next
//   input announces "online" again. A status chosen by hand ("busy", "away") is never changed.
//
// Usage:
//   presenceStore.getStatus(userId)                         // "online" | "away" | "busy" | "offline"
//   presenceStore.setMyStatus('busy');
//   presenceStore.getTypists(channelId, myUserId)           // [{user_id, username}, ...]
//   presenceStore.startIdleDetection();  presenceStore.stopIdleListeners();

import { invokeHost } from '$lib/host/host';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { workspace } from '$lib/stores/shell/workspace';
import { userScoped } from '$lib/stores/user-scope';
import type { UserPresence } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export type PresenceStatus = UserPresence['status'];
export type ShownStatus = 'online' | 'away' | 'busy';

export interface Typist {
  user_id: string;
  username: string;
  expires: number;
}

export interface PresenceTimings {
  typingMs: number;
  sweepMs: number;
  idlePollMs: number;
  /** Seconds without input after which the user counts as away. */
  idleAfterSeconds: number;
}

export const DEFAULT_PRESENCE_TIMINGS: PresenceTimings = { typingMs: 8_000, sweepMs: 1_000, idlePollMs: 15_000, idleAfterSeconds: 300 };

/** The window's input events: every one counts as activity. */
const INPUT_EVENTS = ['mousemove', 'keydown', 'mousedown'] as const;

export interface PresenceDeps {
  ws: Pick<WsClient, 'on' | 'presenceUpdate'>;
  now: () => number;
  timings: PresenceTimings;
  myId: () => string | null;
  /** The system's idle seconds, when the host knows them (anything else means it does not). */
  systemIdleSeconds: () => Promise<unknown>;
  /** Where input is listened for (the window). */
  input: { add(type: string, listener: () => void): void; remove(type: string, listener: () => void): void };
}

const defaultDeps = (): PresenceDeps => ({
  ws: wsClient,
  now: () => Date.now(),
  timings: DEFAULT_PRESENCE_TIMINGS,
  myId: () => authStore.user?.id ?? null,
  systemIdleSeconds: () => invokeHost('system_idle_seconds'),
  input: {
    add: (type, listener) => window.addEventListener(type, listener, { passive: true }),
    remove: (type, listener) => window.removeEventListener(type, listener)
  }
});

export class PresenceStore {
  presenceMap = $state<Record<string, ShownStatus>>({});
  myStatus = $state<PresenceStatus>('online');
  typingUsers = $state<Record<string, Typist[]>>({});
  isIdle = $state(false);
  lastInputAt = 0;
  lastVoiceActivityAt = 0;

  private sweepTimer: ReturnType<typeof setInterval> | null = null;
  private idleTimer: ReturnType<typeof setInterval> | null = null;
  private detecting = false;
  private listening = false;
  private detectionRun = 0;
  private afkCallback: ((idleSeconds: number) => void) | null = null;
  private readonly onInput = () => this.noteInput();
  private readonly deps: PresenceDeps;

  constructor(deps: PresenceDeps = defaultDeps()) {
    this.deps = deps;
    deps.ws.on('presence_update', ({ data }) => {
      if (data.user_id === this.deps.myId()) {
        this.myStatus = data.status;
        return;
      }
      if (data.status === 'offline') delete this.presenceMap[data.user_id];
      else this.presenceMap[data.user_id] = data.status;
    });
    deps.ws.on('presence_bulk', ({ data }) => {
      const map: Record<string, ShownStatus> = {};
      for (const entry of data) if (entry.status !== 'offline') map[entry.user_id] = entry.status;
      this.presenceMap = map;
    });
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

  // --- Status ----------------------------------------------------------------------------------------

  /** A user's status: the own one as chosen, others as pushed ("offline" when unknown). */
  getStatus(userId: string): PresenceStatus {
    if (userId === this.deps.myId()) return this.myStatus;
    return this.presenceMap[userId] ?? 'offline';
  }

  setMyStatus(status: PresenceStatus): void {
    this.myStatus = status;
    this.isIdle = false;
    this.deps.ws.presenceUpdate(status, true);
    if (status === 'online' && this.listening) this.noteInput();
  }

  /** While idle after a reconnect, the new connection hears "away" again. */
  resendAfterReconnect(): void {
    if (this.isIdle && this.myStatus === 'online') this.deps.ws.presenceUpdate('away', false);
  }

  // --- Typing ----------------------------------------------------------------------------------------

  /** Who types in a channel now, in the order they started, without the excluded user. */
  getTypists(channelId: string, excludeUserId: string | null): { user_id: string; username: string }[] {
    const now = this.deps.now();
    return (this.typingUsers[channelId] ?? [])
      .filter((typist) => typist.expires > now && typist.user_id !== excludeUserId)
      .map(({ user_id, username }) => ({ user_id, username }));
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

  // --- Idle detection --------------------------------------------------------------------------------

  /** The voice store's AFK rule hears every idle reading. */
  setAfkMoveCallback(callback: ((idleSeconds: number) => void) | null): void {
    this.afkCallback = callback;
  }

  /** Speaking in a voice room counts as input. */
  markVoiceActivity(): void {
    this.lastVoiceActivityAt = this.deps.now();
    this.noteInput();
  }

  async startIdleDetection(): Promise<void> {
    this.stopIdleListeners();
    this.detecting = true;
    const run = ++this.detectionRun;
    let systemSeconds: unknown;
    try {
      systemSeconds = await this.deps.systemIdleSeconds();
    } catch {
      systemSeconds = null;
    }
    if (run !== this.detectionRun) return;
    const { idlePollMs } = this.deps.timings;
    if (typeof systemSeconds === 'number' && Number.isFinite(systemSeconds)) {
      const poll = async () => {
        try {
          const seconds = await this.deps.systemIdleSeconds();
          if (run === this.detectionRun && typeof seconds === 'number' && Number.isFinite(seconds)) this.judge(seconds);
        } catch {
          // One missed reading; the next poll tries again.
        }
      };
      this.idleTimer = setInterval(poll, idlePollMs);
      void poll();
      return;
    }
    this.lastInputAt = this.deps.now();
    this.listening = true;
    for (const type of INPUT_EVENTS) this.deps.input.add(type, this.onInput);
    this.idleTimer = setInterval(() => this.judge((this.deps.now() - this.lastInputAt) / 1000), idlePollMs);
    this.judge(0);
  }

  /** Ends polling and input listening (at sign-out); typing keeps being swept. */
  stopIdleListeners(): void {
    this.detectionRun += 1;
    if (this.idleTimer !== null) clearInterval(this.idleTimer);
    this.idleTimer = null;
    if (this.listening) for (const type of INPUT_EVENTS) this.deps.input.remove(type, this.onInput);
    this.listening = false;
  }

  stopIdleDetection(): void {
    this.stopIdleListeners();
    this.detecting = false;
    this.stopSweep();
  }

  private noteInput(): void {
    this.lastInputAt = this.deps.now();
    if (this.detecting && this.isIdle) this.judge(0);
  }

  private judge(idleSeconds: number): void {
    const sinceVoice = this.lastVoiceActivityAt > 0 ? (this.deps.now() - this.lastVoiceActivityAt) / 1000 : Infinity;
    const effective = Math.min(idleSeconds, sinceVoice);
    try {
      this.afkCallback?.(effective);
    } catch (error) {
      console.error('[PRESENCE] AFK callback failed:', error);
    }
    if (this.myStatus !== 'online') return;
    const { idleAfterSeconds } = this.deps.timings;
    if (effective >= idleAfterSeconds && !this.isIdle) {
      this.isIdle = true;
      this.deps.ws.presenceUpdate('away', false);
    } else if (effective < idleAfterSeconds && this.isIdle) {
      this.isIdle = false;
      this.deps.ws.presenceUpdate('online', false);
    }
  }

  /** At sign-out: nothing of the last account's people stays. */
  clear(): void {
    this.presenceMap = {};
    this.myStatus = 'online';
    this.isIdle = false;
    this.typingUsers = {};
    this.stopSweep();
  }
}

export const presenceStore = userScoped('presence', new PresenceStore());
authStore.hooks.stopped.push(() => presenceStore.stopIdleListeners());
authStore.hooks.reconnected.push(() => presenceStore.resendAfterReconnect());
workspace.startIdleDetection = () => void presenceStore.startIdleDetection();
