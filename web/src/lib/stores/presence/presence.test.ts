import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PresenceStore, type PresenceDeps } from './presence.svelte';

function setup(options: { systemIdle?: () => Promise<unknown> } = {}) {
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const sent: string[] = [];
  const listeners = new Map<string, () => void>();
  const deps: PresenceDeps = {
    ws: {
      on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as PresenceDeps['ws']['on'],
      presenceUpdate: (status: string, persist = true) => (sent.push(`${status}${persist ? '' : ' (session)'}`), true)
    },
    now: () => Date.now(),
    timings: { typingMs: 8_000, sweepMs: 1_000, idlePollMs: 15_000, idleAfterSeconds: 300 },
    myId: () => 'me',
    systemIdleSeconds: options.systemIdle ?? (async () => null),
    input: { add: (type, listener) => void listeners.set(type, listener), remove: (type) => void listeners.delete(type) }
  };
  const store = new PresenceStore(deps);
  const frame = (type: string, data: unknown) => handlers.get(type)!({ data });
  const typing = (user_id: string, channel_id = 'c1') => frame('user_typing', { channel_id, user_id, username: user_id.toUpperCase() });
  const said = (author_id: string, channel_id = 'c1') => frame('new_message', { channel_id, author_id });
  const input = () => listeners.get('keydown')?.();
  return { store, frame, typing, said, sent, listeners, input };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('presence frames', () => {
  const cases: { name: string; frames: [string, unknown][]; map: Record<string, string>; mine: string }[] = [
    {
      name: 'others are stored by status and "offline" removes them',
      frames: [
        ['presence_update', { user_id: 'ann', status: 'busy' }],
        ['presence_update', { user_id: 'bo', status: 'away' }],
        ['presence_update', { user_id: 'bo', status: 'offline' }]
      ],
      map: { ann: 'busy' },
      mine: 'online'
    },
    {
      name: 'the own user\'s update sets the chosen status, not the map',
      frames: [['presence_update', { user_id: 'me', status: 'busy' }]],
      map: {},
      mine: 'busy'
    },
    {
      name: 'a bulk list replaces the map (offline entries left out)',
      frames: [
        ['presence_update', { user_id: 'gone', status: 'online' }],
        ['presence_bulk', [{ user_id: 'ann', status: 'online' }, { user_id: 'cy', status: 'offline' }]]
      ],
      map: { ann: 'online' },
      mine: 'online'
    }
  ];

  it.each(cases)('$name', ({ frames, map, mine }) => {
    const { store, frame } = setup();
    for (const [type, data] of frames) frame(type, data);
    expect(store.presenceMap).toEqual(map);
    expect(store.getStatus('me')).toBe(mine);
    expect(store.getStatus('nobody')).toBe('offline');
  });
});

describe('typing', () => {
  it('lists typists in the order they last typed, without the own user', () => {
    const { store, typing } = setup();
    typing('ada');
    typing('me');
    typing('bo');
    typing('ada');
    expect(store.getTypists('c1', 'me').map((t) => t.username)).toEqual(['BO', 'ADA']);
    expect(store.getTypists('c2', 'me')).toEqual([]);
  });

  it('ends 8 s after the last keystroke, or at once with a message from the typist', async () => {
    const { store, typing, said } = setup();
    typing('ada');
    typing('bo');
    await vi.advanceTimersByTimeAsync(5_000);
    typing('bo');
    said('nobody');
    expect(store.getTypists('c1', null).map((t) => t.username)).toEqual(['ADA', 'BO']);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(store.getTypists('c1', null).map((t) => t.username)).toEqual(['BO']);
    said('bo');
    expect(store.typingUsers).toEqual({});
    await vi.advanceTimersByTimeAsync(9_000);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('idle detection', () => {
  it('"online" turns away after 300 s without input and back on the next input, for this session only', async () => {
    const { store, sent, input } = setup();
    await store.startIdleDetection();
    await vi.advanceTimersByTimeAsync(285_000);
    expect(store.isIdle).toBe(false);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(store.isIdle).toBe(true);
    expect(store.myStatus).toBe('online');
    input();
    expect(store.isIdle).toBe(false);
    expect(sent).toEqual(['away (session)', 'online (session)']);
  });

  it('a status chosen by hand is never changed automatically', async () => {
    const { store, sent } = setup();
    await store.startIdleDetection();
    store.setMyStatus('busy');
    await vi.advanceTimersByTimeAsync(600_000);
    expect([store.myStatus, store.isIdle]).toEqual(['busy', false]);
    expect(sent).toEqual(['busy']);
  });

  it('speaking in a voice room keeps the user from idling, and the AFK rule hears the shorter time', async () => {
    const { store, sent } = setup();
    const heard: number[] = [];
    store.setAfkMoveCallback((seconds) => void heard.push(Math.round(seconds)));
    await store.startIdleDetection();
    for (let minute = 0; minute < 10; minute += 1) {
      await vi.advanceTimersByTimeAsync(60_000);
      store.markVoiceActivity();
    }
    expect(store.isIdle).toBe(false);
    expect(sent).toEqual([]);
    expect(Math.max(...heard)).toBeLessThanOrEqual(60);
  });

  it('uses the system idle time when the host gives a number, without window listeners', async () => {
    let seconds = 10;
    const { store, sent, listeners } = setup({ systemIdle: async () => seconds });
    await store.startIdleDetection();
    expect(listeners.size).toBe(0);
    seconds = 320;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(sent).toEqual(['away (session)']);
    store.stopIdleListeners();
    seconds = 0;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sent).toEqual(['away (session)']);
  });

  it('stopping removes the window listeners and the poll', async () => {
    const { store, listeners } = setup();
    await store.startIdleDetection();
    expect([...listeners.keys()].sort()).toEqual(['keydown', 'mousedown', 'mousemove']);
    store.stopIdleDetection();
    expect(listeners.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
