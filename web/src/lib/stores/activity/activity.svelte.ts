// `activityStore`: the game or music activity of users, as the gateway pushes it, and the reporting of
// the user's own activity while the privacy setting allows it.
//
// The own activity comes from two host events ("game-activity" {name, steam_appid, icon} and
// "media-activity" {title, art, artist}): a game with a name wins, else music with a title, else none.
// It is announced only when it changed (its identity is [kind, name, artist]); switching reporting off
// withdraws what was announced.
//
// Usage:
//   activityStore.get(userId)                    // UserActivity or null
//   await activityStore.setLocalEnabled(true);

import { invokeHost, listenHost } from '$lib/host/host';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { privacyStore } from '$lib/stores/privacy/privacy.svelte';
import { userScoped } from '$lib/stores/user-scope';
import type { UserActivity } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export interface LocalGame {
  name: string;
  steam_appid: string | null;
  icon: string | null;
}

export interface LocalMusic {
  title: string;
  art: string | null;
  artist: string | null;
}

export interface ActivityDeps {
  ws: Pick<WsClient, 'on' | 'activityUpdate' | 'activityClear'>;
  myId: () => string | null;
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  now: () => Date;
}

const defaultDeps = (): ActivityDeps => ({
  ws: wsClient,
  myId: () => authStore.user?.id ?? null,
  invoke: invokeHost,
  listen: listenHost,
  now: () => new Date()
});

/**
 * An activity's icon as an image source: only an inline PNG, so another user's activity never makes
 * the client load an address of that user's choosing.
 */
export function activityIcon(activity: Pick<UserActivity, 'icon'> | null): string | null {
  const icon = activity?.icon;
  return icon && icon.startsWith('data:image/png;base64,') ? icon : null;
}

const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

export function readGame(payload: unknown): LocalGame | null {
  const value = (payload ?? {}) as Record<string, unknown>;
  const name = text(value.name);
  if (!name) return null;
  return { name, steam_appid: text(value.steam_appid), icon: text(value.icon) };
}

export function readMusic(payload: unknown): LocalMusic | null {
  const value = (payload ?? {}) as Record<string, unknown>;
  const title = text(value.title);
  if (!title) return null;
  return { title, art: text(value.art), artist: text(value.artist) };
}

export class ActivityStore {
  activities = $state<Record<string, UserActivity>>({});
  localEnabled = $state(false);
  localGame = $state<LocalGame | null>(null);
  localMusic = $state<LocalMusic | null>(null);
  broadcastKey = $state<string | null>(null);

  private unlisten: (() => void)[] = [];
  private readonly deps: ActivityDeps;

  constructor(deps: ActivityDeps = defaultDeps()) {
    this.deps = deps;
    deps.ws.on('activity_bulk', ({ data }) => {
      const me = this.deps.myId();
      const mine = me ? this.activities[me] : undefined;
      const next: Record<string, UserActivity> = Object.fromEntries(data.map((entry) => [entry.user_id, entry]));
      if (me && mine) next[me] = mine;
      this.activities = next;
    });
    deps.ws.on('activity_update', ({ data }) => {
      this.activities[data.user_id] = data;
    });
    deps.ws.on('activity_clear', ({ data }) => {
      delete this.activities[data.user_id];
    });
  }

  get(userId: string): UserActivity | null {
    return this.activities[userId] ?? null;
  }

  get localActive(): boolean {
    return this.broadcastKey !== null && this.broadcastKey !== '[]';
  }

  async setLocalEnabled(enabled: boolean): Promise<void> {
    this.localEnabled = enabled;
    this.deps.invoke('set_game_activity_enabled', { enabled }).catch(() => {});
    if (enabled) {
      if (this.unlisten.length === 0) {
        this.unlisten = [
          this.deps.listen('game-activity', (payload) => {
            this.localGame = readGame(payload);
            this.report();
          }),
          this.deps.listen('media-activity', (payload) => {
            this.localMusic = readMusic(payload);
            this.report();
          })
        ];
      }
      return;
    }
    for (const stop of this.unlisten) stop();
    this.unlisten = [];
    this.localGame = null;
    this.localMusic = null;
    this.withdraw();
    this.broadcastKey = null;
  }

  private report(): void {
    if (!this.localEnabled) return;
    const game = this.localGame;
    const music = this.localMusic;
    const current = game
      ? { kind: 'game' as const, name: game.name, steam_appid: game.steam_appid, icon: game.icon, artist: null }
      : music
        ? { kind: 'listening' as const, name: music.title, steam_appid: null, icon: music.art, artist: music.artist }
        : null;
    const key = current ? JSON.stringify([current.kind, current.name, current.artist ?? '']) : '[]';
    if (key === this.broadcastKey) return;
    if (!current) {
      this.withdraw();
      this.broadcastKey = key;
      return;
    }
    this.broadcastKey = key;
    const started_at = this.deps.now().toISOString();
    const me = this.deps.myId();
    if (me) this.activities[me] = { user_id: me, started_at, ...current };
    this.deps.ws.activityUpdate({ started_at, ...current });
  }

  private withdraw(): void {
    if (!this.localActive) return;
    this.deps.ws.activityClear();
    const me = this.deps.myId();
    if (me) delete this.activities[me];
  }

  /** At sign-out: reporting stops without a word to the server (the connection is gone). */
  clear(): void {
    for (const stop of this.unlisten) stop();
    this.unlisten = [];
    this.localEnabled = false;
    this.activities = {};
    this.broadcastKey = null;
    this.localGame = null;
    this.localMusic = null;
  }
}

export const activityStore = userScoped('activities', new ActivityStore());
privacyStore.effects.gameActivity = (enabled) => activityStore.setLocalEnabled(enabled);
