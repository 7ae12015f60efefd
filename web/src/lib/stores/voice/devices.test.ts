import { describe, expect, it } from 'vitest';
import { INPUT_DEVICE_KEY, VoiceDevices } from './devices.svelte';

const device = (deviceId: string, kind: MediaDeviceKind = 'audioinput') => ({ deviceId, kind, label: deviceId, groupId: '' }) as MediaDeviceInfo;

function devices(options: { live?: boolean; muted?: boolean; swapFails?: Error; stored?: Record<string, string> } = {}) {
  const calls: string[] = [];
  const stored = new Map(Object.entries(options.stored ?? {}));
  const errors: string[] = [];
  const subject = new VoiceDevices({
    storage: { get: (k) => stored.get(k) ?? null, set: (k, v) => void stored.set(k, v), remove: (k) => void stored.delete(k) },
    service: {
      switchInputDevice: (id) => void calls.push(`input ${id}`),
      switchOutputDevice: async (id) => void calls.push(`output ${id}`),
      setCameraDeviceId: (id) => void calls.push(`camera ${id}`),
      setInputVolume: (v) => void calls.push(`input volume ${v}`),
      setOutputVolume: (v) => void calls.push(`output volume ${v}`),
      getAudioDevices: async () => ({
        inputs: [device('a'), device(''), device('a'), device('b')],
        outputs: [device('s', 'audiooutput')],
        cameras: []
      }),
      swapMicTrack: async (muted) => {
        calls.push(`swap muted=${muted}`);
        if (options.swapFails) throw options.swapFails;
      },
      resetAudioPlayback: () => {},
      getLocalMediaDiagnostics: async () => null as never
    },
    sounds: { setOutputDevice: (id) => void calls.push(`sounds ${id}`) },
    live: () => options.live ?? false,
    micMuted: () => options.muted ?? false,
    restartPreview: async (id) => void calls.push(`preview ${id}`),
    onSwitchFailed: (text) => void errors.push(text)
  });
  return { subject, calls, stored, errors };
}

describe('devices', () => {
  it('hands the stored choices and volumes to the service and the sounds at start', () => {
    const { calls } = devices({ stored: { [INPUT_DEVICE_KEY]: 'mic', 'tovik:audioOutputDeviceId': 'spk', 'tovik:inputVolume': '40' } });
    expect(calls).toEqual(['input mic', 'output spk', 'camera null', 'sounds spk', 'input volume 0.4', 'output volume 1']);
  });

  it.each([
    ['not live: the settings preview moves', { live: false }, ['input b', 'preview b'], []],
    ['live: the track is swapped, muted as the microphone is', { live: true, muted: true }, ['input b', 'swap muted=true'], []],
    ['live, the swap fails: its text is shown', { live: true, swapFails: new Error('Device busy') }, ['input b', 'swap muted=false'], ['Device busy']],
    ['live, the swap fails without a text', { live: true, swapFails: new Error('') }, ['input b', 'swap muted=false'], ['Failed to switch microphone']]
  ])('choosing a microphone, %s', async (_case, options, calls, errors) => {
    const subject = devices(options);
    subject.calls.length = 0;
    await subject.subject.setInputDevice('b');
    expect(subject.calls).toEqual(calls);
    expect(subject.errors).toEqual(errors);
    expect(subject.stored.get(INPUT_DEVICE_KEY)).toBe('b');
  });

  it('the default device is no stored choice; volumes are clamped and a same input volume is not sent again', async () => {
    const { subject, calls, stored } = devices({ stored: { [INPUT_DEVICE_KEY]: 'mic' } });
    calls.length = 0;
    await subject.setInputDevice('');
    expect([subject.audioInputDeviceId, stored.has(INPUT_DEVICE_KEY)]).toEqual([null, false]);
    subject.setInputVolume(100.2);
    subject.setOutputVolume(250);
    expect(calls).toEqual(['input null', 'preview null', 'output volume 1']);
    expect([stored.get('tovik:inputVolume'), stored.get('tovik:outputVolume')]).toEqual(['100', '100']);
  });

  it('lists devices without empty ids and without repeats', async () => {
    const { subject } = devices();
    await subject.loadDevices();
    expect(subject.availableInputDevices.map((d) => d.deviceId)).toEqual(['a', 'b']);
  });
});
