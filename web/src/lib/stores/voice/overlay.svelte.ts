// The desktop host's voice overlay, seen from the main window: the switch ("tovik:voiceOverlay"), the
// badge flashed on it, the payload (a row per participant of the own channel, the own row first when
// the server's list lacks it) and the window's sync: inside the host an effect follows everything the
// payload reads and syncs 100 ms after the last change, showing the window with the payload or
// hiding it when there is none. The voice store owns one and hands it what it knows.
//
// Usage:
//   const overlay = new VoiceOverlay({ room, storage, host, timings });
//   if (host.inside()) overlay.follow();
//   overlay.flashBadgeOnOverlay(badge.emoji, badge.title, badge.blurb, badge.color);   // false while hidden

import type { OverlayBadge, OverlayParticipant, OverlayPayload } from '$lib/voice/overlay';
import type { User, VoiceState } from '$lib/wire/generated';

export const OVERLAY_KEY = 'tovik:voiceOverlay';

/** What the payload is made of, read from the voice store. */
export interface OverlayRoom {
  currentChannelId(): string | null;
  statesOf(channelId: string): VoiceState[];
  speakers(): readonly string[];
  sharers(): readonly string[];
  me(): User | null;
  selfMute(): boolean;
  selfDeaf(): boolean;
}

export interface VoiceOverlayDeps {
  room: OverlayRoom;
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  host: { inside(): boolean; invoke(command: string, args?: Record<string, unknown>): Promise<unknown> };
  timings: { overlaySyncMs: number; badgeMs: number };
}

export class VoiceOverlay {
  overlayEnabled = $state(false);
  overlayBadge = $state<OverlayBadge | null>(null);

  private syncTimer: ReturnType<typeof setTimeout> | null = null;
  private badgeTimer: ReturnType<typeof setTimeout> | null = null;
  private visible = false;
  private readonly deps: VoiceOverlayDeps;

  constructor(deps: VoiceOverlayDeps) {
    this.deps = deps;
    this.overlayEnabled = deps.storage.get(OVERLAY_KEY) === 'true';
  }

  setOverlayEnabled(on: boolean): void {
    this.overlayEnabled = on;
    this.deps.storage.set(OVERLAY_KEY, on ? 'true' : 'false');
  }

  /** What the overlay window shows, or null when it is off or the user is in no channel. */
  overlayPayload(): OverlayPayload | null {
    const room = this.deps.room;
    const channelId = room.currentChannelId();
    if (!this.overlayEnabled || !channelId) return null;
    const speakers = new Set(room.speakers());
    const sharers = new Set(room.sharers());
    const participants: OverlayParticipant[] = room.statesOf(channelId).map((state) => ({
      id: state.user_id,
      name: state.display_name || state.username,
      avatar: state.avatar,
      speaking: speakers.has(state.user_id),
      muted: state.self_mute,
      deafened: state.self_deaf,
      live: sharers.has(state.user_id)
    }));
    const me = room.me();
    if (me && !participants.some((p) => p.id === me.id)) {
      participants.unshift({
        id: me.id,
        name: me.display_name || me.username,
        avatar: me.avatar ?? null,
        speaking: speakers.has(me.id),
        muted: room.selfMute(),
        deafened: room.selfDeaf(),
        live: sharers.has(me.id)
      });
    }
    return { participants, badge: this.overlayBadge };
  }

  /** Syncs the window whenever what the payload reads changes, for the page's life; returns the stop. */
  follow(): () => void {
    return $effect.root(() => {
      $effect(() => {
        void this.overlayPayload();
        this.scheduleSync();
      });
    });
  }

  /** Schedules a sync of the overlay window (100 ms after the last change). */
  scheduleSync(): void {
    if (this.syncTimer) clearTimeout(this.syncTimer);
    this.syncTimer = setTimeout(() => {
      this.syncTimer = null;
      void this.sync();
    }, this.deps.timings.overlaySyncMs);
  }

  private async sync(): Promise<void> {
    if (!this.deps.host.inside()) return;
    const payload = this.overlayPayload();
    if (payload) {
      this.visible = true;
      await this.deps.host.invoke('show_voice_overlay', { payload }).catch(() => console.warn('[OVERLAY] show failed'));
    } else if (this.visible) {
      this.visible = false;
      await this.deps.host.invoke('hide_voice_overlay').catch(() => {});
    }
  }

  /** Shows the badge on the overlay for a while when the overlay is showing; whether it did. */
  flashBadgeOnOverlay(emoji: string, title: string, blurb: string, color: string): boolean {
    if (!this.visible) return false;
    this.overlayBadge = { emoji, title, blurb, color };
    if (this.badgeTimer) clearTimeout(this.badgeTimer);
    this.badgeTimer = setTimeout(() => {
      this.badgeTimer = null;
      this.overlayBadge = null;
    }, this.deps.timings.badgeMs);
    this.scheduleSync();
    return true;
  }
}
