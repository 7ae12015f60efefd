// The user's audio and video devices and the two master volumes: the chosen microphone, speaker and
// camera ("tovik:audioInputDeviceId", "tovik:audioOutputDeviceId", "tovik:videoInputDeviceId", absent
// for the system default), the input and output volume in percent ("tovik:inputVolume",
// "tovik:outputVolume", 100 unless a stored number in range), the lists the system offers, and the
// local media diagnostics. Choices are kept on the device and handed to the voice service (and the
// output device to the sounds) at once, also at start. The voice store owns one.
//
// Usage:
//   const devices = new VoiceDevices({ storage, service, sounds, live, micMuted, restartPreview, onSwitchFailed });
//   await devices.loadDevices();  await devices.setInputDevice(id);  devices.setOutputVolume(80);

import type { LocalMediaDiagnostics, VoiceService } from '$lib/voice/service';
import { clampPercent } from './user-audio.svelte';

export const INPUT_DEVICE_KEY = 'tovik:audioInputDeviceId';
export const OUTPUT_DEVICE_KEY = 'tovik:audioOutputDeviceId';
export const VIDEO_DEVICE_KEY = 'tovik:videoInputDeviceId';
export const INPUT_VOLUME_KEY = 'tovik:inputVolume';
export const OUTPUT_VOLUME_KEY = 'tovik:outputVolume';

function readPercent(text: string | null): number {
  if (text === null) return 100;
  const value = Number(text);
  return Number.isFinite(value) && value >= 0 && value <= 100 ? Math.round(value) : 100;
}

/** Device lists without empty ids and without later duplicates. */
export function uniqueDevices(devices: readonly MediaDeviceInfo[]): MediaDeviceInfo[] {
  const seen = new Set<string>();
  return devices.filter((device) => {
    if (!device.deviceId || seen.has(device.deviceId)) return false;
    seen.add(device.deviceId);
    return true;
  });
}

export interface VoiceDevicesDeps {
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  service: Pick<
    VoiceService,
    | 'switchInputDevice' | 'switchOutputDevice' | 'setCameraDeviceId' | 'setInputVolume' | 'setOutputVolume' | 'getAudioDevices'
    | 'swapMicTrack' | 'resetAudioPlayback' | 'getLocalMediaDiagnostics'
  >;
  sounds: { setOutputDevice(id: string | null): void };
  /** Whether a voice channel or a call is connected. */
  live(): boolean;
  /** Whether the microphone is muted in effect (a swapped track starts so). */
  micMuted(): boolean;
  /** Moves a running settings preview to another microphone. */
  restartPreview(deviceId: string | null): Promise<void>;
  /** The microphone could not be swapped in the live room. */
  onSwitchFailed(text: string): void;
}

export class VoiceDevices {
  audioInputDeviceId = $state<string | null>(null);
  audioOutputDeviceId = $state<string | null>(null);
  videoInputDeviceId = $state<string | null>(null);
  inputVolume = $state(100);
  outputVolume = $state(100);
  availableInputDevices = $state<MediaDeviceInfo[]>([]);
  availableOutputDevices = $state<MediaDeviceInfo[]>([]);
  availableVideoDevices = $state<MediaDeviceInfo[]>([]);
  localMediaDiagnostics = $state<LocalMediaDiagnostics | null>(null);
  private readonly deps: VoiceDevicesDeps;

  constructor(deps: VoiceDevicesDeps) {
    this.deps = deps;
    const s = deps.storage;
    this.audioInputDeviceId = s.get(INPUT_DEVICE_KEY);
    this.audioOutputDeviceId = s.get(OUTPUT_DEVICE_KEY);
    this.videoInputDeviceId = s.get(VIDEO_DEVICE_KEY);
    deps.service.switchInputDevice(this.audioInputDeviceId);
    void deps.service.switchOutputDevice(this.audioOutputDeviceId);
    deps.service.setCameraDeviceId(this.videoInputDeviceId);
    deps.sounds.setOutputDevice(this.audioOutputDeviceId);
    this.inputVolume = readPercent(s.get(INPUT_VOLUME_KEY));
    this.outputVolume = readPercent(s.get(OUTPUT_VOLUME_KEY));
    deps.service.setInputVolume(this.inputVolume / 100);
    deps.service.setOutputVolume(this.outputVolume / 100);
  }

  async loadDevices(): Promise<void> {
    const { inputs, outputs, cameras } = await this.deps.service.getAudioDevices();
    this.availableInputDevices = uniqueDevices(inputs);
    this.availableOutputDevices = uniqueDevices(outputs);
    this.availableVideoDevices = uniqueDevices(cameras);
  }

  private storeOrRemove(key: string, value: string | null): void {
    if (value) this.deps.storage.set(key, value);
    else this.deps.storage.remove(key);
  }

  async setInputDevice(id: string | null): Promise<void> {
    this.audioInputDeviceId = id || null;
    this.storeOrRemove(INPUT_DEVICE_KEY, this.audioInputDeviceId);
    this.deps.service.switchInputDevice(this.audioInputDeviceId);
    if (!this.deps.live()) {
      await this.deps.restartPreview(this.audioInputDeviceId).catch((error: unknown) => console.warn('[VOICE] preview restart failed', error));
      return;
    }
    try {
      await this.deps.service.swapMicTrack(this.deps.micMuted());
    } catch (error) {
      this.deps.onSwitchFailed(error instanceof Error && error.message ? error.message : 'Failed to switch microphone');
    }
  }

  setOutputDevice(id: string | null): void {
    this.audioOutputDeviceId = id || null;
    this.storeOrRemove(OUTPUT_DEVICE_KEY, this.audioOutputDeviceId);
    this.deps.sounds.setOutputDevice(this.audioOutputDeviceId);
    void this.deps.service.switchOutputDevice(this.audioOutputDeviceId);
  }

  setVideoInputDevice(id: string | null): void {
    this.videoInputDeviceId = id || null;
    this.storeOrRemove(VIDEO_DEVICE_KEY, this.videoInputDeviceId);
    this.deps.service.setCameraDeviceId(this.videoInputDeviceId);
  }

  setInputVolume(percent: number): void {
    const value = clampPercent(percent, 100);
    const changed = value !== this.inputVolume;
    this.inputVolume = value;
    this.deps.storage.set(INPUT_VOLUME_KEY, String(value));
    if (changed) this.deps.service.setInputVolume(value / 100);
  }

  setOutputVolume(percent: number): void {
    const value = clampPercent(percent, 100);
    this.outputVolume = value;
    this.deps.storage.set(OUTPUT_VOLUME_KEY, String(value));
    this.deps.service.setOutputVolume(value / 100);
  }

  resetAudioPlayback(): void {
    this.deps.service.resetAudioPlayback();
  }

  async refreshLocalMediaDiagnostics(): Promise<void> {
    this.localMediaDiagnostics = this.deps.live() ? await this.deps.service.getLocalMediaDiagnostics() : null;
  }
}
