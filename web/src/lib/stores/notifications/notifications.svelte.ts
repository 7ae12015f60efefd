// `notificationService`: desktop toasts through the host's toast window while the app is not focused,
// with the device's notification settings ("tovik:notifications" in local storage).
//
// Usage:
//   notificationService.notify('events', 'Event is live', '“Raid night” is happening now');
//   notificationService.update({ corner: 'top-left' });
//   notificationService.setTrigger('badges', false);
//   notificationService.preview();          // the sample toast, focused or not

import { insideHost, invokeHost, logToHost } from '$lib/host/host';
import { storage } from '$lib/storage';

export const NOTIFICATIONS_KEY = 'tovik:notifications';

export const NOTIFY_KINDS = ['dms', 'mentions', 'calls', 'friendRequests', 'badges', 'events'] as const;
export type NotifyKind = (typeof NOTIFY_KINDS)[number];
export const CORNERS = ['top-left', 'top-right', 'bottom-left', 'bottom-right'] as const;
export type Corner = (typeof CORNERS)[number];

/** Labels and hints of the settings page, in its order. */
export const KIND_INFO: Record<NotifyKind, { label: string; hint: string }> = {
  dms: { label: 'Direct messages', hint: 'New DMs from other users' },
  mentions: { label: 'Mentions', hint: '@you in server channels' },
  calls: { label: 'Incoming calls', hint: 'DM voice calls' },
  friendRequests: { label: 'Friend requests', hint: 'New incoming requests' },
  badges: { label: 'Trail markers', hint: 'Badges earned while Tovik is in the background' },
  events: { label: 'Events', hint: 'Scheduled event reminders and go-live alerts' }
};

export interface NotificationSettings {
  enabled: boolean;
  corner: Corner;
  durationMs: number;
  dmFrom: 'everyone' | 'friends';
  flashTaskbar: boolean;
  triggers: Record<NotifyKind, boolean>;
}

export const TOAST_BODY_LIMIT = 240;

export function defaultNotificationSettings(): NotificationSettings {
  return {
    enabled: false,
    corner: 'bottom-right',
    durationMs: 5000,
    dmFrom: 'everyone',
    flashTaskbar: true,
    triggers: { dms: true, mentions: true, calls: true, friendRequests: true, badges: true, events: true }
  };
}

/** The stored settings, each field read by its own rule; anything unreadable gives the default. */
export function readNotificationSettings(raw: string | null): NotificationSettings {
  const settings = defaultNotificationSettings();
  let stored: Record<string, unknown> = {};
  try {
    const parsed = raw === null ? null : JSON.parse(raw);
    if (typeof parsed === 'object' && parsed !== null) stored = parsed as Record<string, unknown>;
  } catch {
    return settings;
  }
  settings.enabled = stored.enabled === true;
  settings.corner = CORNERS.find((corner) => corner === stored.corner) ?? settings.corner;
  const duration = stored.durationMs;
  if (typeof duration === 'number' && duration >= 2000 && duration <= 15000) settings.durationMs = duration;
  settings.dmFrom = stored.dmFrom === 'friends' ? 'friends' : 'everyone';
  settings.flashTaskbar = stored.flashTaskbar !== false;
  const triggers = stored.triggers;
  if (typeof triggers === 'object' && triggers !== null) {
    for (const kind of NOTIFY_KINDS) {
      const value = (triggers as Record<string, unknown>)[kind];
      if (typeof value === 'boolean') settings.triggers[kind] = value;
    }
  }
  return settings;
}

export interface NotificationDeps {
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  hasFocus: () => boolean;
  insideHost: () => boolean;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  log: (message: string) => void;
}

const defaultDeps = (): NotificationDeps => ({
  storage,
  hasFocus: () => typeof document !== 'undefined' && document.hasFocus(),
  insideHost,
  invoke: invokeHost,
  log: (message) => logToHost('warn', message)
});

export class NotificationService {
  settings = $state<NotificationSettings>(defaultNotificationSettings());

  constructor(private readonly deps: NotificationDeps = defaultDeps()) {
    this.settings = readNotificationSettings(deps.storage.get(NOTIFICATIONS_KEY));
  }

  update(change: Partial<Omit<NotificationSettings, 'triggers'>> & { triggers?: Partial<Record<NotifyKind, boolean>> }): void {
    const triggers = { ...this.settings.triggers, ...change.triggers };
    this.settings = { ...this.settings, ...change, triggers };
    this.deps.storage.set(NOTIFICATIONS_KEY, JSON.stringify(this.settings));
  }

  setTrigger(kind: NotifyKind, on: boolean): void {
    this.update({ triggers: { [kind]: on } });
  }

  /** Shown only when enabled, the kind is on and the window is in the background. */
  notify(kind: NotifyKind, title: string, body: string): void {
    if (!this.settings.enabled || !this.settings.triggers[kind] || this.deps.hasFocus()) return;
    void this.show(kind, title, body);
  }

  preview(): void {
    void this.show('dms', 'Tovik', 'This is how notifications will look.');
  }

  private async show(kind: NotifyKind, title: string, body: string): Promise<void> {
    if (!this.deps.insideHost()) return;
    const { corner, durationMs, flashTaskbar } = this.settings;
    if (flashTaskbar) await this.deps.invoke('flash_main_window').catch(() => {});
    const payload = { kind, title, body: [...body].slice(0, TOAST_BODY_LIMIT).join(''), durationMs, corner };
    try {
      await this.deps.invoke('show_toast', { corner, payload });
    } catch (error) {
      console.warn('[NOTIFY] toast failed');
      this.deps.log(`[NOTIFY] toast failed: ${error instanceof Error ? error.message : String(error)}`);
    }
  }
}

export const notificationService = new NotificationService();
