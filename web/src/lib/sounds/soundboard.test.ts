import { describe, expect, it, vi } from 'vitest';
import { normalisingGain, playbackGain, SoundboardPlayer } from './soundboard';

function setup(options: { deafened?: boolean; failDownloads?: number } = {}) {
  let now = 1_000;
  let failures = options.failDownloads ?? 0;
  const played: [string, number][] = [];
  const revoked: string[] = [];
  let made = 0;
  const download = vi.fn(async (id: string) => {
    await Promise.resolve();
    if (failures-- > 0) throw new Error('Failed to load sound');
    return new Blob([id]);
  });
  const player = new SoundboardPlayer({
    download,
    objectUrl: () => `blob:${++made}`,
    revoke: (url) => void revoked.push(url),
    playUrl: async (url, gain) => void played.push([url, gain]),
    deafened: () => options.deafened === true,
    outputVolume: () => 50,
    now: () => now
  });
  return { player, played, revoked, download, advance: (ms: number) => (now += ms) };
}

describe('soundboard player', () => {
  it('plays a clip once when started twice within 250 ms, twice when 300 ms apart', async () => {
    const t = setup();
    await Promise.all([t.player.play('a', 1), (t.advance(100), t.player.play('a', 1))]);
    expect(t.played).toHaveLength(1);
    t.advance(200);
    await t.player.play('a', 1);
    expect(t.played).toHaveLength(2);
    expect(t.download).toHaveBeenCalledTimes(1);
  });

  it('shares one download between concurrent clips and scales the gain by the output volume', async () => {
    const t = setup();
    await Promise.all([t.player.play('a', 4), t.player.play('b', 20)]);
    expect(t.played).toEqual([['blob:1', 2], ['blob:2', 8]]);
  });

  it('stays silent while deafened', async () => {
    const t = setup({ deafened: true });
    await t.player.play('a', 1);
    expect(t.played).toEqual([]);
    expect(t.download).not.toHaveBeenCalled();
  });

  it('forgets a failed download so the next play retries; invalidating revokes the address', async () => {
    const t = setup({ failDownloads: 1 });
    await t.player.play('a', 1);
    expect(t.played).toEqual([]);
    t.advance(300);
    await t.player.play('a', 1);
    expect(t.played).toEqual([['blob:1', 0.5]]);
    t.player.invalidate('a');
    await Promise.resolve();
    await Promise.resolve();
    expect(t.revoked).toEqual(['blob:1']);
  });
});

describe('soundboard gains', () => {
  it('normalises to −18 dBFS within 0.1..8', () => {
    const constant = (value: number) => new Float32Array(480).fill(value);
    expect(normalisingGain(null)).toBe(1);
    expect(normalisingGain(constant(0))).toBe(0.1);
    expect(normalisingGain(constant(10 ** (-18 / 20)))).toBeCloseTo(1, 6);
    expect(normalisingGain(constant(10 ** (-30 / 20)))).toBeCloseTo(10 ** (12 / 20), 6);
    expect(normalisingGain(constant(0.001))).toBe(8);
    expect(normalisingGain(constant(1.5))).toBe(0.1);
  });

  it('multiplies normalisation and volume, capped at 8', () => {
    expect(playbackGain({ norm_gain: 4, volume_gain: 3 })).toBe(8);
    expect(playbackGain({ norm_gain: null, volume_gain: 1.5 })).toBe(1.5);
    expect(playbackGain(null)).toBe(1);
  });
});
