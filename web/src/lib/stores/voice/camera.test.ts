import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VoiceCamera } from './camera.svelte';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const device = (deviceId: string) => ({ deviceId, kind: 'videoinput', label: deviceId, groupId: '' }) as MediaDeviceInfo;

function camera(options: { cameras?: string[]; chosen?: string | null; fails?: string } = {}) {
  const started: [string | null, string | undefined][] = [];
  const stored = new Map<string, string>();
  let warning: string | null = null;
  const devices = {
    availableVideoDevices: (options.cameras ?? []).map(device),
    videoInputDeviceId: options.chosen ?? null,
    setVideoInputDevice(id: string | null) {
      this.videoInputDeviceId = id;
    },
    loadDevices: async () => {}
  };
  const cam = new VoiceCamera({
    devices,
    service: {
      enableCamera: async (id, quality) => {
        if (options.fails) throw new Error(options.fails);
        started.push([id, quality]);
        return { track: 'track' } as never;
      },
      disableCamera: async () => {}
    },
    storage: { get: (k) => stored.get(k) ?? null, set: (k, v) => void stored.set(k, v) },
    warning: { get: () => warning, set: (text) => (warning = text) },
    timings: { cameraWarningMs: 8_000 }
  });
  return { cam, started, devices, stored, warning: () => warning, setWarning: (text: string) => (warning = text) };
}

describe('turning the camera on', () => {
  it.each([
    ['no camera listed: the default', [], null, [null], false],
    ['the chosen one', ['a', 'b'], 'b', ['b'], false],
    ['the only one', ['a'], 'gone', ['a'], false],
    ['several and none chosen: the picker', ['a', 'b'], 'gone', [], true]
  ])('%s', async (_case, cameras, chosen, ids, picker) => {
    const { cam, started } = camera({ cameras, chosen });
    cam.enableCamera();
    await vi.advanceTimersByTimeAsync(0);
    expect(started.map(([id]) => id)).toEqual(ids);
    expect(cam.showCameraPicker).toBe(picker);
    expect(cam.isCameraOn).toBe(ids.length > 0);
  });

  it('remembers a picked camera and quality; off forgets the track', async () => {
    const { cam, started, devices } = camera({ cameras: ['a', 'b'] });
    await cam.startCameraWithDevice('b', '1080p');
    expect(started).toEqual([['b', '1080p']]);
    expect(devices.videoInputDeviceId).toBe('b');
    await cam.startCameraWithDevice('b');
    expect(started.at(-1)).toEqual(['b', '1080p']);
    await cam.disableCamera();
    expect([cam.isCameraOn, cam.localCameraTrack]).toEqual([false, null]);
  });

  it('a camera that fails shows a warning for 8 s, unless another warning took its place', async () => {
    const first = camera({ fails: 'Permission denied' });
    await first.cam.startCameraWithDevice(null);
    expect(first.warning()).toBe("Couldn't turn on camera: Permission denied");
    expect(first.cam.isCameraOn).toBe(false);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(first.warning()).toBeNull();

    const second = camera({ fails: 'No camera found' });
    await second.cam.startCameraWithDevice(null);
    expect(second.warning()).toBe('No camera found');
    second.setWarning('Microphone is silent');
    await vi.advanceTimersByTimeAsync(8_000);
    expect(second.warning()).toBe('Microphone is silent');
  });
});
