// `notificationService`: desktop toasts through the host's toast window while the app has no focus.
//
// Settings live in "tovik:notifications" (off until the user switches them on). A notification shows
// only inside the desktop host, with notifications on, its kind's trigger on and the window unfocused;
// the preview shows regardless of focus. Bodies are cut to 240 characters; the toast page renders
// every field as text.
//
// Usage:
//   notificationService.notify('calls', 'Ada', 'Incoming call');
//   notificationService.update({ enabled: true, corner: 'top-right' });

import { insideHost, invokeHost, logToHost } from '$lib/host/host';
import { storage } from '$lib/storage';

export const NOTIFICATIONS_KEY = 'tovik:notifications';

export type NotificationKind = 'dms' | 'mentions' | 'calls' | 'friendRequests' | 'badges' | 'events';
export type ToastCorner = 'top-left' | 'top-right' | 'bottom-left' | 'bottom-right';
export const TOAST_CORNERS: ToastCorner[] = ['top-left', 'top-right', 'bottom-left', 'bottom-right'];
export const NOTIFICATION_KINDS: NotificationKind[] = ['dms', 'mentions', 'calls', 'friendRequests', 'badges', 'events'];

export interface NotificationSettings {
  enabled: boolean;
  corner: ToastCorner;
  durationMs: number;
  dmFrom: 'everyone' | 'friends';
  flashTaskbar: boolean;
  triggers: Record<NotificationKind, boolean>;
}

export interface ToastPayload {
  kind: NotificationKind;
  title: string;
  body: string;
  durationMs: number;
  corner: ToastCorner;
}

export const TOAST_BODY_LIMIT = 240;

export function readNotificationSettings(text: string | null): NotificationSettings {
  let value: Record<string, unknown> = {};
  try {
    const parsed: unknown = text === null ? null : JSON.parse(text);
    if (typeof parsed === 'object' && parsed !== null) value = parsed as Record<string, unknown>;
  } catch {
    // Unreadable: the defaults.
  }
  const triggers = Object.fromEntries(NOTIFICATION_KINDS.map((kind) => [kind, true])) as Record<NotificationKind, boolean>;
  if (typeof value.triggers === 'object' && value.triggers !== null) {
    for (const kind of NOTIFICATION_KINDS) {
      const on = (value.triggers as Record<string, unknown>)[kind];
      if (typeof on === 'boolean') triggers[kind] = on;
    }
  }
  const duration = value.durationMs;
  return {
    enabled: value.enabled === true,
    corner: TOAST_CORNERS.includes(value.corner as ToastCorner) ? (value.corner as ToastCorner) : 'bottom-right',
    durationMs: typeof duration === 'number' && duration >= 2000 && duration <= 15000 ? duration : 5000,
    dmFrom: value.dmFrom === 'friends' ? 'friends' : 'everyone',
    flashTaskbar: value.flashTaskbar !== false,
    triggers
  };
}

export interface NotificationDeps {
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  hasFocus: () => boolean;
  insideHost: () => boolean;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  log: (message: string) => void;
}

const browserDeps = (): NotificationDeps => ({
  storage,
  hasFocus: () => typeof document !== 'undefined' && document.hasFocus(),
  insideHost,
  invoke: invokeHost,
  log: (message) => logToHost('warn', message)
});

export class NotificationService {
  settings = $state<NotificationSettings>(readNotificationSettings(null));
  private readonly deps: NotificationDeps;

  constructor(deps: NotificationDeps = browserDeps()) {
    this.deps = deps;
    this.settings = readNotificationSettings(deps.storage.get(NOTIFICATIONS_KEY));
  }

  update(partial: Partial<Omit<NotificationSettings, 'triggers'>> & { triggers?: Partial<Record<NotificationKind, boolean>> }): void {
    this.settings = readNotificationSettings(JSON.stringify({ ...this.settings, ...partial, triggers: { ...this.settings.triggers, ...partial.triggers } }));
    this.deps.storage.set(NOTIFICATIONS_KEY, JSON.stringify(this.settings));
  }

  setTrigger(kind: NotificationKind, on: boolean): void {
    this.update({ triggers: { [kind]: on } });
  }

  notify(kind: NotificationKind, title: string, body: string): void {
    if (!this.settings.enabled || !this.settings.triggers[kind] || this.deps.hasFocus()) return;
    void this.show(kind, title, body);
  }

  preview(): Promise<void> {
    return this.show('dms', 'Tovik', 'This is how notifications will look.');
  }

  private async show(kind: NotificationKind, title: string, body: string): Promise<void> {
    if (!this.deps.insideHost()) return;
    const { corner, durationMs, flashTaskbar } = this.settings;
    if (flashTaskbar) await this.deps.invoke('flash_main_window').catch(() => {});
    const payload: ToastPayload = { kind, title, body: [...body].slice(0, TOAST_BODY_LIMIT).join(''), durationMs, corner };
    try {
      await this.deps.invoke('show_toast', { corner, payload });
    } catch (error) {
      console.warn('[NOTIFY] toast failed');
      this.deps.log(`[NOTIFY] toast failed: ${error instanceof Error ? error.message : String(error)}`);
    }
  }
}

export const notificationService = new NotificationService();
