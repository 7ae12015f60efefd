// `badgesStore`: the user's earned badges and progress, and the announcements of newly granted ones:
// a toast while the window has focus, otherwise the voice overlay or a desktop notification.
//
// Usage:
//   badgesStore.init();            // when the workspace starts (handler once per page)
//   await badgesStore.refresh();   // GET /users/me/badges; failures ignored
//   badgesStore.toastQueue[0]      // the badge toast shows the first entry, then dismissToast()

import { apiClient } from '$lib/api/client';
import { notificationService, type NotificationService } from '$lib/sounds/notifications.svelte';
import { voiceStore } from '$lib/stores/voice/voice.svelte';
import { userScoped } from '$lib/stores/user-scope';
import { wsClient, type WsClient } from '$lib/ws/client';
import type { BadgeProgress, HeldBadge } from '$lib/wire/generated';
import { findBadge, tierLook } from './catalogue';

export interface BadgeToast {
  badgeId: string;
  tier: number;
  title: string;
  emoji: string;
  color: string | null;
  blurb: string;
}

export const BADGE_TOAST_MS = 4500;

export interface BadgeDeps {
  badges: Pick<typeof apiClient.badges, 'mine'>;
  ws: Pick<WsClient, 'on'>;
  notify: Pick<NotificationService, 'notify'>;
  hasFocus: () => boolean;
  /** Shows the badge on the voice overlay; false when the overlay could not show it. */
  flashOnOverlay: (badge: { emoji: string; title: string; blurb: string; color: string | null }) => boolean;
  now: () => Date;
}

const defaultDeps = (): BadgeDeps => ({
  badges: apiClient.badges,
  ws: wsClient,
  notify: notificationService,
  hasFocus: () => typeof document !== 'undefined' && document.hasFocus(),
  flashOnOverlay: ({ emoji, title, blurb, color }) => voiceStore.flashBadgeOnOverlay(emoji, title, blurb, color ?? ''),
  now: () => new Date()
});

export class BadgesStore {
  earned = $state<Record<string, HeldBadge>>({});
  progress = $state<BadgeProgress>({ bug_reports: 0, stream_seconds: 0 });
  loaded = $state(false);
  toastQueue = $state<BadgeToast[]>([]);

  private started = false;

  constructor(private readonly deps: BadgeDeps = defaultDeps()) {}

  /** Each time the workspace starts: the grant handler once per page, then a fresh load. */
  init(): void {
    if (!this.started) {
      this.started = true;
      this.deps.ws.on('badge_granted', ({ data }) => this.granted(data.badge_id, data.tier));
    }
    void this.refresh();
  }

  async refresh(): Promise<void> {
    try {
      const answer = await this.deps.badges.mine();
      const earned: Record<string, HeldBadge> = {};
      for (const badge of answer.badges ?? []) earned[badge.badge_id] = badge;
      this.earned = earned;
      this.progress = { bug_reports: answer.progress?.bug_reports ?? 0, stream_seconds: answer.progress?.stream_seconds ?? 0 };
      this.loaded = true;
    } catch {
      // Badges are a nicety: the last known ones stay.
    }
  }

  granted(badgeId: string, tier: number): void {
    this.earned[badgeId] = { badge_id: badgeId, tier, granted_at: this.deps.now().toISOString() };
    const badge = findBadge(badgeId);
    if (!badge) return;
    const look = tierLook(badge, tier);
    if (this.deps.hasFocus()) {
      this.toastQueue = [...this.toastQueue, { badgeId, tier, ...look, blurb: badge.blurb }];
      return;
    }
    if (!this.deps.flashOnOverlay({ ...look, blurb: badge.blurb })) {
      this.deps.notify.notify('badges', `Trail Marker — ${look.title}`, badge.blurb);
    }
  }

  dismissToast(): void {
    this.toastQueue = this.toastQueue.slice(1);
  }

  clear(): void {
    this.earned = {};
    this.progress = { bug_reports: 0, stream_seconds: 0 };
    this.loaded = false;
    this.toastQueue = [];
  }
}

export const badgesStore = userScoped('badges', new BadgesStore());
