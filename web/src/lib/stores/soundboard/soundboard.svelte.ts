// `soundboardStore`: each loaded server's soundboard clips, playing them (normalising a clip's
// loudness on its first play when the server has no gain for it yet), and adding, editing and deleting
// them. `soundboard_play` from the server plays a clip another member triggered; `soundboard_updated`
// reloads that server's list when it is loaded.
//
// Usage:
//   await soundboardStore.loadForServer(serverId);
//   soundboardStore.getSounds(serverId);   void soundboardStore.play(soundId);
//   await soundboardStore.update(soundId, { volume: 1.5 });

import { apiClient, type SoundChanges } from '$lib/api/client';
import { computeNormGain, playbackGain, SoundboardPlayer, browserPlayerDeps } from '$lib/sounds/soundboard';
import { userScoped } from '$lib/stores/user-scope';
import { voiceStore } from '$lib/stores/voice/voice.svelte';
import type { SoundboardSound } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export const MAX_SOUNDS = 24;

export type { SoundChanges };

export interface SoundboardDeps {
  api: Pick<typeof apiClient.soundboard, 'list' | 'create' | 'update' | 'delete'>;
  player: Pick<SoundboardPlayer, 'play' | 'getBytes' | 'invalidate' | 'reset'>;
  normGain: (bytes: ArrayBuffer) => Promise<number>;
  ws: Pick<WsClient, 'on'>;
}

export class SoundboardStore {
  sounds = $state<Record<string, SoundboardSound[]>>({});
  private readonly deps: SoundboardDeps;

  constructor(deps: SoundboardDeps) {
    this.deps = deps;
    deps.ws.on('soundboard_play', ({ data }) => void this.play(data.sound_id));
    deps.ws.on('soundboard_updated', ({ data }) => {
      if (this.sounds[data.server_id]) void this.loadForServer(data.server_id);
    });
  }

  async loadForServer(serverId: string): Promise<void> {
    try {
      const list = await this.deps.api.list(serverId);
      this.sounds = { ...this.sounds, [serverId]: list };
    } catch (error) {
      console.warn('Failed to load soundboard', error);
    }
  }

  getSounds(serverId: string | null): SoundboardSound[] {
    return serverId ? (this.sounds[serverId] ?? []) : [];
  }

  findSound(id: string): SoundboardSound | null {
    for (const list of Object.values(this.sounds)) {
      const found = list.find((sound) => sound.id === id);
      if (found) return found;
    }
    return null;
  }

  private replace(sound: SoundboardSound): void {
    const list = this.sounds[sound.server_id];
    if (!list) return;
    this.sounds = { ...this.sounds, [sound.server_id]: list.map((entry) => (entry.id === sound.id ? sound : entry)) };
  }

  async play(id: string): Promise<void> {
    let sound = this.findSound(id);
    if (sound && sound.norm_gain === null) {
      try {
        const gain = await this.deps.normGain(await this.deps.player.getBytes(id));
        sound = await this.update(id, { norm_gain: gain });
      } catch (error) {
        console.warn('[SOUNDBOARD] loudness normalisation failed', error);
        sound = { ...sound, norm_gain: 1 };
      }
    }
    await this.deps.player.play(id, playbackGain(sound));
  }

  async create(serverId: string, file: Blob, name: string, emoji: string, durationMs: number, normGain: number | null): Promise<SoundboardSound> {
    if (this.getSounds(serverId).length >= MAX_SOUNDS) throw new Error(`Up to ${MAX_SOUNDS} sounds per server`);
    const sound = await this.deps.api.create(serverId, file, name.trim(), emoji, Math.round(durationMs), normGain);
    this.sounds = { ...this.sounds, [serverId]: [...this.getSounds(serverId).filter((s) => s.id !== sound.id), sound] };
    return sound;
  }

  async update(id: string, changes: SoundChanges): Promise<SoundboardSound> {
    const sound = await this.deps.api.update(id, changes);
    this.deps.player.invalidate(id);
    this.replace(sound);
    return sound;
  }

  async delete(id: string, serverId: string): Promise<void> {
    await this.deps.api.delete(id);
    this.deps.player.invalidate(id);
    this.sounds = { ...this.sounds, [serverId]: this.getSounds(serverId).filter((sound) => sound.id !== id) };
  }

  clear(): void {
    this.sounds = {};
    this.deps.player.reset();
  }
}

export const soundboardPlayer = new SoundboardPlayer(
  browserPlayerDeps({
    deafened: () => voiceStore.selfDeaf,
    outputVolume: () => voiceStore.devices.outputVolume,
    outputDevice: () => voiceStore.devices.audioOutputDeviceId
  })
);

export const soundboardStore = userScoped(
  'soundboard',
  new SoundboardStore({ api: apiClient.soundboard, player: soundboardPlayer, normGain: computeNormGain, ws: wsClient })
);
