import { describe, expect, it, vi } from 'vitest';
import { StreamPresenceStore } from '$lib/stores/stream-presence/stream-presence.svelte';
import { ActivityStore, activityIcon, type ActivityDeps } from './activity.svelte';

function frames() {
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const on = ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as ActivityDeps['ws']['on'];
  return { on, frame: (type: string, data: unknown) => handlers.get(type)!({ data }) };
}

function setup() {
  const { on, frame } = frames();
  const sent: unknown[] = [];
  const hostListeners = new Map<string, (payload: unknown) => void>();
  const deps: ActivityDeps = {
    ws: {
      on,
      activityUpdate: (activity) => (sent.push(activity), true),
      activityClear: () => (sent.push('clear'), true)
    },
    myId: () => 'me',
    invoke: vi.fn(async () => null),
    listen: (event, handler) => {
      hostListeners.set(event, handler);
      return () => hostListeners.delete(event);
    },
    now: () => new Date('2025-03-01T12:00:00Z')
  };
  const store = new ActivityStore(deps);
  const host = (event: string, payload: unknown) => hostListeners.get(event)?.(payload);
  return { store, deps, frame, sent, host, hostListeners };
}

const activity = (user_id: string, name: string) => ({ user_id, name, started_at: 't', steam_appid: null, icon: null, kind: 'game', artist: null });

describe('activity frames', () => {
  it('stores, clears and replaces by bulk, keeping the own entry across a reconnect', () => {
    const { store, frame } = setup();
    frame('activity_update', activity('me', 'Chess'));
    frame('activity_update', activity('ann', 'Go'));
    frame('activity_update', activity('bo', 'Tetris'));
    frame('activity_clear', { user_id: 'bo' });
    expect(Object.keys(store.activities)).toEqual(['me', 'ann']);
    frame('activity_bulk', [activity('cy', 'Snake')]);
    expect(Object.keys(store.activities).sort()).toEqual(['cy', 'me']);
    expect(store.get('me')?.name).toBe('Chess');
  });
});

describe('own activity reporting', () => {
  it('announces a change of game or music once, games first, and withdraws it when switched off', async () => {
    const { store, deps, sent, host, hostListeners } = setup();
    await store.setLocalEnabled(true);
    await store.setLocalEnabled(true);
    expect(deps.invoke).toHaveBeenCalledWith('set_game_activity_enabled', { enabled: true });
    expect([...hostListeners.keys()]).toEqual(['game-activity', 'media-activity']);
    host('media-activity', { title: 'Song', art: null, artist: 'Band' });
    host('media-activity', { title: 'Song', art: null, artist: 'Band' });
    host('game-activity', { name: 'Chess', steam_appid: '123', icon: null });
    host('media-activity', { title: 'Other', art: null, artist: null });
    expect(sent).toEqual([
      { started_at: '2025-03-01T12:00:00.000Z', kind: 'listening', name: 'Song', steam_appid: null, icon: null, artist: 'Band' },
      { started_at: '2025-03-01T12:00:00.000Z', kind: 'game', name: 'Chess', steam_appid: '123', icon: null, artist: null }
    ]);
    expect(store.get('me')?.name).toBe('Chess');
    await store.setLocalEnabled(false);
    expect(sent.at(-1)).toBe('clear');
    expect(store.get('me')).toBeNull();
    expect(hostListeners.size).toBe(0);
    await store.setLocalEnabled(false);
    expect(sent.filter((entry) => entry === 'clear')).toHaveLength(1);
  });

  it('an activity that ends is cleared once; nothing is said when nothing was announced', async () => {
    const { store, sent, host } = setup();
    await store.setLocalEnabled(true);
    host('game-activity', { name: '' });
    expect(sent).toEqual([]);
    host('game-activity', { name: 'Chess' });
    host('game-activity', { name: null });
    host('media-activity', {});
    expect(sent.slice(1)).toEqual(['clear']);
  });
});

describe('stream presence frames', () => {
  it('stores, removes (ignoring users not streaming) and replaces by bulk', () => {
    const { on, frame } = frames();
    const store = new StreamPresenceStore({ on });
    const live = (user_id: string, channel_id: string) => ({ user_id, server_id: 's', channel_id, started_at: 't', source_title: null, source_app: null, share_mode: null });
    frame('stream_presence_update', live('ann', 'v1'));
    frame('stream_presence_update', live('bo', 'v2'));
    frame('stream_presence_remove', { user_id: 'nobody', channel_id: 'v1' });
    frame('stream_presence_remove', { user_id: 'bo', channel_id: 'v2' });
    expect([store.isLive('ann'), store.isLive('bo')]).toEqual([true, false]);
    expect(store.forChannel('v1').map((p) => p.user_id)).toEqual(['ann']);
    frame('stream_presence_bulk', [live('cy', 'v1')]);
    expect(Object.keys(store.presence)).toEqual(['cy']);
  });
});

describe('activity icons', () => {
  it('shows only an inline PNG, never an address of the sender\'s choosing', () => {
    expect(activityIcon({ icon: 'data:image/png;base64,iVBORw0KGgo=' })).toBe('data:image/png;base64,iVBORw0KGgo=');
    for (const icon of ['https://tracker.example/pixel.png', 'data:image/svg+xml;base64,PHN2Zz4=', 'javascript:alert(1)', '', null]) {
      expect(activityIcon({ icon })).toBeNull();
    }
    expect(activityIcon(null)).toBeNull();
  });
});
