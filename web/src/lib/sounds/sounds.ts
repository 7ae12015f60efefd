// `soundService`: the short interface cues (joins, leaves, mute toggles, messages, the call ring).
//
// Settings live in "tovik:sounds" (merged over the defaults): a master switch, a volume 0..100 and one
// switch per group. Nothing plays while sounds are off, the group is off or the user is deafened,
// except the ring, which still rings while deafened. A preview ignores all three.
//
// Usage:
//   soundService.play('user-join');
//   soundService.startRing();  soundService.stopRing();
//   soundService.updateSettings({ volume: 60, groups: { dm: false } });

import { storage } from '$lib/storage';

export const SOUNDS_KEY = 'tovik:sounds';

export type SoundGroup = 'selfVoice' | 'othersVoice' | 'muteToggles' | 'stream' | 'dm' | 'ring' | 'error';
export type SoundName =
  | 'self-join' | 'self-leave' | 'user-join' | 'user-leave' | 'mute' | 'unmute' | 'deafen' | 'undeafen'
  | 'stream-start' | 'dm' | 'ring' | 'error';

export const SOUND_GROUP: Record<SoundName, SoundGroup> = {
  'self-join': 'selfVoice',
  'self-leave': 'selfVoice',
  'user-join': 'othersVoice',
  'user-leave': 'othersVoice',
  mute: 'muteToggles',
  unmute: 'muteToggles',
  deafen: 'muteToggles',
  undeafen: 'muteToggles',
  'stream-start': 'stream',
  dm: 'dm',
  ring: 'ring',
  error: 'error'
};

/** The groups as the settings page lists them, with the sound each preview plays. */
export const SOUND_GROUPS: { group: SoundGroup; label: string; preview: SoundName }[] = [
  { group: 'selfVoice', label: 'Join / leave voice', preview: 'self-join' },
  { group: 'othersVoice', label: 'Others join / leave', preview: 'user-join' },
  { group: 'muteToggles', label: 'Mute / deafen', preview: 'mute' },
  { group: 'stream', label: 'Stream started', preview: 'stream-start' },
  { group: 'dm', label: 'Direct messages', preview: 'dm' },
  { group: 'ring', label: 'Incoming call ring', preview: 'ring' },
  { group: 'error', label: 'Connection errors', preview: 'error' }
];

export interface SoundSettings {
  enabled: boolean;
  volume: number;
  groups: Record<SoundGroup, boolean>;
}

const DEFAULT_GROUPS: Record<SoundGroup, boolean> = { selfVoice: true, othersVoice: true, muteToggles: true, stream: true, dm: true, ring: true, error: true };

export function readSoundSettings(text: string | null): SoundSettings {
  const settings: SoundSettings = { enabled: true, volume: 40, groups: { ...DEFAULT_GROUPS } };
  if (text === null) return settings;
  try {
    const value = JSON.parse(text) as Partial<SoundSettings>;
    if (typeof value !== 'object' || value === null) return settings;
    if (typeof value.enabled === 'boolean') settings.enabled = value.enabled;
    if (typeof value.volume === 'number' && Number.isFinite(value.volume)) settings.volume = Math.min(100, Math.max(0, value.volume));
    if (typeof value.groups === 'object' && value.groups !== null) {
      for (const group of Object.keys(DEFAULT_GROUPS) as SoundGroup[]) {
        const on = (value.groups as Record<string, unknown>)[group];
        if (typeof on === 'boolean') settings.groups[group] = on;
      }
    }
  } catch {
    // Unreadable: the defaults.
  }
  return settings;
}

/** The part of an audio element the service uses. */
export interface AudioLike {
  src: string;
  loop: boolean;
  volume: number;
  currentTime: number;
  preload: string;
  play(): Promise<void>;
  pause(): void;
  setSinkId?(id: string): Promise<void>;
}

export interface SoundDeps {
  createAudio: (src: string) => AudioLike | null;
  storage: { get(key: string): string | null; set(key: string, value: string): void };
}

const browserDeps = (): SoundDeps => ({
  createAudio: (src) => (typeof Audio === 'undefined' ? null : (new Audio(src) as unknown as AudioLike)),
  storage
});

export const soundUrl = (name: SoundName) => `/sounds/${name}.wav`;

export class SoundService {
  private settings: SoundSettings;
  private readonly cache = new Map<SoundName, AudioLike>();
  private ring: AudioLike | null = null;
  private outputDeviceId: string | null = null;
  private deafened = false;
  private readonly deps: SoundDeps;

  constructor(deps: SoundDeps = browserDeps()) {
    this.deps = deps;
    this.settings = readSoundSettings(deps.storage.get(SOUNDS_KEY));
  }

  getSettings(): SoundSettings {
    return { ...this.settings, groups: { ...this.settings.groups } };
  }

  updateSettings(partial: Partial<Omit<SoundSettings, 'groups'>> & { groups?: Partial<Record<SoundGroup, boolean>> }): void {
    this.settings = {
      enabled: partial.enabled ?? this.settings.enabled,
      volume: partial.volume === undefined ? this.settings.volume : Math.min(100, Math.max(0, partial.volume)),
      groups: { ...this.settings.groups, ...partial.groups }
    };
    this.deps.storage.set(SOUNDS_KEY, JSON.stringify(this.settings));
    if (this.ring) this.ring.volume = this.level();
  }

  setDeafened(deafened: boolean): void {
    this.deafened = deafened;
  }

  setOutputDevice(deviceId: string | null): void {
    this.outputDeviceId = deviceId;
    for (const element of this.cache.values()) this.route(element);
    if (this.ring) this.route(this.ring);
  }

  play(name: SoundName): void {
    if (!this.settings.enabled || !this.settings.groups[SOUND_GROUP[name]]) return;
    if (this.deafened && name !== 'ring') return;
    this.playElement(name);
  }

  preview(name: SoundName): void {
    this.playElement(name);
  }

  startRing(): void {
    if (!this.settings.enabled || !this.settings.groups.ring || this.ring) return;
    const element = this.deps.createAudio(soundUrl('ring'));
    if (!element) return;
    element.loop = true;
    element.volume = this.level();
    this.route(element);
    this.ring = element;
    void element.play().catch(() => {});
  }

  stopRing(): void {
    if (!this.ring) return;
    this.ring.pause();
    this.ring.src = '';
    this.ring = null;
  }

  get ringing(): boolean {
    return this.ring !== null;
  }

  private level(): number {
    return Math.min(1, Math.max(0, this.settings.volume / 100));
  }

  private route(element: AudioLike): void {
    void element.setSinkId?.(this.outputDeviceId ?? '').catch(() => {});
  }

  private playElement(name: SoundName): void {
    let element = this.cache.get(name);
    if (!element) {
      const created = this.deps.createAudio(soundUrl(name));
      if (!created) return;
      created.preload = 'auto';
      this.route(created);
      this.cache.set(name, created);
      element = created;
    }
    element.currentTime = 0;
    element.volume = this.level();
    this.route(element);
    void element.play().catch(() => {});
  }
}

export const soundService = new SoundService();
