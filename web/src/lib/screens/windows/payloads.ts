// What the two small host windows show: the voice overlay's participant rows and the toast card's
// life (show, dismiss after its time, a 170 ms exit during which a newer toast wins).
//
// Usage:
//   const { rows, more } = overlayRows(readOverlayPayload(payload));
//   const toasts = new ToastController({ show: () => invoke('show_toast_window'), hide: ... });
//   toasts.show(readToastPayload(payload));

import type { OverlayParticipant, OverlayPayload } from '$lib/voice/overlay';
import { NOTIFICATION_KINDS, TOAST_CORNERS, type NotificationKind, type ToastCorner, type ToastPayload } from '$lib/sounds/notifications.svelte';

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** A payload from the main window, read defensively: missing parts are empty. */
export function readOverlayPayload(payload: unknown): OverlayPayload {
  const value = (typeof payload === 'object' && payload !== null ? payload : {}) as Record<string, unknown>;
  const list = Array.isArray(value.participants) ? value.participants : [];
  const participants = list
    .filter((entry): entry is Record<string, unknown> => typeof entry === 'object' && entry !== null)
    .map((entry) => ({
      id: text(entry.id),
      name: text(entry.name),
      avatar: typeof entry.avatar === 'string' && entry.avatar ? entry.avatar : null,
      speaking: entry.speaking === true,
      muted: entry.muted === true,
      deafened: entry.deafened === true,
      live: entry.live === true
    }));
  const b = value.badge as Record<string, unknown> | null | undefined;
  const badge = b && typeof b === 'object' ? { emoji: text(b.emoji), title: text(b.title), blurb: text(b.blurb), color: text(b.color) } : null;
  return { participants, badge };
}

export const OVERLAY_MAX_ROWS = 10;

export function overlayRows(view: OverlayPayload): { rows: OverlayParticipant[]; more: number } {
  return { rows: view.participants.slice(0, OVERLAY_MAX_ROWS), more: Math.max(0, view.participants.length - OVERLAY_MAX_ROWS) };
}

export function initialOf(name: string): string {
  return ([...name.trim()][0] ?? '?').toUpperCase();
}

export const TOAST_LABELS: Record<NotificationKind, string> = {
  dms: 'DIRECT MESSAGE',
  mentions: 'MENTION',
  calls: 'INCOMING CALL',
  friendRequests: 'FRIEND REQUEST',
  badges: 'TRAIL MARKER',
  events: 'EVENT'
};

export function readToastPayload(payload: unknown): ToastPayload | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const value = payload as Record<string, unknown>;
  if (!NOTIFICATION_KINDS.includes(value.kind as NotificationKind)) return null;
  const duration = typeof value.durationMs === 'number' && Number.isFinite(value.durationMs) ? value.durationMs : 5000;
  return {
    kind: value.kind as NotificationKind,
    title: text(value.title),
    body: text(value.body),
    durationMs: Math.min(15_000, Math.max(2_000, duration)),
    corner: TOAST_CORNERS.includes(value.corner as ToastCorner) ? (value.corner as ToastCorner) : 'bottom-right'
  };
}

export const TOAST_LEAVE_MS = 170;

export class ToastController {
  current: ToastPayload | null = null;
  leaving = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(private readonly host: { show(): void; hide(): void; changed(): void }) {}

  show(toast: ToastPayload): void {
    this.generation += 1;
    this.current = toast;
    this.leaving = false;
    this.host.show();
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.dismiss(), toast.durationMs);
    this.host.changed();
  }

  dismiss(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.current) return;
    this.leaving = true;
    this.host.changed();
    const generation = this.generation;
    setTimeout(() => {
      if (generation !== this.generation) return;
      this.current = null;
      this.leaving = false;
      this.host.hide();
      this.host.changed();
    }, TOAST_LEAVE_MS);
  }
}
