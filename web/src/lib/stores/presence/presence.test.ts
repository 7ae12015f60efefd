import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PresenceStore, type PresenceDeps } from './presence.svelte';

function setup() {
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const deps: PresenceDeps = {
    ws: { on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as PresenceDeps['ws']['on'] },
    now: () => Date.now(),
    timings: { typingMs: 8_000, sweepMs: 1_000 }
  };
  const store = new PresenceStore(deps);
  const typing = (user_id: string, channel_id = 'c1') => handlers.get('user_typing')!({ data: { channel_id, user_id, username: user_id.toUpperCase() } });
  const said = (author_id: string, channel_id = 'c1') => handlers.get('new_message')!({ data: { channel_id, author_id } });
  return { store, typing, said };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('typing', () => {
  it('lists typists in the order they last typed, without the own user', () => {
    const { store, typing } = setup();
    typing('ada');
    typing('me');
    typing('bo');
    typing('ada');
    expect(store.getTypingUsernames('c1', 'me')).toEqual(['BO', 'ADA']);
    expect(store.getTypingUsernames('c2', 'me')).toEqual([]);
  });

  it('ends 8 s after the last keystroke, or at once with a message from the typist', async () => {
    const { store, typing, said } = setup();
    typing('ada');
    typing('bo');
    await vi.advanceTimersByTimeAsync(5_000);
    typing('bo');
    said('nobody');
    expect(store.getTypingUsernames('c1', null)).toEqual(['ADA', 'BO']);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(store.getTypingUsernames('c1', null)).toEqual(['BO']);
    said('bo');
    expect(store.typingUsers).toEqual({});
    await vi.advanceTimersByTimeAsync(9_000);
    expect(vi.getTimerCount()).toBe(0);
  });
});
