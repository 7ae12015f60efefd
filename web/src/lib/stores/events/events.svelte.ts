// `eventStore`: each server's scheduled events sorted by start, the user's interest marks, reminders
// and go-live notices, and which upcoming events the user has seen ("tovik:seenEvents").
//
// Usage:
//   await eventStore.load(serverId);            // when a server with events enabled is selected
//   eventStore.unseenCount(serverId);  eventStore.markVisibleSeen(serverId);
//   await eventStore.create(serverId, fields);  // errors pass to the dialog
//   await eventStore.setRsvp(serverId, eventId, true);

import { apiClient } from '$lib/api/client';
import { notificationService, type NotificationService } from '$lib/sounds/notifications.svelte';
import { storage } from '$lib/storage';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { userScoped } from '$lib/stores/user-scope';
import type { CreateScheduledEventRequest, ScheduledEvent, UpdateScheduledEventRequest } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export const SEEN_EVENTS_KEY = 'tovik:seenEvents';

export const isUpcoming = (event: Pick<ScheduledEvent, 'status'>) => event.status === 'scheduled' || event.status === 'active';

const byStart = (a: ScheduledEvent, b: ScheduledEvent) => (a.starts_at < b.starts_at ? -1 : a.starts_at > b.starts_at ? 1 : 0);

/** The stored seen lists: entries that are not lists read as empty, ids that are not text are dropped. */
export function readSeen(raw: string | null): Record<string, string[]> {
  const seen: Record<string, string[]> = {};
  try {
    const parsed = JSON.parse(raw ?? '{}') as unknown;
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return seen;
    for (const [serverId, ids] of Object.entries(parsed)) {
      seen[serverId] = Array.isArray(ids) ? ids.filter((id): id is string => typeof id === 'string') : [];
    }
  } catch {
    // Unreadable: nothing seen yet.
  }
  return seen;
}

export interface EventDeps {
  events: Pick<typeof apiClient.events, 'list' | 'create' | 'update' | 'delete' | 'rsvp' | 'unrsvp'>;
  ws: Pick<WsClient, 'on'>;
  notify: Pick<NotificationService, 'notify'>;
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  me: () => string | null;
}

const defaultDeps = (): EventDeps => ({
  events: apiClient.events,
  ws: wsClient,
  notify: notificationService,
  storage,
  me: () => authStore.user?.id ?? null
});

export class EventStore {
  events = $state<Record<string, ScheduledEvent[]>>({});
  seenEventIds = $state<Record<string, string[]>>({});
  loading = $state(false);

  constructor(private readonly deps: EventDeps = defaultDeps()) {
    this.seenEventIds = readSeen(deps.storage.get(SEEN_EVENTS_KEY));
    const { ws } = deps;
    ws.on('scheduled_event_created', ({ data }) => this.upsert(data.event));
    ws.on('scheduled_event_updated', ({ data }) => this.upsert(data.event));
    ws.on('scheduled_event_deleted', ({ data }) => this.remove(data.server_id, data.event_id));
    ws.on('scheduled_event_rsvp', ({ data }) => {
      for (const list of Object.values(this.events)) {
        const event = list.find((entry) => entry.id === data.event_id);
        if (!event) continue;
        event.interested_count = data.interested_count;
        if (data.user_id === deps.me()) event.im_interested = data.interested;
      }
    });
    ws.on('scheduled_event_reminder', ({ data }) => deps.notify.notify('events', 'Event starting soon', `“${data.name}” starts soon`));
    ws.on('scheduled_event_live', ({ data }) => deps.notify.notify('events', 'Event is live', `“${data.name}” is happening now`));
  }

  async load(serverId: string): Promise<void> {
    this.loading = true;
    try {
      this.events[serverId] = [...(await this.deps.events.list(serverId))].sort(byStart);
    } catch (error) {
      console.error('Failed to load events:', error);
    } finally {
      this.loading = false;
    }
  }

  getEvents(serverId: string): ScheduledEvent[] {
    return this.events[serverId] ?? [];
  }

  upcomingCount(serverId: string): number {
    return this.getEvents(serverId).filter(isUpcoming).length;
  }

  unseenCount(serverId: string): number {
    const seen = new Set(this.seenEventIds[serverId] ?? []);
    return this.getEvents(serverId).filter((event) => isUpcoming(event) && !seen.has(event.id)).length;
  }

  markVisibleSeen(serverId: string): void {
    const seen = this.seenEventIds[serverId] ?? [];
    const fresh = this.getEvents(serverId)
      .filter((event) => isUpcoming(event) && !seen.includes(event.id))
      .map((event) => event.id);
    if (fresh.length === 0) return;
    this.seenEventIds = { ...this.seenEventIds, [serverId]: [...seen, ...fresh] };
    this.deps.storage.set(SEEN_EVENTS_KEY, JSON.stringify(this.seenEventIds));
  }

  async create(serverId: string, fields: CreateScheduledEventRequest): Promise<ScheduledEvent> {
    const event = await this.deps.events.create(serverId, fields);
    this.upsert(event);
    return event;
  }

  async update(_serverId: string, eventId: string, fields: UpdateScheduledEventRequest): Promise<ScheduledEvent> {
    const event = await this.deps.events.update(eventId, fields);
    this.upsert(event);
    return event;
  }

  async deleteEvent(serverId: string, eventId: string): Promise<void> {
    await this.deps.events.delete(eventId);
    this.remove(serverId, eventId);
  }

  async setRsvp(serverId: string, eventId: string, interested: boolean): Promise<void> {
    await (interested ? this.deps.events.rsvp(eventId) : this.deps.events.unrsvp(eventId));
    const event = this.getEvents(serverId).find((entry) => entry.id === eventId);
    if (event) event.im_interested = interested;
  }

  /** A listed event is replaced in place keeping the user's own mark (a broadcast copy does not know it). */
  private upsert(event: ScheduledEvent): void {
    const list = this.events[event.server_id] ?? (this.events[event.server_id] = []);
    const at = list.findIndex((entry) => entry.id === event.id);
    if (at >= 0) {
      list[at] = { ...event, im_interested: list[at]!.im_interested };
      return;
    }
    this.events[event.server_id] = [...list, event].sort(byStart);
  }

  private remove(serverId: string, eventId: string): void {
    const list = this.events[serverId];
    if (list) this.events[serverId] = list.filter((event) => event.id !== eventId);
  }

  /** Sign-out: events, seen marks and loading reset; the stored seen list stays for this device. */
  clear(): void {
    this.events = {};
    this.loading = false;
  }
}

export const eventStore = userScoped('events', new EventStore());
