import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PreviewFrames, type PreviewCanvas } from '$lib/voice/preview-frames';
import { publication } from '$lib/voice/testing/scripted-room';
import type { StartStreaming, StreamingEvent } from '$lib/voice/streaming';
import { DEFAULT_SHARE_TIMINGS, RELAYED_WARNING, ScreenShareStore, notReachingWarning, senderLine, type ScreenShareDeps } from './screen-share.svelte';
import { screenShareOver, voiceHarness } from './testing';
import { FORCE_RELAY_KEY } from './voice.svelte';

const token = { url: 'wss://media.example', token: 'screen-token', e2ee_key: 'room-key', ice_servers: [{ urls: ['turn:t'] }] };

function setup(options: { channel?: string | null; call?: string | null; startFails?: number; diagnostics?: boolean; stored?: Record<string, string> } = {}) {
  const values = new Map(Object.entries(options.stored ?? {}));
  let clock = 0;
  let failures = options.startFails ?? 0;
  const starts: StartStreaming[] = [];
  const posts: Record<string, unknown>[] = [];
  const presence: unknown[] = [];
  let removed = 0;
  const watched: [string, boolean][] = [];
  const volumes: [string, number][] = [];
  let eventCallback: ((event: StreamingEvent) => void) | null = null;
  let stats: unknown = null;
  let previewCallback: ((frame: string) => void) | null = null;
  const previewSwitch: boolean[] = [];
  const hostLines: string[] = [];
  const voice = {
    currentChannelId: options.channel === undefined ? 'lounge' : options.channel,
    dmCall: options.call ? { dm_channel_id: options.call, startedAt: 1 } : null,
    isScreenSharing: false,
    screenShareError: null as string | null,
    screenSharers: [] as string[],
    selfDeaf: false,
    endNativeShareSession: null,
    onScreenShareReset: null,
    screenShareEvents: null
  };
  const bridge = {
    startStreaming: vi.fn(async (start: StartStreaming) => {
      starts.push(start);
      if (failures > 0) {
        failures -= 1;
        throw new Error('could not reach the media server');
      }
    }),
    stopStreaming: vi.fn(async () => {}),
    getStreamingStats: vi.fn(async () => stats),
    setEventCallback: (cb: ((event: StreamingEvent) => void) | null) => (eventCallback = cb),
    setPreviewCallback: (cb: ((frame: string) => void) | null) => (previewCallback = cb),
    setStatsCallback: () => {},
    setPreviewEnabled: async (on: boolean) => void previewSwitch.push(on)
  };
  const deps: ScreenShareDeps = {
    voice: voice as unknown as ScreenShareDeps['voice'],
    service: {
      setScreenShareEnabled: vi.fn(async () => undefined),
      setScreenShareWatched: (userId: string, on: boolean) => void watched.push([userId, on]),
      setScreenShareAudioVolume: (userId: string, linear: number) => void volumes.push([userId, linear]),
      sessionReconnects: 0,
      isE2EEActive: () => true,
      subscribeToCamera: () => {},
      remoteVideo: () => null,
      getScreenShareStats: async () => null,
      msSinceLastEncryptionError: () => Infinity
    },
    bridge,
    api: {
      screenShareToken: async () => token,
      createPresence: async (p) => void presence.push(p),
      removePresence: async () => void (removed += 1),
      postSession: async (summary) => void posts.push(summary)
    },
    storage: { get: (k) => values.get(k) ?? null, set: (k, v) => void values.set(k, v) },
    myId: () => 'me',
    shareDiagnostics: () => options.diagnostics ?? true,
    now: () => clock,
    hostLog: (level, message) => void hostLines.push(`${level} ${message}`),
    timings: DEFAULT_SHARE_TIMINGS,
    previewFrames: new PreviewFrames({
      decode: async (url) => ({ width: 320, height: 180, image: url as unknown as CanvasImageSource }),
      observeResize: () => () => {}
    })
  };
  const store = new ScreenShareStore(deps);
  return {
    store,
    voice,
    bridge,
    starts,
    posts,
    presence,
    watched,
    volumes,
    values,
    hostEvent: (event: StreamingEvent) => eventCallback?.(event),
    hostPreview: (frame: string) => previewCallback?.(frame),
    previewSwitch,
    hostLines,
    hasEventCallback: () => eventCallback !== null,
    removed: () => removed,
    setStats: (value: unknown) => (stats = value),
    advance: (ms: number) => {
      clock += ms;
      vi.advanceTimersByTime(ms);
    }
  };
}

const choice = { sourceId: 'window:42', quality: '1080p', fps: 30, shareMode: 'text' as const, sourceTitle: 'Slides', sourceApp: '' };

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('starting a native share', () => {
  it('streams with the screen-share token and announces the share in a voice channel', async () => {
    const s = setup();
    await s.store.startNativeScreenShare(choice);
    expect(s.starts).toEqual([
      {
        sourceId: 'window:42',
        quality: '1080p',
        fps: 30,
        url: token.url,
        token: token.token,
        codec: 'h264',
        shareAudio: true,
        shareMode: 'text',
        e2eeKey: 'room-key',
        iceServers: token.ice_servers,
        forceRelay: false
      }
    ]);
    expect(s.store.nativeCaptureActive && s.voice.isScreenSharing).toBe(true);
    expect(s.presence).toEqual([{ channel_id: 'lounge', source_title: 'Slides', source_app: null, share_mode: 'text' }]);
  });

  it('in a direct call streams to the call without stream presence', async () => {
    const s = setup({ channel: null, call: 'dm-1' });
    await s.store.startNativeScreenShare(choice);
    expect(s.starts).toHaveLength(1);
    expect(s.presence).toEqual([]);
  });

  it('without a channel or call nothing starts', async () => {
    const s = setup({ channel: null });
    await s.store.startNativeScreenShare(choice);
    expect(s.starts).toEqual([]);
    expect(s.voice.isScreenSharing).toBe(false);
  });

  it.each([
    ['a failed start retries once through the relay', 1, {}, [false, true], true],
    ['two failures leave the state idle', 2, {}, [false, true], false],
    ['with relay already forced there is no retry', 1, { [FORCE_RELAY_KEY]: 'true' }, [true], false]
  ])('%s', async (_name, startFails, stored, relays, sharing) => {
    const s = setup({ startFails, stored });
    await s.store.startNativeScreenShare(choice);
    expect(s.starts.map((start) => start.forceRelay)).toEqual(relays);
    expect(s.voice.isScreenSharing).toBe(sharing);
    expect(s.hasEventCallback()).toBe(sharing);
    expect(s.presence).toHaveLength(sharing ? 1 : 0);
  });
});

describe('host events of a running share', () => {
  it.each([
    [{ type: 'error', reason: 'source_lost' }, 'Screen share failed: source_lost'],
    [{ type: 'error', reason: '' }, 'Screen share failed: unknown error'],
    [{ type: 'ended' }, 'Screen share ended unexpectedly']
  ] as const)('%j ends the share and shows "%s" for 8 s', async (event, text) => {
    const s = setup();
    await s.store.startNativeScreenShare(choice);
    s.hostEvent(event);
    expect(s.voice.isScreenSharing).toBe(false);
    expect(s.store.nativeCaptureActive).toBe(false);
    expect(s.voice.screenShareError).toBe(text);
    expect(s.hasEventCallback()).toBe(false);
    expect(s.removed()).toBe(1);
    s.advance(7_999);
    expect(s.voice.screenShareError).toBe(text);
    s.advance(1);
    expect(s.voice.screenShareError).toBeNull();
  });

  it('preview pictures reach the registered canvases; a canvas asks the host for them; a new share starts blank', async () => {
    const s = setup();
    const drawn: unknown[] = [];
    const canvas: PreviewCanvas = { width: 0, height: 0, getContext: () => ({ drawImage: (image) => void drawn.push(image) }) };
    const unregister = s.store.registerPreviewCanvas(canvas);
    expect(s.previewSwitch).toEqual([]); // no share: nothing to ask for
    await s.store.startNativeScreenShare(choice);
    const frame = 'data:image/jpeg;base64,/9j/AA';
    s.hostPreview(frame);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.store.nativePreviewActive).toBe(true);
    expect(drawn).toEqual([frame]);
    expect([canvas.width, canvas.height]).toEqual([320, 180]);
    unregister();
    s.store.registerPreviewCanvas(canvas);
    expect(s.previewSwitch).toEqual([true]);
    expect(drawn).toEqual([frame, frame]);

    s.hostEvent({ type: 'ended' });
    expect(s.store.nativePreviewActive).toBe(false);
    await s.store.startNativeScreenShare(choice);
    const other: unknown[] = [];
    s.store.registerPreviewCanvas({ width: 0, height: 0, getContext: () => ({ drawImage: (image) => void other.push(image) }) });
    expect(other).toEqual([]);
  });

  it('a performance warning clears itself after 12 s; the relay warning stays until the path is direct', async () => {
    const s = setup();
    await s.store.startNativeScreenShare(choice);
    s.hostEvent({ type: 'warning', reason: '', code: 'low_fps' });
    expect(s.store.screenShareWarning).toBe('Performance issue detected');
    s.advance(12_000);
    expect(s.store.screenShareWarning).toBeNull();
    s.hostEvent({ type: 'relayed', relayed: true, protocol: 'udp' });
    s.advance(60_000);
    expect(s.store.screenShareWarning).toBe(RELAYED_WARNING);
    s.hostEvent({ type: 'relayed', relayed: false, protocol: '' });
    expect(s.store.screenShareWarning).toBeNull();
  });
});

describe('the sender statistics line', () => {
  it.each([
    [
      'a full encoder entry',
      {
        encoder_implementation: 'NvEnc',
        quality_limitation_reason: 'bandwidth',
        frame_width: 1920,
        frame_height: 1080,
        frames_per_second: 59.6,
        target_bitrate: 6_250_000,
        key_frames_encoded: 3,
        pli_count: 1
      },
      '[STREAM-TX] encoder=NvEnc limited=bandwidth 1920x1080@60fps target=6.3Mbps keyframes=3 pli=1'
    ],
    // The host writes figures that are not finite as null.
    ['an entry with nothing known', { frames_per_second: null, target_bitrate: null }, '[STREAM-TX] encoder=? limited=unknown 0x0@0fps target=0.0Mbps keyframes=0 pli=0']
  ])('%s', (_name, encoder, line) => {
    expect(senderLine(encoder)).toBe(line);
  });

  it('goes to the console and the host log at every poll with an encoder entry, and not without one', async () => {
    const s = setup();
    await s.store.startNativeScreenShare(choice);
    s.setStats({ active: true, sid: 'TR_1' });
    await s.store.pollSender();
    s.setStats({ active: true, encoder: { encoder_implementation: 'OpenH264', target_bitrate: 2_000_000 } });
    await s.store.pollSender();
    await s.store.pollSender();
    const line = '[STREAM-TX] encoder=OpenH264 limited=unknown 0x0@0fps target=2.0Mbps keyframes=0 pli=0';
    expect(s.hostLines).toEqual([`info ${line}`, `info ${line}`]);
    expect(console.info).toHaveBeenCalledWith(line);
  });
});

describe('the delivery-stall check', () => {
  const encoder = (bytes: number, frames: number) => ({ active: true, encoder: { bytes_sent: bytes, frames_encoded: frames } });

  it('two polls of encoded frames that barely leave the machine raise the warning once', async () => {
    const s = setup();
    await s.store.startNativeScreenShare(choice);
    // 100,000 bit/s over a 5 s poll is 62,500 bytes; 30 frames each time.
    for (const [bytes, frames] of [
      [0, 0],
      [62_500, 30],
      [125_000, 60]
    ]) {
      s.setStats(encoder(bytes!, frames!));
      await s.store.pollSender();
    }
    expect(s.store.screenShareWarning).toBe(notReachingWarning(false));
    s.setStats(encoder(2_000_000, 90));
    await s.store.pollSender();
    expect(s.store.screenShareWarning).toBeNull();
  });

  it('a relay warning shown earlier is not replaced', async () => {
    const s = setup();
    await s.store.startNativeScreenShare(choice);
    s.hostEvent({ type: 'relayed', relayed: true, protocol: 'tcp' });
    for (const [bytes, frames] of [
      [0, 0],
      [62_500, 30],
      [125_000, 60]
    ]) {
      s.setStats(encoder(bytes!, frames!));
      await s.store.pollSender();
    }
    expect(s.store.screenShareWarning).toBe(RELAYED_WARNING);
  });
});

describe('the share session summary', () => {
  it.each([
    ['a share under 5 s sends nothing', 4_000, true, 0],
    ['a longer share sends one summary when opted in', 6_000, true, 1],
    ['nothing leaves the machine when diagnostics are off', 60_000, false, 0]
  ])('%s', async (_name, lasted, diagnostics, sent) => {
    const s = setup({ diagnostics });
    await s.store.startNativeScreenShare(choice);
    s.advance(lasted);
    await s.store.stopScreenShare();
    await vi.runAllTimersAsync();
    expect(s.posts).toHaveLength(sent);
    if (sent) expect(s.posts[0]).toMatchObject({ role: 'sharer', reason: 'user_stop', duration_s: 6, e2ee: true, encoder: null });
    expect(s.bridge.stopStreaming).toHaveBeenCalledTimes(1);
    expect(s.voice.isScreenSharing).toBe(false);
  });

  it('leaving the channel ends a running share through the store seam', async () => {
    const s = setup();
    await s.store.startNativeScreenShare(choice);
    s.voice.screenSharers = ['me', 'ann'];
    (s.voice.endNativeShareSession as unknown as (reason: string) => void)('leave_channel');
    await vi.runAllTimersAsync();
    expect(s.bridge.stopStreaming).toHaveBeenCalled();
    expect(s.voice.screenSharers).toEqual(['ann']);
  });
});

describe('watching', () => {
  it.each([
    [true, '720p', { quality: 0, dimensions: null }],
    [true, 'auto', { quality: 2, dimensions: null }],
    [false, '720p', { quality: null, dimensions: { width: 1280, height: 720 } }],
    [false, '4k', { quality: null, dimensions: { width: 3840, height: 2160 } }]
  ] as const)('native %s at %s asks %j', async (native, quality, expected) => {
    const s = setup();
    const pub = Object.assign(publication({ source: 'screen_share' }), { dimensions: null as unknown });
    pub.setVideoDimensions = (d) => (pub.dimensions = d);
    s.store.watchStream('ann');
    const events = s.voice.screenShareEvents as unknown as { onScreenShareTrack: (...a: unknown[]) => void };
    events.onScreenShareTrack('ann', { kind: 'video' }, pub, false, native);
    expect(s.store.watchingIsNative).toBe(native);
    pub.quality = null;
    s.store.setStreamQuality(quality);
    expect({ quality: pub.quality, dimensions: pub.dimensions }).toEqual(expected);
    expect(s.watched).toEqual([['ann', true]]);
  });

  it('with stream audio muted a new volume is stored but stays silent', () => {
    const s = setup();
    s.store.setStreamAudioMuted(true);
    s.store.setScreenShareVolume('ann', 150);
    expect(s.store.getScreenShareVolume('ann')).toBe(150);
    expect(s.volumes.at(-1)).toEqual(['ann', 0]);
    expect(JSON.parse(s.values.get('tovik:screenShareVolumes')!)).toEqual({ ann: 150 });
    s.voice.screenSharers = ['ann'];
    s.store.setStreamAudioMuted(false);
    expect(s.volumes.at(-1)).toEqual(['ann', 1.5]);
  });

  it('a watched share that ends leaves the ended marker for 2 s', () => {
    const s = setup();
    s.store.watchStream('ann');
    (s.voice.screenShareEvents as unknown as { onScreenShareUnpublished: (id: string) => void }).onScreenShareUnpublished('ann');
    expect(s.store.watchingUserId).toBeNull();
    expect(s.store.streamEndedUserId).toBe('ann');
    s.advance(2_000);
    expect(s.store.streamEndedUserId).toBeNull();
  });

  it("watching from a card in another channel joins it and watches once the sharer's share shows up", () => {
    const s = setup({ channel: 'lounge' });
    const joins: string[] = [];
    s.store.watchStreamFromCard('ann', 'stage', 'studio', (channelId) => joins.push(channelId));
    expect(joins).toEqual(['stage']);
    expect(s.store.watchingUserId).toBeNull();
    (s.voice.screenShareEvents as unknown as { onScreenSharePublished: (id: string) => void }).onScreenSharePublished('ann');
    expect(s.store.watchingUserId).toBe('ann');
    s.store.watchStreamFromCard('bob', 'lounge', 'studio', (channelId) => joins.push(channelId));
    expect(joins).toEqual(['stage']);
    expect(s.store.watchingUserId).toBe('bob');
  });
});

describe('a browser share', () => {
  beforeEach(() => void vi.spyOn(console, 'debug').mockImplementation(() => {}));

  /** Stand-ins of the captured screen's track and its copies, recording which are still running. */
  function captureScreen() {
    const tracks: { kind: string; readyState: string; stop(): void; clone(): unknown }[] = [];
    const make = () => {
      const track = {
        kind: 'video',
        readyState: 'live',
        stop: () => void (track.readyState = 'ended'),
        clone: () => make()
      };
      tracks.push(track);
      return track;
    };
    return { tracks, capture: async () => make() as unknown as MediaStreamTrack };
  }

  async function sharing() {
    const screen = captureScreen();
    const voice = voiceHarness({ captureScreen: screen.capture });
    await voice.join();
    const store = screenShareOver(voice, { now: () => 0 });
    await store.startScreenShare();
    return { screen, voice, store, live: () => screen.tracks.filter((t) => t.readyState === 'live').length };
  }

  it('the own view plays its own copy of the shared video', async () => {
    const s = await sharing();
    expect(s.voice.store.isScreenSharing).toBe(true);
    const [captured, copy] = s.screen.tracks;
    expect(s.voice.rooms.last.screenShare?.track?.mediaStreamTrack).toBe(captured);
    expect(s.store.localScreenShareTrack?.mediaStreamTrack).toBe(copy);
    expect(s.live()).toBe(2);
  });

  it.each([
    ['"Stop Sharing"', (s: Awaited<ReturnType<typeof sharing>>) => s.store.stopScreenShare()],
    ['the room ending the share', (s: Awaited<ReturnType<typeof sharing>>) => s.voice.rooms.last.localParticipant.setScreenShareEnabled(false)],
    ['leaving the channel', (s: Awaited<ReturnType<typeof sharing>>) => s.voice.store.leaveChannel()],
    // The token is refused here, so the native share never starts; the browser share is off either way.
    ['a native share taking over', (s: Awaited<ReturnType<typeof sharing>>) => s.store.startNativeScreenShare(choice)]
  ])('%s stops the copy and leaves nothing shared', async (_name, end) => {
    const s = await sharing();
    await end(s);
    expect(s.store.localScreenShareTrack).toBeNull();
    expect(s.voice.store.isScreenSharing).toBe(false);
    // Only the room's own capture may still run after leaving (the media-server client stops it with the room).
    expect(s.screen.tracks[1]!.readyState).toBe('ended');
  });

  it('a capture that is refused shares nothing', async () => {
    const voice = voiceHarness({ captureScreen: async () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError')) });
    await voice.join();
    const store = screenShareOver(voice, { now: () => 0 });
    await store.startScreenShare();
    expect(voice.store.isScreenSharing).toBe(false);
    expect(store.localScreenShareTrack).toBeNull();
  });
});
