import { describe, expect, it } from 'vitest';
import { NotificationService, readNotificationSettings } from './notifications.svelte';
import { readSoundSettings, SoundService, type AudioLike } from './sounds';

function soundSetup(stored: string | null = null) {
  const played: string[] = [];
  const saved = new Map<string, string>();
  if (stored) saved.set('tovik:sounds', stored);
  const service = new SoundService({
    createAudio: (src) => {
      const element: AudioLike = {
        src, loop: false, volume: 1, currentTime: 5, preload: '',
        play: async () => void played.push(`${element.src}${element.loop ? ' (loop)' : ''} @${element.volume}`),
        pause: () => void played.push(`pause ${element.src}`)
      };
      return element;
    },
    storage: { get: (k) => saved.get(k) ?? null, set: (k, v) => void saved.set(k, v) }
  });
  return { service, played, saved };
}

describe('interface sounds', () => {
  it('plays at the volume, and stays silent when off, its group is off or the user is deafened (but the ring rings)', () => {
    const { service, played } = soundSetup();
    service.play('user-join');
    service.setDeafened(true);
    service.play('mute');
    service.startRing();
    service.updateSettings({ groups: { dm: false } });
    service.setDeafened(false);
    service.play('dm');
    service.preview('dm');
    service.updateSettings({ enabled: false });
    service.play('error');
    expect(played).toEqual(['/sounds/user-join.wav @0.4', '/sounds/ring.wav (loop) @0.4', '/sounds/dm.wav @0.4']);
  });

  it('stops the ring and starts only one at a time', () => {
    const { service, played } = soundSetup();
    service.startRing();
    service.startRing();
    service.stopRing();
    expect(played).toEqual(['/sounds/ring.wav (loop) @0.4', 'pause /sounds/ring.wav']);
    expect(service.ringing).toBe(false);
  });

  it('merges stored settings over the defaults and ignores unreadable ones', () => {
    expect(readSoundSettings('{"volume":70,"groups":{"ring":false}}')).toMatchObject({ enabled: true, volume: 70, groups: { ring: false, dm: true } });
    expect(readSoundSettings('not json').volume).toBe(40);
  });
});

function notifySetup(settings: object, focused = false) {
  const calls: [string, unknown][] = [];
  const service = new NotificationService({
    storage: { get: () => JSON.stringify(settings), set: () => {} },
    hasFocus: () => focused,
    insideHost: () => true,
    invoke: async (command, args) => void calls.push([command, args]),
    log: () => {}
  });
  return { service, calls };
}

describe('notifications', () => {
  it.each([
    ['durationMs 20000', { durationMs: 20000 }, { durationMs: 5000 }],
    ['corner "center"', { corner: 'center' }, { corner: 'bottom-right' }],
    ['enabled "yes"', { enabled: 'yes' }, { enabled: false }],
    ['flashTaskbar missing', {}, { flashTaskbar: true, dmFrom: 'everyone' }]
  ])('%s reads as the default', (_name, stored, want) => expect(readNotificationSettings(JSON.stringify(stored))).toMatchObject(want));

  it('shows a toast with the body cut to 240 characters, after flashing the window', async () => {
    const { service, calls } = notifySetup({ enabled: true, corner: 'top-left' });
    service.notify('dms', 'Ann', 'x'.repeat(300));
    await Promise.resolve();
    await Promise.resolve();
    expect(calls[0]![0]).toBe('flash_main_window');
    expect(calls[1]).toEqual(['show_toast', { corner: 'top-left', payload: { kind: 'dms', title: 'Ann', body: 'x'.repeat(240), durationMs: 5000, corner: 'top-left' } }]);
  });

  it('shows nothing while focused or with the trigger off; the preview shows regardless of focus', async () => {
    const focused = notifySetup({ enabled: true, flashTaskbar: false }, true);
    focused.service.notify('calls', 'Ann', 'Incoming call');
    await focused.service.preview();
    expect(focused.calls).toEqual([
      ['show_toast', { corner: 'bottom-right', payload: { kind: 'dms', title: 'Tovik', body: 'This is how notifications will look.', durationMs: 5000, corner: 'bottom-right' } }]
    ]);
    const off = notifySetup({ enabled: true, triggers: { calls: false } });
    off.service.notify('calls', 'Ann', 'Incoming call');
    await Promise.resolve();
    expect(off.calls).toEqual([]);
  });
});
