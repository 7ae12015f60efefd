// The own camera in a voice channel or call: turning it on with the chosen camera (the only one, or
// a picker when several are there and none is chosen), at the stored quality or one picked now
// ("tovik:camera:quality"), and off again. A camera that fails to start shows a warning for a while.
// The voice store owns one and forgets the camera when it leaves the channel.
//
// Usage:
//   const camera = new VoiceCamera({ devices, service, storage, warning, timings });
//   camera.enableCamera();  await camera.startCameraWithDevice(id, '1080p');  await camera.disableCamera();

import { CAMERA_QUALITY_KEY, describe, storedCameraQuality, type CameraQuality, type VoiceService } from '$lib/voice/service';
import type { VoiceDevices } from './devices.svelte';

export interface VoiceCameraDeps {
  devices: Pick<VoiceDevices, 'availableVideoDevices' | 'videoInputDeviceId' | 'setVideoInputDevice' | 'loadDevices'>;
  service: Pick<VoiceService, 'enableCamera' | 'disableCamera'>;
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  /** The warning line under the voice controls, shared with the microphone's warnings. */
  warning: { get(): string | null; set(text: string | null): void };
  timings: { cameraWarningMs: number };
}

export class VoiceCamera {
  isCameraOn = $state(false);
  localCameraTrack = $state<unknown>(null);
  showCameraPicker = $state(false);
  private warningTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly deps: VoiceCameraDeps;

  constructor(deps: VoiceCameraDeps) {
    this.deps = deps;
  }

  enableCamera(): void {
    const cameras = this.deps.devices.availableVideoDevices;
    if (cameras.length === 0) {
      void this.startCameraWithDevice(null);
      return;
    }
    const chosen = cameras.find((camera) => camera.deviceId === this.deps.devices.videoInputDeviceId);
    if (chosen) void this.startCameraWithDevice(chosen.deviceId);
    else if (cameras.length === 1) void this.startCameraWithDevice(cameras[0]!.deviceId);
    else this.showCameraPicker = true;
  }

  async startCameraWithDevice(deviceId: string | null, quality?: CameraQuality): Promise<void> {
    if (quality) this.deps.storage.set(CAMERA_QUALITY_KEY, quality);
    const chosenQuality = quality ?? storedCameraQuality(this.deps.storage.get(CAMERA_QUALITY_KEY));
    try {
      const publication = await this.deps.service.enableCamera(deviceId, chosenQuality);
      this.localCameraTrack = publication.track ?? null;
      this.isCameraOn = true;
      if (deviceId) this.deps.devices.setVideoInputDevice(deviceId);
      void this.deps.devices.loadDevices().catch(() => {});
    } catch (error) {
      console.error('[VOICE] camera failed', error);
      const message = describe(error);
      const text = message.toLowerCase().includes('camera') ? message : `Couldn't turn on camera: ${message}`;
      const warning = this.deps.warning;
      warning.set(text);
      if (this.warningTimer) clearTimeout(this.warningTimer);
      this.warningTimer = setTimeout(() => {
        if (warning.get() === text) warning.set(null);
      }, this.deps.timings.cameraWarningMs);
    }
  }

  async disableCamera(): Promise<void> {
    await this.deps.service.disableCamera().catch((error) => console.error('[VOICE] camera off failed', error));
    this.forget();
  }

  /** The room is gone and the camera with it. */
  forget(): void {
    this.isCameraOn = false;
    this.localCameraTrack = null;
  }
}
