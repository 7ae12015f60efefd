// `soundboardPlayer`: plays a server's soundboard clips. Clips download once through the
// authenticated fetch (concurrent plays share the download) and play through one 48 kHz audio context
// at a gain scaled by the output volume; nothing plays while the user is deafened, and a clip started
// again within 250 ms plays once.
//
// Usage:
//   await soundboardPlayer.play(clipId, playbackGain(sound));
//   soundboardPlayer.invalidate(clipId);   // after an edit or a delete

import { apiClient } from '$lib/api/client';
import { authenticatedFetch } from '$lib/api/fetch';
import type { SoundboardSound } from '$lib/wire/generated';

const clamp = (x: number, min: number, max: number) => Math.min(max, Math.max(min, x));
export const REPLAY_GUARD_MS = 250;

/** The gain that brings a clip's RMS (first channel) to −18 dBFS, within 0.1..8; 0.1 for silence, 1 without audio. */
export function normalisingGain(samples: Float32Array | null): number {
  if (!samples || samples.length === 0) return 1;
  let sum = 0;
  for (const x of samples) sum += x * x;
  const rms = Math.sqrt(sum / samples.length);
  if (!Number.isFinite(rms) || rms <= 1e-6) return 0.1;
  return clamp(10 ** (-18 / 20) / rms, 0.1, 8);
}

/** Decodes the clip (an offline context at 48 kHz serves only as the decoder) and measures it. */
export async function computeNormGain(bytes: ArrayBuffer): Promise<number> {
  const decoder = new OfflineAudioContext(1, 1, 48_000);
  const decoded = await decoder.decodeAudioData(bytes);
  return normalisingGain(decoded.numberOfChannels > 0 ? decoded.getChannelData(0) : null);
}

/** The gain a known clip plays at: its normalisation times its volume, within 0..8. */
export function playbackGain(sound: Pick<SoundboardSound, 'norm_gain' | 'volume_gain'> | null | undefined): number {
  if (!sound) return 1;
  return clamp((sound.norm_gain || 1) * (sound.volume_gain || 1), 0, 8);
}

export interface SoundboardPlayerDeps {
  download: (id: string) => Promise<Blob>;
  objectUrl: (blob: Blob) => string;
  revoke: (url: string) => void;
  /** Plays the address through the shared context at the gain; resolves when playback started. */
  playUrl: (url: string, gain: number) => Promise<void>;
  deafened: () => boolean;
  /** 0 to 100. */
  outputVolume: () => number;
  now: () => number;
}

export class SoundboardPlayer {
  private readonly urls = new Map<string, Promise<string>>();
  private readonly lastPlayed = new Map<string, number>();

  constructor(private readonly deps: SoundboardPlayerDeps) {}

  async play(id: string, gain: number): Promise<void> {
    if (this.deps.deafened()) return;
    const now = this.deps.now();
    const last = this.lastPlayed.get(id);
    if (last !== undefined && now - last < REPLAY_GUARD_MS) return;
    this.lastPlayed.set(id, now);
    try {
      const url = await this.url(id);
      await this.deps.playUrl(url, clamp(gain * clamp(this.deps.outputVolume() / 100, 0, 1), 0, 8));
    } catch (error) {
      console.warn('[SOUNDBOARD] play failed', error);
    }
  }

  private url(id: string): Promise<string> {
    let pending = this.urls.get(id);
    if (!pending) {
      pending = this.deps.download(id).then(
        (blob) => this.deps.objectUrl(blob),
        (error: unknown) => {
          this.urls.delete(id);
          throw error;
        }
      );
      this.urls.set(id, pending);
    }
    return pending;
  }

  async getBytes(id: string): Promise<ArrayBuffer> {
    return (await this.deps.download(id)).arrayBuffer();
  }

  invalidate(id: string): void {
    const pending = this.urls.get(id);
    this.urls.delete(id);
    void pending?.then((url) => this.deps.revoke(url), () => {});
  }

  reset(): void {
    for (const id of [...this.urls.keys()]) this.invalidate(id);
    this.lastPlayed.clear();
  }
}

async function download(id: string): Promise<Blob> {
  const response = await authenticatedFetch(apiClient.soundboard.audioPath(id));
  if (!response.ok) throw new Error('Failed to load sound');
  return response.blob();
}

let context: AudioContext | null = null;

/** One context for every clip, routed to the chosen output device where the web view can. */
export function browserPlayUrl(outputDevice: () => string | null) {
  return async (url: string, gain: number): Promise<void> => {
    context ??= new AudioContext({ sampleRate: 48_000 });
    const ctx = context;
    if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
    const sinkable = ctx as AudioContext & { setSinkId?: (id: string) => Promise<void> };
    if (sinkable.setSinkId) await sinkable.setSinkId(outputDevice() ?? '').catch(() => {});
    const element = new Audio(url);
    const source = ctx.createMediaElementSource(element);
    const level = ctx.createGain();
    level.gain.value = gain;
    source.connect(level).connect(ctx.destination);
    element.addEventListener('ended', () => {
      source.disconnect();
      level.disconnect();
    }, { once: true });
    await element.play();
  };
}

export const browserPlayerDeps = (state: { deafened: () => boolean; outputVolume: () => number; outputDevice: () => string | null }): SoundboardPlayerDeps => ({
  download,
  objectUrl: (blob) => URL.createObjectURL(blob),
  revoke: (url) => URL.revokeObjectURL(url),
  playUrl: browserPlayUrl(state.outputDevice),
  deafened: state.deafened,
  outputVolume: state.outputVolume,
  now: () => Date.now()
});
