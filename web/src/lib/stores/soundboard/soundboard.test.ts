import { describe, expect, it, vi } from 'vitest';
import type { SoundboardSound } from '$lib/wire/generated';
import { SoundboardStore, type SoundboardDeps } from './soundboard.svelte';

const clip = (id: string, fields: Partial<SoundboardSound> = {}): SoundboardSound => ({
  id, server_id: 's1', name: id, emoji: '🎵', content_type: 'audio/ogg', duration_ms: 1000, created_by: 'u', created_at: '2026-01-01T00:00:00Z' as never,
  norm_gain: 2, volume_gain: 1, ...fields
});

function setup(list: SoundboardSound[]) {
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const server = [...list];
  const api = {
    list: vi.fn(async () => [...server]),
    create: vi.fn(async (_s: string, _f: Blob, name: string) => clip(`new-${name}`, { name })),
    update: vi.fn(async (id: string, changes: Record<string, unknown>) => {
      const at = server.findIndex((s) => s.id === id);
      server[at] = { ...server[at]!, ...changes };
      return server[at]!;
    }),
    delete: vi.fn(async () => undefined)
  };
  const player = { play: vi.fn(async () => {}), getBytes: vi.fn(async () => new ArrayBuffer(8)), invalidate: vi.fn(), reset: vi.fn() };
  const normGain = vi.fn(async () => 3);
  const store = new SoundboardStore({
    api: api as unknown as SoundboardDeps['api'],
    player,
    normGain,
    ws: { on: (type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler) } as unknown as SoundboardDeps['ws']
  });
  return { store, api, player, normGain, server, frame: (type: string, data: unknown) => handlers.get(type)!({ data }) };
}

describe('soundboard store', () => {
  it('measures a clip without a stored gain on its first play and stores the gain', async () => {
    const t = setup([clip('quiet', { norm_gain: null, volume_gain: 2 })]);
    await t.store.loadForServer('s1');
    await t.store.play('quiet');
    expect(t.api.update).toHaveBeenCalledWith('quiet', { norm_gain: 3 });
    expect(t.player.play).toHaveBeenCalledWith('quiet', 6);
    expect(t.store.findSound('quiet')?.norm_gain).toBe(3);
    await t.store.play('quiet');
    expect(t.normGain).toHaveBeenCalledTimes(1);
  });

  it('plays with gain 1 when measuring fails, and unknown clips with gain 1', async () => {
    const t = setup([clip('a', { norm_gain: null, volume_gain: 1.5 })]);
    await t.store.loadForServer('s1');
    t.normGain.mockRejectedValueOnce(new Error('undecodable'));
    await t.store.play('a');
    expect(t.player.play).toHaveBeenLastCalledWith('a', 1.5);
    t.frame('soundboard_play', { user_id: 'u2', sound_id: 'elsewhere', channel_id: 'c' });
    await vi.waitFor(() => expect(t.player.play).toHaveBeenLastCalledWith('elsewhere', 1));
  });

  it('reloads a loaded server on soundboard_updated, and only a loaded one', async () => {
    const t = setup([clip('a')]);
    t.frame('soundboard_updated', { server_id: 's1' });
    expect(t.api.list).not.toHaveBeenCalled();
    await t.store.loadForServer('s1');
    t.server.push(clip('b'));
    t.frame('soundboard_updated', { server_id: 's1' });
    await vi.waitFor(() => expect(t.store.getSounds('s1').map((s) => s.id)).toEqual(['a', 'b']));
  });

  it('keeps the list after a failed load, edits and deletes with the cached audio dropped, refuses a 25th clip', async () => {
    const t = setup(Array.from({ length: 24 }, (_, i) => clip(`c${i}`)));
    await t.store.loadForServer('s1');
    t.api.list.mockRejectedValueOnce(new Error('offline'));
    await t.store.loadForServer('s1');
    expect(t.store.getSounds('s1')).toHaveLength(24);
    await t.store.update('c0', { name: 'Airhorn' });
    expect(t.store.findSound('c0')?.name).toBe('Airhorn');
    await expect(t.store.create('s1', new Blob(), 'x', '🎵', 1000, null)).rejects.toThrow('Up to 24 sounds per server');
    expect(t.api.create).not.toHaveBeenCalled();
    await t.store.delete('c1', 's1');
    expect(t.store.getSounds('s1')).toHaveLength(23);
    expect(t.player.invalidate.mock.calls).toEqual([['c0'], ['c1']]);
    await t.store.create('s1', new Blob(), '  Boom ', '💥', 1234.6, 1.2);
    expect(t.api.create).toHaveBeenCalledWith('s1', expect.any(Blob), 'Boom', '💥', 1235, 1.2);
    t.store.clear();
    expect(t.store.getSounds('s1')).toEqual([]);
    expect(t.player.reset).toHaveBeenCalled();
  });
});
