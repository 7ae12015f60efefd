// The own microphone and hearing in voice: mute, deafen (which mutes too, and undeafening keeps that
// mute) and push-to-talk, which transmits while its key ("tovik:pttKey", Backquote unless chosen) is
// held, whatever the mute, but never while deafened or in the AFK channel. Every toggle plays its
// sound and tells the chat server the new flags; the microphone always follows the effective state.
// The voice store owns one and sets the flags itself when a join, a leave or AFK rules demand it.
//
// Usage:
//   const mute = new MuteControls({ service, sounds, storage, ws, inAfkChannel, markVoiceActivity, onToggled });
//   mute.toggleMute();  mute.toggleDeaf();  mute.togglePtt();  mute.pttKeyDown();  mute.pttKeyUp();

import type { SoundName } from '$lib/sounds/sounds';
import type { VoiceService } from '$lib/voice/service';
import type { WsClient } from '$lib/ws/client';

export const PTT_KEY = 'tovik:pttKey';

export interface MuteControlsDeps {
  service: Pick<VoiceService, 'setMuted' | 'setDeafened'>;
  sounds: { play(name: SoundName): void; setDeafened(on: boolean): void };
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  ws: Pick<WsClient, 'voiceStateUpdate'>;
  /** Whether the user sits in his server's AFK channel, where the microphone stays off. */
  inAfkChannel(): boolean;
  markVoiceActivity(): void;
  /** The user toggled mute or deafen himself. */
  onToggled(): void;
}

export class MuteControls {
  selfMute = $state(false);
  selfDeaf = $state(false);
  pttEnabled = $state(false);
  pttActive = $state(false);
  pttKey = $state('Backquote');
  private readonly deps: MuteControlsDeps;

  constructor(deps: MuteControlsDeps) {
    this.deps = deps;
    this.pttKey = deps.storage.get(PTT_KEY) || 'Backquote';
  }

  /** Both flags at once, push-to-talk released, as a join or a leave starts them. */
  setSelf(mute: boolean, deaf: boolean): void {
    this.selfMute = mute;
    this.selfDeaf = deaf;
    this.pttActive = false;
    this.deps.sounds.setDeafened(deaf);
  }

  getEffectiveMicMutedState(): boolean {
    if (this.deps.inAfkChannel() || this.selfDeaf) return true;
    if (this.pttEnabled) return !this.pttActive;
    return this.selfMute;
  }

  applyMicState(): Promise<void> {
    return this.deps.service.setMuted(this.getEffectiveMicMutedState()).catch(() => {});
  }

  setDeafenedEverywhere(deaf: boolean): void {
    this.selfDeaf = deaf;
    this.deps.service.setDeafened(deaf);
    this.deps.sounds.setDeafened(deaf);
  }

  toggleMute(): void {
    if (this.deps.inAfkChannel()) return;
    this.deps.onToggled();
    if (this.selfDeaf) {
      this.selfMute = false;
      this.setDeafenedEverywhere(false);
      this.deps.sounds.play('undeafen');
    } else {
      this.selfMute = !this.selfMute;
      this.deps.sounds.play(this.selfMute ? 'mute' : 'unmute');
    }
    void this.applyMicState();
    this.deps.ws.voiceStateUpdate(this.selfMute, this.selfDeaf);
  }

  toggleDeaf(): void {
    this.deps.onToggled();
    const deafen = !this.selfDeaf;
    if (deafen) this.selfMute = true;
    this.selfDeaf = deafen;
    void this.applyMicState();
    this.deps.service.setDeafened(deafen);
    if (deafen) {
      this.deps.sounds.play('deafen');
      this.deps.sounds.setDeafened(true);
    } else {
      this.deps.sounds.setDeafened(false);
      this.deps.sounds.play('undeafen');
    }
    this.deps.ws.voiceStateUpdate(this.selfMute, this.selfDeaf);
  }

  togglePtt(): void {
    this.pttEnabled = !this.pttEnabled;
    if (this.pttEnabled) void this.deps.service.setMuted(true).catch(() => {});
    else {
      this.pttActive = false;
      void this.applyMicState();
    }
  }

  pttKeyDown(): void {
    if (!this.pttEnabled || this.pttActive || this.selfDeaf || this.deps.inAfkChannel()) return;
    this.pttActive = true;
    this.deps.markVoiceActivity();
    void this.deps.service.setMuted(false).catch(() => {});
  }

  pttKeyUp(): void {
    if (!this.pttEnabled || !this.pttActive) return;
    this.pttActive = false;
    void this.deps.service.setMuted(true).catch(() => {});
  }

  setPttKey(code: string): void {
    this.pttKey = code;
    this.deps.storage.set(PTT_KEY, code);
  }
}
