import { describe, expect, it, vi } from 'vitest';
import type { ScheduledEvent } from '$lib/wire/generated';
import { EventStore, readSeen } from './events.svelte';

const event = (id: string, starts_at: string, over: Partial<ScheduledEvent> = {}): ScheduledEvent => ({
  id,
  server_id: 's1',
  creator_id: 'ana',
  name: `event ${id}`,
  description: null,
  location_type: 'voice',
  channel_id: 'v1',
  location: null,
  starts_at,
  ends_at: null,
  status: 'scheduled',
  cover_image: null,
  created_at: '2026-01-01T00:00:00Z',
  interested_count: 0,
  im_interested: false,
  ...over
});

function setup(listed: ScheduledEvent[] = []) {
  const handlers = new Map<string, (frame: { data: unknown }) => void>();
  const local = new Map<string, string>();
  const notify = vi.fn();
  const api = {
    list: vi.fn(async () => listed),
    create: vi.fn(async (_s: string, fields: Record<string, unknown>) => event('new', String(fields.starts_at))),
    update: vi.fn(async (id: string) => event(id, '2026-05-01T00:00:00Z', { name: 'renamed' })),
    delete: vi.fn(async () => {}),
    rsvp: vi.fn(async () => {}),
    unrsvp: vi.fn(async () => {})
  };
  const store = new EventStore({
    events: api as never,
    ws: { on: ((type: string, handler: never) => handlers.set(type, handler)) as never },
    notify: { notify },
    storage: { get: (k) => local.get(k) ?? null, set: (k, v) => void local.set(k, v) },
    me: () => 'me'
  });
  const emit = (type: string, data: unknown) => handlers.get(type)!({ data });
  return { store, api, emit, notify, local };
}

describe('the events store', () => {
  it('loads sorted by start and inserts new ones in order', async () => {
    const { store, emit } = setup([event('b', '2026-03-02T10:00:00Z'), event('a', '2026-03-01T10:00:00Z')]);
    await store.load('s1');
    emit('scheduled_event_created', { server_id: 's1', event: event('c', '2026-03-01T12:00:00Z') });
    expect(store.getEvents('s1').map((e) => e.id)).toEqual(['a', 'c', 'b']);
  });

  it('an update from another member keeps the own interest mark; marks follow the broadcast count', async () => {
    const { store, emit } = setup([event('a', '2026-03-01T10:00:00Z')]);
    await store.load('s1');
    await store.setRsvp('s1', 'a', true);
    emit('scheduled_event_rsvp', { event_id: 'a', user_id: 'bob', interested: true, interested_count: 2 });
    emit('scheduled_event_updated', { server_id: 's1', event: event('a', '2026-03-01T10:00:00Z', { name: 'moved', interested_count: 2 }) });
    expect(store.getEvents('s1')[0]).toMatchObject({ name: 'moved', im_interested: true, interested_count: 2 });
    emit('scheduled_event_rsvp', { event_id: 'a', user_id: 'me', interested: false, interested_count: 1 });
    expect(store.getEvents('s1')[0]).toMatchObject({ im_interested: false, interested_count: 1 });
  });

  it('counts unseen upcoming events until they are seen, and stores the seen ids', async () => {
    const { store, local } = setup([
      event('a', '2026-03-01T10:00:00Z'),
      event('b', '2026-03-02T10:00:00Z', { status: 'active' }),
      event('c', '2026-03-03T10:00:00Z', { status: 'completed' })
    ]);
    await store.load('s1');
    expect([store.upcomingCount('s1'), store.unseenCount('s1')]).toEqual([2, 2]);
    store.markVisibleSeen('s1');
    expect(store.unseenCount('s1')).toBe(0);
    expect(JSON.parse(local.get('tovik:seenEvents')!)).toEqual({ s1: ['a', 'b'] });
  });

  it.each([
    ['not an object', '[1,2]', {}],
    ['a server whose entry is not a list', '{"s1":"a","s2":["x",3]}', { s1: [], s2: ['x'] }],
    ['unreadable', '{', {}]
  ])('reads a stored seen list that is %s', (_name, raw, expected) => expect(readSeen(raw)).toEqual(expected));

  it('notifies reminders and go-live notices, and removes deleted events', async () => {
    const { store, emit, notify } = setup([event('a', '2026-03-01T10:00:00Z')]);
    await store.load('s1');
    emit('scheduled_event_reminder', { event_id: 'a', name: 'Raid night', starts_at: '2026-03-01T10:00:00Z' });
    emit('scheduled_event_live', { event_id: 'a', name: 'Raid night' });
    expect(notify.mock.calls).toEqual([
      ['events', 'Event starting soon', '“Raid night” starts soon'],
      ['events', 'Event is live', '“Raid night” is happening now']
    ]);
    emit('scheduled_event_deleted', { server_id: 's1', event_id: 'a' });
    expect(store.getEvents('s1')).toEqual([]);
  });
});
