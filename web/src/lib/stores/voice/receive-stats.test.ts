// Watching shares and cameras over a scripted media room: receive buffers, the statistics of the
// watched video (scripted statistics reports, polled every 2 s) and the viewer summary.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeTrack, participant, publication, receiveReport } from '$lib/voice/testing/scripted-room';
import { DECRYPT_WARNING } from './receive-stats.svelte';
import { screenShareOver, voiceHarness } from './testing';

interface Step {
  lost: number;
  received: number;
  bytes: number;
  decoded: number;
  dropped: number;
  freezes: number;
  jbMs: number;
  rttMs: number;
}

/** What the receiver has counted so far; each step is one 2-second poll interval. */
class Feed {
  private t = 1_000;
  private lost = 0;
  private received = 0;
  private bytes = 0;
  private decoded = 0;
  private dropped = 0;
  private freezes = 0;
  private freezeSeconds = 0;
  private delay = 0;
  private emitted = 0;
  private rttMs = 40;
  relayed = false;

  step(change: Partial<Step> = {}): void {
    const s = { lost: 0, received: 500, bytes: 500_000, decoded: 120, dropped: 0, freezes: 0, jbMs: 30, ...change };
    this.t += 2_000;
    this.lost += s.lost;
    this.received += s.received;
    this.bytes += s.bytes;
    this.decoded += s.decoded;
    this.dropped += s.dropped;
    this.freezes += s.freezes;
    this.freezeSeconds += s.freezes * 0.25;
    this.delay += (s.jbMs / 1000) * s.decoded;
    this.emitted += s.decoded;
    if (change.rttMs !== undefined) this.rttMs = change.rttMs;
  }

  report(): Map<string, unknown> {
    return receiveReport({
      timestamp: this.t,
      packetsLost: this.lost,
      packetsReceived: this.received,
      bytesReceived: this.bytes,
      framesDecoded: this.decoded,
      framesDropped: this.dropped,
      freezeCount: this.freezes,
      totalFreezesDuration: this.freezeSeconds,
      pauseCount: 0,
      jitterBufferDelay: this.delay,
      jitterBufferEmittedCount: this.emitted,
      rttMs: this.rttMs,
      relayed: this.relayed,
      width: 1920,
      height: 1080
    });
  }
}

function videoTrack(feed: Feed) {
  const receiver = { jitterBufferTarget: null as number | null };
  return { ...fakeTrack('video'), receiver, getRTCStatsReport: async () => feed.report() as unknown as RTCStatsReport };
}

async function setup(options: { diagnostics?: boolean } = {}) {
  let clock = 100_000;
  const voice = voiceHarness({ now: () => clock });
  await voice.join();
  const posts: Record<string, unknown>[] = [];
  const store = screenShareOver(voice, { now: () => clock, diagnostics: options.diagnostics, posts });
  const room = voice.rooms.last;

  /** A remote user publishes a share (or a camera), and the room subscribes it as the media server would. */
  const publish = (identity: string, kind: 'screen' | 'camera' = 'screen') => {
    const feed = new Feed();
    const track = videoTrack(feed);
    const pub = kind === 'camera' ? publication({ source: 'camera', trackName: 'webcam', track }) : publication({ source: 'screen_share', track });
    const p = room.addRemote(participant(identity, [pub]));
    room.emit('trackPublished', pub, p);
    room.emit('trackSubscribed', track, pub, p);
    return { feed, track, pub, participant: p };
  };

  return {
    store,
    voice,
    room,
    posts,
    publish,
    /** One poll interval: the feed counts `change`, the clock moves by `ms` (2 s unless told). */
    tick: async (feed: Feed, change: Partial<Step> = {}, ms = 2_000) => {
      feed.step(change);
      clock += ms;
      await vi.advanceTimersByTimeAsync(2_000);
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('receive buffers', () => {
  it('previewed shares buffer 300 ms; the watched one is taken at once at high quality with 50 ms, and goes back when left', async () => {
    const s = await setup();
    const ann = s.publish('ann');
    const bo = s.publish('bo:screen');
    expect([ann.track.receiver.jitterBufferTarget, bo.track.receiver.jitterBufferTarget]).toEqual([300, 300]);
    expect([ann.pub.quality, bo.pub.quality]).toEqual([0, 0]);

    // Already subscribed as a preview: no new subscription comes, the same track is the watched one.
    s.store.watchStream('ann');
    expect(s.store.watchingTrack).toBe(ann.track);
    expect([ann.pub.quality, ann.track.receiver.jitterBufferTarget, s.store.getStreamJitterTargetMs()]).toEqual([2, 50, 50]);

    s.store.watchStream('bo');
    expect(s.store.watchingIsNative).toBe(true);
    expect([ann.pub.quality, ann.track.receiver.jitterBufferTarget]).toEqual([0, 300]);
    expect([bo.pub.quality, bo.track.receiver.jitterBufferTarget]).toEqual([2, 50]);

    s.store.stopWatching();
    expect([bo.pub.quality, bo.track.receiver.jitterBufferTarget]).toEqual([0, 300]);
    expect(s.store.watchingTrack).toBeNull();
  });

  it('a track of an unwatched receiver without the jitter-buffer knob gets the playout hint in seconds', async () => {
    const s = await setup();
    const receiver: { playoutDelayHint?: number } = {};
    const track = { ...fakeTrack('video'), receiver };
    const pub = publication({ source: 'screen_share', track });
    const p = s.room.addRemote(participant('cy', [pub]));
    s.room.emit('trackSubscribed', track, pub, p);
    expect(receiver.playoutDelayHint).toBe(0.3);
  });

  it.each([
    ['a freeze', { freezes: 1 }, 250],
    ['a jitter-buffer delay over the target by more than 70 ms', { jbMs: 121 }, 250],
    ['a delay within 70 ms of it', { jbMs: 119 }, 50],
    ['smooth playback', {}, 50]
  ])('%s at the 50 ms target leads to %s', async (_name, change, target) => {
    const s = await setup();
    const ann = s.publish('ann');
    s.store.watchStream('ann');
    await s.tick(ann.feed);
    await s.tick(ann.feed, change);
    expect(s.store.getStreamJitterTargetMs()).toBe(target);
    expect(ann.track.receiver.jitterBufferTarget).toBe(target);
  });

  it('returns to 50 ms after 15 clean polls, and changes again only 10 s after the last change', async () => {
    const s = await setup();
    const ann = s.publish('ann');
    s.store.watchStream('ann');
    await s.tick(ann.feed);
    await s.tick(ann.feed, { freezes: 2 });
    expect(s.store.getStreamJitterTargetMs()).toBe(250);
    for (let i = 0; i < 14; i++) await s.tick(ann.feed);
    expect(s.store.getStreamJitterTargetMs()).toBe(250);
    await s.tick(ann.feed);
    expect(s.store.getStreamJitterTargetMs()).toBe(50);
    expect(ann.track.receiver.jitterBufferTarget).toBe(50);

    await s.tick(ann.feed, { freezes: 1 }, 4_000);
    expect(s.store.getStreamJitterTargetMs()).toBe(50);
    await s.tick(ann.feed, { freezes: 1 }, 7_000);
    expect(s.store.getStreamJitterTargetMs()).toBe(250);
  });

  it('a new watch starts again from 50 ms', async () => {
    const s = await setup();
    const ann = s.publish('ann');
    const bo = s.publish('bo');
    s.store.watchStream('ann');
    await s.tick(ann.feed);
    await s.tick(ann.feed, { freezes: 1 });
    s.store.watchStream('bo');
    expect(s.store.getStreamJitterTargetMs()).toBe(50);
    expect(bo.track.receiver.jitterBufferTarget).toBe(50);
  });
});

describe('network quality of the watched stream', () => {
  it.each([
    [200, 1, 99, 'fair'],
    [100, 4, 96, 'fair'],
    [100, 1, 99, 'good'],
    [150, 3, 97, 'good'],
    [301, 0, 100, 'poor'],
    [100, 11, 89, 'poor'],
    [100, 0, 0, 'good']
  ])('round trip %i ms with %i lost of %i received is %s', async (rttMs, lost, received, quality) => {
    const s = await setup();
    const ann = s.publish('ann');
    s.store.watchStream('ann');
    await s.tick(ann.feed);
    expect(s.store.streamNetworkQuality).toBeNull();
    await s.tick(ann.feed, { rttMs, lost, received });
    expect(s.store.streamNetworkQuality).toBe(quality);
  });

  it('reports the received bitrate and the relayed path, and forgets both when watching stops', async () => {
    const s = await setup();
    const ann = s.publish('ann');
    ann.feed.relayed = true;
    s.store.watchStream('ann');
    await s.tick(ann.feed);
    await s.tick(ann.feed, { bytes: 750_000 });
    expect(s.store.streamBitrateBps).toBe(3_000_000);
    expect(s.store.watchRelayed).toBe(true);
    s.store.stopWatching();
    expect([s.store.streamNetworkQuality, s.store.streamBitrateBps, s.store.watchRelayed]).toEqual([null, 0, null]);
  });
});

describe('decryption stall', () => {
  it.each([
    ['frames arrive, none decode, a decryption error 3 s ago', 3_000, 10_000, DECRYPT_WARNING],
    ['the last decryption error is 13 s old', 13_000, 10_000, null],
    ['too few bytes to tell', 3_000, 4_000, null]
  ])('%s: warning %s after two polls', async (_name, errorAgo, bytes, warning) => {
    const s = await setup();
    const ann = s.publish('ann');
    s.store.watchStream('ann');
    await s.tick(ann.feed);
    s.room.emit('encryptionError', new Error('bad tag'));
    await s.tick(ann.feed, { decoded: 0, bytes }, errorAgo);
    expect(s.store.streamDecryptWarning).toBeNull();
    await s.tick(ann.feed, { decoded: 0, bytes }, 0);
    expect(s.store.streamDecryptWarning).toBe(warning);
  });

  it('a decoded frame clears the warning, and so does leaving the stream', async () => {
    const s = await setup();
    const ann = s.publish('ann');
    s.store.watchStream('ann');
    await s.tick(ann.feed);
    s.room.emit('encryptionError', new Error('bad tag'));
    await s.tick(ann.feed, { decoded: 0, bytes: 9_000 });
    await s.tick(ann.feed, { decoded: 0, bytes: 9_000 });
    expect(s.store.streamDecryptWarning).toBe(DECRYPT_WARNING);
    await s.tick(ann.feed, { decoded: 1 });
    expect(s.store.streamDecryptWarning).toBeNull();
    s.room.emit('encryptionError', new Error('bad tag'));
    await s.tick(ann.feed, { decoded: 0, bytes: 9_000 });
    await s.tick(ann.feed, { decoded: 0, bytes: 9_000 });
    expect(s.store.streamDecryptWarning).toBe(DECRYPT_WARNING);
    s.store.stopWatching();
    expect(s.store.streamDecryptWarning).toBeNull();
  });
});

describe('frame-rate windows and the viewer summary', () => {
  it.each([
    ['one smooth and one slow window', [60, 40], 50],
    ['smooth windows only', [60, 58], 0],
    ['never smooth enough to judge', [50, 50], null],
    ['no whole window', [], null]
  ])('%s: low-fps share %s', async (_name, rates, share) => {
    const s = await setup();
    const ann = s.publish('ann');
    s.store.watchStream('ann');
    await s.tick(ann.feed);
    for (const fps of rates) for (let i = 0; i < 5; i++) await s.tick(ann.feed, { decoded: fps * 2 });
    await s.tick(ann.feed);
    await s.tick(ann.feed);
    await s.tick(ann.feed);
    s.store.stopWatching();
    expect(s.posts).toHaveLength(1);
    expect(s.posts[0]!.low_fps_window_pct).toBe(share);
  });

  it('sends what the session received from its first poll to its last', async () => {
    const s = await setup();
    const ann = s.publish('ann');
    ann.feed.relayed = true;
    s.store.watchStream('ann');
    await s.tick(ann.feed);
    await s.tick(ann.feed, { decoded: 100, lost: 3, received: 297, dropped: 2, freezes: 1 });
    await s.tick(ann.feed, { decoded: 110, lost: 0, received: 300, dropped: 1 });
    await s.tick(ann.feed, { decoded: 90, lost: 0, received: 400 });
    s.store.stopWatching();
    expect(s.posts).toEqual([
      {
        role: 'viewer',
        duration_s: 6,
        avg_fps: 50,
        width: 1920,
        height: 1080,
        decoder: 'libvpx',
        freezes: 1,
        freeze_s: 0.3,
        pauses: 0,
        frames_dropped: 3,
        loss_pct: 0.3,
        reconnects: 0,
        e2ee: true,
        low_fps_window_pct: null,
        relayed: true
      }
    ]);
    // The poller stopped with the session.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(s.posts).toHaveLength(1);
  });

  it.each([
    ['a session under 5 s', true, 2, 0],
    ['diagnostics off', false, 10, 0],
    ['opted in and long enough', true, 10, 1]
  ])('%s sends %s', async (_name, diagnostics, polls, sent) => {
    const s = await setup({ diagnostics });
    const ann = s.publish('ann');
    s.store.watchStream('ann');
    for (let i = 0; i < polls; i++) await s.tick(ann.feed);
    s.store.stopWatching();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.posts).toHaveLength(sent);
  });

  it('a share that ends while watched ends the session with its summary', async () => {
    const s = await setup();
    const ann = s.publish('ann');
    s.store.watchStream('ann');
    for (let i = 0; i < 5; i++) await s.tick(ann.feed);
    s.room.emit('trackUnpublished', ann.pub, ann.participant);
    expect(s.store.streamEndedUserId).toBe('ann');
    expect(s.posts).toHaveLength(1);
  });
});

describe('watching a camera', () => {
  it('goes through the same path: high quality and 50 ms while watched, statistics of the camera, low and 300 ms when left', async () => {
    const s = await setup();
    const ann = s.publish('ann');
    const bo = s.publish('bo', 'camera');
    expect(s.voice.store.cameraSharers).toEqual(['bo']);
    expect(s.store.cameraPreviews.bo).toBe(bo.track);
    expect(bo.pub.quality).toBe(0);

    s.store.watchFeed('bo', 'camera');
    expect(s.store.watchingFeedKind).toBe('camera');
    expect(s.store.watchingTrack).toBe(bo.track);
    expect([bo.pub.quality, bo.track.receiver.jitterBufferTarget]).toEqual([2, 50]);
    await s.tick(bo.feed);
    await s.tick(bo.feed, { rttMs: 400 });
    expect(s.store.streamNetworkQuality).toBe('poor');

    s.store.watchStream('ann');
    expect([bo.pub.quality, bo.track.receiver.jitterBufferTarget]).toEqual([0, 300]);
    expect([s.store.watchingFeedKind, s.store.watchingTrack]).toEqual(['screen', ann.track]);
  });

  it('a camera watched before its video arrives is taken when it does, and turning it off ends the watch', async () => {
    const s = await setup();
    const track = videoTrack(new Feed());
    const pub = publication({ source: 'camera', trackName: 'webcam' });
    const bo = s.room.addRemote(participant('bo', [pub]));
    s.room.emit('trackPublished', pub, bo);
    s.store.watchFeed('bo', 'camera');
    expect(s.store.watchingTrack).toBeNull();
    s.room.emit('trackSubscribed', track, pub, bo);
    expect(s.store.watchingTrack).toBe(track);
    expect(track.receiver.jitterBufferTarget).toBe(50);

    s.room.emit('trackUnpublished', pub, bo);
    expect(s.store.watchingUserId).toBeNull();
    expect(s.store.cameraPreviews).toEqual({});
    expect(s.voice.store.cameraSharers).toEqual([]);
  });
});
