import { describe, expect, it, vi } from 'vitest';
import { StreamingService, type StreamingEvent, type StreamingHost } from './streaming';

/** A desktop host that answers as scripted, records commands and log lines, and emits events. */
function scriptedHost(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const logs: string[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let now = 1_000_000;
  const pending: { command: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const host: StreamingHost = {
    async invoke(command, args = {}) {
      calls.push({ command, args });
      const answer = answers[command];
      if (answer === undefined) return null;
      const value = answer(args);
      if (value === HOLD) return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
      return value;
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    log: (level, message) => logs.push(`${level} ${message}`),
    now: () => now
  };
  return {
    host,
    calls,
    logs,
    commands: () => calls.map((c) => c.command),
    emit: (event: string, payload: unknown = {}) => {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listening: (event: string) => listeners.get(event)?.size ?? 0,
    advance: (ms: number) => (now += ms),
    release: (command: string, value: unknown = null) => {
      const at = pending.findIndex((p) => p.command === command);
      pending.splice(at, 1)[0]!.resolve(value);
    }
  };
}

const HOLD = Symbol('hold');
const start = { sourceId: 'window:42', quality: '1080p', fps: 60, url: 'wss://media.example', token: 'tok' };

function serviceWith(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const h = scriptedHost(answers);
  const service = new StreamingService(h.host);
  const events: StreamingEvent[] = [];
  service.setEventCallback((event) => events.push(event));
  return { ...h, service, events };
}

describe('starting a share', () => {
  it('sends the client\'s fixed values with the preset size of the quality', async () => {
    const s = serviceWith();
    await s.service.startStreaming({ ...start, e2eeKey: 'k', iceServers: [{ urls: ['turn:t'] }] });
    expect(s.calls.at(-1)).toEqual({
      command: 'start_streaming',
      args: {
        sourceId: 'window:42',
        livekitUrl: 'wss://media.example',
        livekitToken: 'tok',
        fps: 60,
        maxWidth: 1920,
        maxHeight: 1080,
        codec: 'h264',
        enableSimulcast: true,
        allowSoftwareFallback: true,
        shareAudio: true,
        shareMode: 'smooth',
        e2eeKey: 'k',
        iceServers: [{ urls: ['turn:t'] }],
        forceRelay: false
      }
    });
    expect(s.service.isStreaming()).toBe(true);
  });

  it.each([
    ['auto', 0, 0],
    ['720p', 1280, 720],
    ['1440p', 2560, 1440],
    ['4K', 3840, 2160]
  ])('quality %s sends %i x %i', async (quality, width, height) => {
    const s = serviceWith();
    await s.service.startStreaming({ ...start, quality });
    expect(s.calls.at(-1)!.args).toMatchObject({ maxWidth: width, maxHeight: height, e2eeKey: null, iceServers: null });
  });

  it('an unknown quality fails like a failed command and leaves the bridge idle', async () => {
    const s = serviceWith();
    await expect(s.service.startStreaming({ ...start, quality: '8K' })).rejects.toThrow('Unknown stream quality');
    expect(s.commands()).not.toContain('start_streaming');
    expect(s.service.isStreaming()).toBe(false);
    expect(s.listening('streaming-error')).toBe(0);
  });

  it('a refused start passes the host\'s text on and drops the subscriptions', async () => {
    const s = serviceWith({
      start_streaming: () => {
        throw new Error('livekitUrl must be a wss:// address (ws:// only to this machine)');
      }
    });
    await expect(s.service.startStreaming(start)).rejects.toThrow('livekitUrl must be a wss:// address');
    expect(s.service.streaming || s.service.starting).toBe(false);
    expect(s.listening('streaming-ended')).toBe(0);
  });

  it('an error during the start stops the host and makes the pending start throw once it answers', async () => {
    const s = serviceWith({ start_streaming: () => HOLD });
    const pending = s.service.startStreaming(start);
    await vi.waitFor(() => expect(s.commands()).toContain('start_streaming'));
    s.emit('streaming-error', { reason: 'source_lost' });
    expect(s.events).toEqual([{ type: 'error', reason: 'source_lost' }]);
    expect(s.commands()).toContain('stop_streaming');
    expect(s.logs).toContain('error share error: source_lost');
    s.release('start_streaming');
    await expect(pending).rejects.toThrow('Streaming startup failed');
    expect(s.service.isStreaming()).toBe(false);
  });
});

describe('stale "streaming-ended" events', () => {
  it('a first start never ignores an end, even 100 ms after it came up', async () => {
    const s = serviceWith();
    await s.service.startStreaming(start);
    s.advance(100);
    s.emit('streaming-ended');
    expect(s.events).toEqual([{ type: 'ended' }]);
    expect(s.commands().at(-1)).toBe('stop_streaming');
    expect(s.logs).toContain('warn share ended unexpectedly');
  });

  it('a restart tolerates one end during the new start; a second one is reported', async () => {
    const s = serviceWith({ start_streaming: () => HOLD });
    const first = s.service.startStreaming(start);
    await vi.waitFor(() => expect(s.commands()).toContain('start_streaming'));
    s.release('start_streaming');
    await first;
    const second = s.service.startStreaming({ ...start, sourceId: 'monitor:1' });
    await vi.waitFor(() => expect(s.commands().filter((c) => c === 'start_streaming')).toHaveLength(2));
    s.emit('streaming-ended');
    expect(s.events).toEqual([]);
    expect(s.logs).toContain('warn ignored stale streaming-ended during startup window');
    s.release('start_streaming');
    await second;
    s.emit('streaming-ended');
    expect(s.events).toEqual([{ type: 'ended' }]);
  });

  it.each([
    [400, []],
    [600, [{ type: 'ended' }]]
  ])('after a restart came up, an end %i ms later gives %j', async (after, expected) => {
    const s = serviceWith();
    await s.service.startStreaming(start);
    await s.service.startStreaming(start);
    expect(s.commands().filter((c) => c === 'stop_streaming')).toHaveLength(1);
    s.advance(after);
    s.emit('streaming-ended');
    expect(s.events).toEqual(expected);
  });

  it('after a stop, late events of that share reach nobody', async () => {
    const s = serviceWith();
    await s.service.startStreaming(start);
    await s.service.stopStreaming();
    s.emit('streaming-ended');
    s.emit('streaming-error', { reason: 'late' });
    expect(s.events).toEqual([]);
    await s.service.stopStreaming();
    expect(s.commands().filter((c) => c === 'stop_streaming')).toHaveLength(1);
  });
});

describe('host events while sharing', () => {
  it('turn into callbacks with the host\'s fields', async () => {
    const s = serviceWith();
    const previews: string[] = [];
    const stats: unknown[] = [];
    s.service.setPreviewCallback((frame) => previews.push(frame));
    s.service.setStatsCallback((value) => stats.push(value));
    await s.service.startStreaming(start);
    s.emit('streaming-warning', { code: 'low_fps', message: 'Capture is slow' });
    s.emit('streaming-relayed', { relayed: true, protocol: 'udp' });
    s.emit('streaming-relayed', { relayed: false, protocol: '' });
    s.emit('streaming-encoder', { implementation: 'OpenH264', software: true });
    s.emit('streaming-reconnecting', { status: 'reconnecting' });
    s.emit('streaming-reconnected', { status: 'reconnected' });
    s.emit('streaming-preview', 'data:image/jpeg;base64,AAAA');
    s.emit('streaming-stats', { fps: 59.5 });
    expect(s.events).toEqual([
      { type: 'warning', reason: 'Capture is slow', code: 'low_fps' },
      { type: 'relayed', relayed: true, protocol: 'udp' },
      { type: 'relayed', relayed: false, protocol: '' },
      { type: 'encoder', implementation: 'OpenH264', software: true },
      { type: 'reconnecting' },
      { type: 'reconnected' }
    ]);
    expect(previews).toEqual(['data:image/jpeg;base64,AAAA']);
    expect(stats).toEqual([{ fps: 59.5 }]);
    expect(s.logs).toEqual(['warn share warning (low_fps): Capture is slow', 'warn share path TURN-relayed (udp)', 'info share path direct']);
  });

  it('a missing callback is skipped', async () => {
    const s = serviceWith();
    s.service.setEventCallback(null);
    await s.service.startStreaming(start);
    expect(() => s.emit('streaming-error', { reason: 'x' })).not.toThrow();
    expect(s.service.isStreaming()).toBe(false);
  });
});

describe('permission, sources and thumbnails', () => {
  it('a granted permission is cached unless forced; a failed probe counts as granted and clears the cache', async () => {
    let answer: unknown = true;
    const s = serviceWith({
      check_screen_recording_permission: () => {
        if (answer instanceof Error) throw answer;
        return answer;
      }
    });
    expect(await s.service.checkPermission()).toBe(true);
    answer = false;
    expect(await s.service.checkPermission()).toBe(true);
    expect(await s.service.checkPermission(true)).toBe(false);
    expect(await s.service.checkPermission()).toBe(false);
    answer = new Error('no display');
    expect(await s.service.checkPermission()).toBe(true);
    expect(s.service.permissionGrantedCache).toBeNull();
    expect(s.commands().filter((c) => c === 'check_screen_recording_permission')).toHaveLength(4);
  });

  it('thumbnails arrive on the request\'s channel, are cached for 30 s and forgotten with their source', async () => {
    let listed = [
      { id: 'monitor:1', kind: 'monitor', title: 'Screen', app_name: '', width: 1920, height: 1080, thumbnail: '' },
      { id: 'window:7', kind: 'window', title: 'Editor', app_name: 'Code', width: 800, height: 600, thumbnail: '' }
    ];
    const s = serviceWith({ list_capture_sources: () => listed });
    const got: [string, string][] = [];
    s.service.loadThumbnails(['monitor:1', 'window:7'], (id, thumbnail) => got.push([id, thumbnail]));
    const request = s.calls.at(-1)!;
    expect(request.command).toBe('load_source_thumbnails');
    expect(request.args.sourceIds).toEqual(['monitor:1', 'window:7']);
    const channel = String(request.args.onThumbnail);
    s.emit(channel, { id: 'window:7', thumbnail: '/9j/seven' });
    s.advance(1_000);
    s.emit(channel, { id: 'monitor:1', thumbnail: '/9j/one' });
    expect(got).toEqual([
      ['window:7', '/9j/seven'],
      ['monitor:1', '/9j/one']
    ]);
    expect(s.listening(channel)).toBe(0);

    s.advance(28_000);
    const thumbs = async () => Object.fromEntries((await s.service.listSources()).map((x) => [x.id, x.thumbnail]));
    expect(await thumbs()).toEqual({ 'monitor:1': '/9j/one', 'window:7': '/9j/seven' });
    s.advance(1_500);
    expect(await thumbs()).toEqual({ 'monitor:1': '/9j/one', 'window:7': '' });

    listed = listed.slice(0, 1);
    await s.service.listSources();
    expect([...s.service.thumbnailCache.keys()]).toEqual(['monitor:1']);
  });

  it('a failed listing gives an empty list; entries that are not sources are left out', async () => {
    const failing = serviceWith({
      list_capture_sources: () => {
        throw new Error('no display');
      }
    });
    expect(await failing.service.listSources()).toEqual([]);
    const odd = serviceWith({ list_capture_sources: () => [{ id: 'window:1', kind: 'tab' }, null, { id: 'monitor:2', kind: 'monitor' }] });
    expect((await odd.service.listSources()).map((x) => x.id)).toEqual(['monitor:2']);
  });

  it('an empty thumbnail request asks nothing; statistics failures answer null', async () => {
    const s = serviceWith({
      get_streaming_stats: () => {
        throw new Error('gone');
      }
    });
    s.service.loadThumbnails([], () => {});
    expect(s.calls).toEqual([]);
    expect(await s.service.getStreamingStats()).toBeNull();
  });
});
