import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildIceConfig, clampVolume, parseCursor, userIdOf } from './room';
import { CAMERA_DENIED_WARNING, MIC_DENIED_WARNING, NO_MIC_WARNING, RELAYED_PATH_WARNING, SAVED_MIC_WARNING, UNSTABLE_WARNING, VoiceService } from './service';
import { fakePipeline, fakeTrack, participant, publication, receiveReport, scriptedRooms } from './testing/scripted-room';

type Device = Pick<MediaDeviceInfo, 'kind' | 'deviceId'> & { groupId?: string };

interface SetupOptions {
  pipeline?: ReturnType<typeof fakePipeline>;
  devices?: Device[];
  platform?: string;
  /** The host's permission answer per kind; an Error is thrown. */
  permission?: Partial<Record<'mic' | 'camera', string | Error>>;
  /** The web view refuses every capture. */
  captureRefused?: boolean;
}

function setup(options: Parameters<typeof scriptedRooms>[0] & SetupOptions = {}) {
  const rooms = scriptedRooms(options);
  let devices = options.devices ?? [];
  let deviceChange: (() => void) | null = null;
  let listReloads = 0;
  const pipeline = options.pipeline ?? fakePipeline();
  const logs: string[] = [];
  const asked: string[] = [];
  // Every capture opened, and whether its tracks were stopped by the time the devices were listed.
  const captures: { constraints: MediaStreamConstraints; live: boolean }[] = [];
  const listings: { liveCaptures: number }[] = [];
  const callbacks = {
    mic: [] as (string | null)[],
    network: [] as (string | null)[],
    speakers: [] as string[][],
    disconnected: [] as { reason: string; traceId: string | null }[],
    shares: [] as string[],
    cursors: [] as unknown[]
  };
  const service = new VoiceService({
    createRoom: rooms.factory,
    pipeline,
    log: { info: (m) => logs.push(m), warn: (m) => logs.push(m), error: (m) => logs.push(m) },
    attachAudio: () => null,
    listDevices: async () => {
      listings.push({ liveCaptures: captures.filter((c) => c.live).length });
      return devices.map((d) => ({ groupId: '', label: '', ...d }) as MediaDeviceInfo);
    },
    getUserMedia: async (constraints) => {
      if (options.captureRefused) throw new DOMException('Permission denied', 'NotAllowedError');
      const capture = { constraints, live: true };
      captures.push(capture);
      const track = { stop: () => void (capture.live = false) } as MediaStreamTrack;
      return { getTracks: () => [track] } as unknown as MediaStream;
    },
    watchDevices: (onChange) => (deviceChange = onChange),
    platform: () => options.platform ?? 'Linux x86_64',
    requestPermission: async (kind) => {
      asked.push(kind);
      const answer = options.permission?.[kind] ?? 'granted';
      if (answer instanceof Error) throw answer;
      return answer;
    },
    now: () => 1_000
  });
  service.setCallbacks({
    onMicWarning: (t) => callbacks.mic.push(t),
    onNetworkWarning: (t) => callbacks.network.push(t),
    onSpeakersChanged: (ids) => callbacks.speakers.push(ids),
    onDisconnected: (info) => callbacks.disconnected.push(info),
    onScreenSharePublished: (id) => callbacks.shares.push(`+${id}`),
    onScreenShareUnpublished: (id) => callbacks.shares.push(`-${id}`),
    onCursorUpdate: (id, cursor) => callbacks.cursors.push({ id, cursor }),
    onDevicesChanged: () => void (listReloads += 1)
  });
  return {
    service,
    rooms,
    pipeline,
    logs,
    asked,
    callbacks,
    captures,
    listings,
    /** The system's devices change to `next`, firing the change event `times` times in a row. */
    changeDevices: (next: Device[], times = 1) => {
      devices = next;
      for (let i = 0; i < times; i++) deviceChange?.();
    },
    listReloads: () => listReloads
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('ICE settings', () => {
  const cases = [
    { name: 'no servers and no relay: nothing', servers: [], relay: false, want: null },
    { name: 'forced relay without servers', servers: [], relay: true, want: { iceTransportPolicy: 'relay' } },
    {
      name: 'addresses trimmed, blanks and empty servers dropped, blank credentials left out',
      servers: [{ urls: [' turn:a:3478 ', ''], username: ' u ', credential: '  ' }, { urls: ['  '] }],
      relay: false,
      want: { iceTransportPolicy: 'all', iceServers: [{ urls: ['turn:a:3478'], username: 'u' }] }
    }
  ];
  for (const c of cases) it(c.name, () => expect(buildIceConfig(c.servers, c.relay)).toEqual(c.want));
});

describe('small rules', () => {
  const cursor = (v: unknown) => parseCursor(new TextEncoder().encode(JSON.stringify(v)));
  it.each([
    [{ x: 10, y: 5, visible: true, sw: 32768, sh: 100 }, { x: 10, y: 5, visible: true, sw: 32768, sh: 100 }],
    [{ x: -5, y: 500, visible: false, sw: 100, sh: 100 }, { x: 0, y: 100, visible: false, sw: 100, sh: 100 }],
    [{ x: 1, y: 1, visible: true, sw: 32769, sh: 100 }, null],
    [{ x: 1, y: 1, visible: true, sw: 0, sh: 100 }, null],
    [{ x: 1, y: 1, visible: 'yes', sw: 10, sh: 10 }, null]
  ])('cursor %j reads as %j', (input, want) => expect(cursor(input)).toEqual(want));

  it('drops unreadable cursor bytes', () => expect(parseCursor(new Uint8Array([0xff, 0x00]))).toBeNull());
  it('maps the native share identity to its user', () => expect([userIdOf('u1:screen'), userIdOf('u1')]).toEqual(['u1', 'u1']));
  it('clamps linear volumes to [0, 2] and makes non-numbers 1', () => expect([clampVolume(3), clampVolume(-1), clampVolume(NaN)]).toEqual([2, 0, 1]));
});

describe('connect', () => {
  it('connects with the key, publishes the microphone and reports encryption', async () => {
    const { service, rooms, logs } = setup();
    await service.connect('wss://media', 'tok', { e2eeKey: 'k', iceServers: [{ urls: ['turn:x'] }], forceRelay: true });
    const room = rooms.last;
    expect(room.connects[0]).toMatchObject({ url: 'wss://media', token: 'tok', options: { rtcConfig: { iceTransportPolicy: 'relay' } } });
    expect(room.recipe.e2eeKey).toBe('k');
    expect(room.published).toHaveLength(1);
    expect(room.published[0]!.options).toMatchObject({ source: 'microphone' });
    expect(service.isRoomConnected()).toBe(true);
    expect(service.isE2EEActive()).toBe(true);
    expect(logs).toContain('[E2EE] media frame encryption enabled for this room');
  });

  it('stays up unencrypted when encryption fails, and says so when the room has no key', async () => {
    const failing = setup({ encryption: 'fail' });
    await failing.service.connect('u', 't', { e2eeKey: 'k' });
    expect(failing.service.isE2EEActive()).toBe(false);
    expect(failing.logs).toContain('[E2EE] failed to enable frame encryption: no encryption worker');

    const keyless = setup();
    await keyless.service.connect('u', 't', { e2eeKey: '' });
    expect(keyless.service.isE2EEActive()).toBe(false);
    expect(keyless.logs).toContain('[E2EE] no room key from server — media NOT frame-encrypted');
  });

  it('wraps a failure with its phase and code, and tears the room down', async () => {
    const { service, rooms } = setup({ connect: 'fail' });
    const error = await service.connect('u', 't').catch((e) => e);
    expect(error.message).toBe('[room_connect] could not establish pc connection');
    expect(error).toMatchObject({ phase: 'room_connect', code: 1 });
    await vi.runAllTimersAsync();
    expect(rooms.last.calls).toContain('disconnect');
    expect(service.room).toBeNull();
  });

  it('times out after 15 s', async () => {
    const { service } = setup({ connect: 'hang' });
    const result = service.connect('u', 't').catch((e) => e);
    await vi.advanceTimersByTimeAsync(15_000);
    expect((await result).message).toBe('[room_connect] Timed out connecting to voice');
  });

  it('a connect overtaken by a newer one stops silently', async () => {
    let release!: () => void;
    const { service, rooms } = setup({ connect: [() => new Promise<void>((r) => (release = r)), 'ok'] });
    const first = service.connect('u', 'first');
    await vi.advanceTimersByTimeAsync(0);
    await service.connect('u', 'second');
    release();
    await expect(first).resolves.toBeUndefined();
    expect(rooms.rooms[0]!.published).toHaveLength(0);
    expect(service.room).toBe(rooms.rooms[1]);
  });

  it('falls back to the default microphone, then to listen-only', async () => {
    const saved = setup({ pipeline: fakePipeline({ fail: (call) => call === 1 }) });
    saved.service.switchInputDevice('usb-mic');
    await saved.service.connect('u', 't');
    expect(saved.pipeline.starts[0]!.deviceId).toEqual({ exact: 'usb-mic' });
    expect(saved.pipeline.starts[1]!.deviceId).toBe('default');
    expect(saved.callbacks.mic.at(-1)).toBe(SAVED_MIC_WARNING);
    expect(saved.service.inputDeviceId).toBe('usb-mic');

    const none = setup({ pipeline: fakePipeline({ fail: () => true }) });
    await none.service.connect('u', 't');
    expect(none.service.isRoomConnected()).toBe(true);
    expect(none.callbacks.mic.at(-1)).toBe(NO_MIC_WARNING);
    expect(none.rooms.last.calls).toContain('setMicrophoneEnabled:false');
  });
});

describe('room events', () => {
  async function connected(options: Parameters<typeof setup>[0] = {}) {
    const s = setup(options);
    await s.service.connect('u', 't');
    return { ...s, room: s.rooms.last };
  }

  it('reports speakers and shares by user id, without the native share suffix', async () => {
    const { room, callbacks } = await connected();
    const sharer = room.addRemote(participant('ann:screen'));
    room.emit('activeSpeakersChanged', [participant('bo'), sharer]);
    room.emit('trackPublished', publication({ source: 'screen_share' }), sharer);
    room.emit('participantDisconnected', sharer);
    expect(callbacks.speakers).toEqual([['bo', 'ann']]);
    expect(callbacks.shares).toEqual(['+ann', '-ann']);
  });

  it('shows the unstable warning at exactly the third reconnect', async () => {
    const { room, callbacks } = await connected();
    for (let i = 0; i < 4; i++) room.emit('reconnecting');
    expect(callbacks.network).toEqual([UNSTABLE_WARNING]);
  });

  it('names the disconnect reason and carries the trace id', async () => {
    const s = setup();
    await s.service.connect('u', 't', { traceId: 'trace-1' });
    s.rooms.last.emit('disconnected', 2);
    s.rooms.last.emit('disconnected', 42);
    s.rooms.last.emit('disconnected');
    expect(s.callbacks.disconnected.map((d) => d.reason)).toEqual(['DUPLICATE_IDENTITY', '42', 'unknown']);
    expect(s.callbacks.disconnected[0]!.traceId).toBe('trace-1');
  });

  it('delivers only valid cursor messages on the cursor topic', async () => {
    const { room, callbacks } = await connected();
    const bytes = new TextEncoder().encode(JSON.stringify({ x: 1, y: 2, visible: true, sw: 10, sh: 10 }));
    room.emit('dataReceived', bytes, participant('ann:screen'), 0, 'cursor');
    room.emit('dataReceived', bytes, participant('ann'), 0, 'chat');
    expect(callbacks.cursors).toEqual([{ id: 'ann', cursor: { x: 1, y: 2, visible: true, sw: 10, sh: 10 } }]);
  });

  it('keeps screen-share audio off while deafened, even for a watched sharer', async () => {
    const { room, service } = await connected();
    const audio = publication({ source: 'screen_share_audio' });
    const voice = publication({ source: 'microphone' });
    room.addRemote(participant('ann', [audio, voice]));
    service.setScreenShareWatched('ann', true);
    expect(audio.subscribed).toBe(true);
    service.setDeafened(true);
    expect([audio.subscribed, voice.subscribed]).toEqual([false, false]);
    service.setDeafened(false);
    expect([audio.subscribed, voice.subscribed]).toEqual([true, true]);
  });

  it('plays a participant at participant volume × output volume, clamped to 1', async () => {
    const { room, service } = await connected();
    const ann = room.addRemote(participant('ann'));
    service.setParticipantVolume('ann', 1.5);
    service.setOutputVolume(0.5);
    expect(ann.volumes.map((v) => v.volume)).toEqual([1, 0.75]);
  });

  it('mutes and unmutes the published microphone', async () => {
    const { room, service } = await connected();
    await service.setMuted(true);
    const mic = [...room.localParticipant.trackPublications.values()].find((p) => p.source === 'microphone') as unknown as { muted: boolean };
    expect(mic.muted).toBe(true);
    await service.setMuted(false);
    expect(mic.muted).toBe(false);
  });

  it('subscribes existing remote cameras at low quality after connecting', async () => {
    const s = setup({
      connect: async () => {
        s.rooms.last.addRemote(participant('bo', [cam]));
      }
    });
    const cam = publication({ source: 'camera', trackName: 'webcam', track: fakeTrack('video') });
    await s.service.connect('u', 't');
    expect([cam.subscribed, cam.quality]).toEqual([true, 0]);
  });
});

describe('the relay check', () => {
  it('warns 8 s after connecting when the microphone goes through a relay, clears the warning once direct, and on leaving', async () => {
    const s = setup();
    await s.service.connect('u', 't');
    const mic = [...s.rooms.last.localParticipant.trackPublications.values()].find((p) => p.source === 'microphone')!;
    let relayed = true;
    Object.assign(mic.track!, { getRTCStatsReport: async () => receiveReport({ ...figures, relayed }) });
    await vi.advanceTimersByTimeAsync(7_999);
    expect(s.callbacks.network).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.callbacks.network).toEqual([RELAYED_PATH_WARNING]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(s.callbacks.network).toEqual([RELAYED_PATH_WARNING]);
    relayed = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(s.callbacks.network).toEqual([RELAYED_PATH_WARNING, null]);
    relayed = true;
    await vi.advanceTimersByTimeAsync(30_000);
    await s.service.disconnect();
    expect(s.callbacks.network).toEqual([RELAYED_PATH_WARNING, null, RELAYED_PATH_WARNING, null]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.callbacks.network).toHaveLength(4);
  });
});

const figures = {
  timestamp: 0,
  packetsLost: 0,
  packetsReceived: 0,
  bytesReceived: 0,
  framesDecoded: 0,
  framesDropped: 0,
  freezeCount: 0,
  totalFreezesDuration: 0,
  pauseCount: 0,
  jitterBufferDelay: 0,
  jitterBufferEmittedCount: 0,
  rttMs: 20,
  width: 0,
  height: 0
};

describe('device changes', () => {
  const mic = (deviceId: string): Device => ({ kind: 'audioinput', deviceId });
  const speaker = (deviceId: string, groupId = deviceId): Device => ({ kind: 'audiooutput', deviceId, groupId });
  const settle = () => vi.advanceTimersByTimeAsync(600);

  it('open a default microphone for a moment before listing, unless a capture already runs', async () => {
    const idle = setup();
    await idle.service.getAudioDevices();
    expect(idle.captures).toEqual([{ constraints: { audio: {}, video: false }, live: false }]);
    expect(idle.listings).toEqual([{ liveCaptures: 0 }]);

    const testing = setup();
    await testing.service.startMicTest(null);
    await testing.service.getAudioDevices();
    expect(testing.captures).toHaveLength(1);

    const inRoom = setup();
    await inRoom.service.connect('u', 't');
    await inRoom.service.getAudioDevices();
    expect(inRoom.captures).toHaveLength(0);

    const refused = setup({ captureRefused: true, devices: [mic('usb-mic')] });
    expect((await refused.service.getAudioDevices()).inputs.map((d) => d.deviceId)).toEqual(['usb-mic']);
  });

  it('outside a room only tell the device lists to reload, once the burst of changes has settled', async () => {
    const s = setup();
    await s.service.getAudioDevices();
    s.changeDevices([mic('usb-mic')], 3);
    await vi.advanceTimersByTimeAsync(599);
    expect(s.listReloads()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.listReloads()).toBe(1);
    expect(s.pipeline.starts).toHaveLength(0);
  });

  it('in a room the saved microphone going away gives way to the communications device, and its return switches back', async () => {
    const s = setup({ devices: [mic('default'), mic('communications'), mic('usb-mic')] });
    s.service.switchInputDevice('usb-mic');
    await s.service.connect('u', 't');
    await s.service.setMuted(true);
    expect(s.pipeline.starts.map((c) => c.deviceId)).toEqual([{ exact: 'usb-mic' }]);

    s.changeDevices([mic('default'), mic('communications')]);
    await settle();
    expect(s.logs).toContain('[VOICE] saved input device disconnected; using fallback');
    expect(s.pipeline.starts.at(-1)!.deviceId).toBe('communications');
    // Still muted on the new device.
    const published = [...s.rooms.last.localParticipant.trackPublications.values()] as { source: string; muted?: boolean }[];
    expect(published.filter((p) => p.source === 'microphone').map((p) => p.muted)).toEqual([true]);

    s.changeDevices([mic('default'), mic('communications'), mic('usb-mic')]);
    await settle();
    expect(s.logs).toContain('[VOICE] saved input device back online; switching to it');
    expect(s.pipeline.starts.at(-1)!.deviceId).toEqual({ exact: 'usb-mic' });
    expect(s.service.fallbackInputDeviceId).toBeNull();
    expect(s.listReloads()).toBe(2);
  });

  it('without a communications device the fallback is the default one; without a saved device nothing is republished', async () => {
    const saved = setup({ devices: [mic('default'), mic('usb-mic')] });
    saved.service.switchInputDevice('usb-mic');
    await saved.service.connect('u', 't');
    saved.changeDevices([mic('default')]);
    await settle();
    expect(saved.pipeline.starts.at(-1)!.deviceId).toBe('default');

    const plain = setup({ devices: [mic('default')] });
    await plain.service.connect('u', 't');
    const starts = plain.pipeline.starts.length;
    plain.changeDevices([mic('default'), mic('usb-mic')]);
    await settle();
    expect(plain.pipeline.starts).toHaveLength(starts);
  });

  it('rebuilds the audio sinks when the outputs change, not on the first look or an unchanged list', async () => {
    const s = setup({ devices: [speaker('default', 'a')] });
    await s.service.connect('u', 't');
    const rebuilt = () => s.logs.filter((l) => l === '[VOICE] audio output devices changed; rebuilding sinks').length;
    s.changeDevices([speaker('default', 'a')]);
    await settle();
    s.changeDevices([speaker('default', 'a'), mic('usb-mic')]);
    await settle();
    expect(rebuilt()).toBe(0);
    s.changeDevices([speaker('default', 'b'), speaker('headset')]);
    await settle();
    expect(rebuilt()).toBe(1);
  });
});

describe('remote audio playback', () => {
  /** An audio element stand-in: in the document or not, paused or playing. */
  function element() {
    const el = { isConnected: true, paused: true, volume: 1, plays: 0, play: async () => void (el.plays += 1), remove: () => void (el.isConnected = false) };
    return el;
  }

  it('plays paused sinks again when the page returns, and forgets the ones taken out of the document', async () => {
    const rooms = scriptedRooms();
    const elements: ReturnType<typeof element>[] = [];
    const returns: (() => void)[] = [];
    const service = new VoiceService({
      createRoom: rooms.factory,
      pipeline: fakePipeline(),
      log: { info: () => {}, warn: () => {}, error: () => {} },
      attachAudio: () => {
        const el = element();
        elements.push(el);
        return el as unknown as HTMLMediaElement;
      },
      watchPageReturn: (onReturn) => returns.push(onReturn),
      now: () => 1_000
    });
    await service.connect('u', 't');
    for (const id of ['ann', 'bo']) {
      const mic = publication({ source: 'microphone', track: fakeTrack('audio') });
      rooms.last.emit('trackSubscribed', mic.track, mic, rooms.last.addRemote(participant(id, [mic])));
    }
    expect(returns).toHaveLength(1);
    const [ann, bo] = elements as [ReturnType<typeof element>, ReturnType<typeof element>];
    bo.paused = false;
    returns[0]!();
    expect([ann.plays, bo.plays]).toEqual([1, 0]);

    ann.isConnected = false;
    returns[0]!();
    ann.isConnected = true;
    returns[0]!();
    expect(ann.plays).toBe(1);
  });
});

describe('macOS media permissions', () => {
  it.each([
    ['denied', 'MacIntel', 'denied', ['mic'], ['[VOICE] macOS microphone permission denied (TCC)'], [MIC_DENIED_WARNING]],
    ['granted', 'MacIntel', 'granted', ['mic'], [], []],
    ['no answer from the host', 'MacIntel', new Error('unknown command'), ['mic'], ['[VOICE] request_mic_permission unavailable: unknown command'], []],
    ['not asked elsewhere', 'Linux x86_64', 'denied', [], [], []]
  ])('the microphone before connecting: %s', async (_name, platform, answer, asked, logged, warnings) => {
    const s = setup({ platform, permission: { mic: answer } });
    await s.service.connect('u', 't');
    expect(s.asked).toEqual(asked);
    expect(s.logs.filter((l) => l.includes('permission'))).toEqual(logged);
    expect(s.callbacks.mic.filter((t) => t !== null).slice(0, warnings.length)).toEqual(warnings);
    expect(s.service.micPermissionDenied).toBe(answer === 'denied' && platform === 'MacIntel');
  });

  it('asks before listing devices and before the microphone test', async () => {
    const s = setup({ platform: 'MacIntel' });
    await s.service.getAudioDevices();
    await s.service.startMicTest(null).catch(() => null);
    expect(s.asked).toEqual(['mic', 'mic']);
  });

  it('a refused camera fails with the denial and never opens the camera', async () => {
    const s = setup({ platform: 'MacIntel', permission: { camera: 'denied' } });
    await s.service.connect('u', 't');
    await expect(s.service.enableCamera(null)).rejects.toThrow(CAMERA_DENIED_WARNING);
    expect(s.rooms.last.calls.filter((c) => c.startsWith('setCameraEnabled'))).toEqual([]);
    expect(s.logs).toContain('[VOICE] macOS camera permission denied (TCC)');
  });
});
