// `streamingService`: the desktop host's native screen capture and streaming, seen from the page.
//
// It asks for (and caches) the screen-recording permission, lists capturable sources and keeps
// their thumbnails for 30 s, starts and stops the native share with the values the client always
// sends, and turns the host's "streaming-*" events into three callbacks. While a share is starting
// or running it holds the event subscriptions; a stop, an error or an accepted end drops them, so
// late events of that share reach nobody.
//
// A restart (starting while starting or streaming) stops the old share first; only then is one
// stale "streaming-ended" of the old share tolerated: while the new start is in flight, within
// 1.5 s of the restart and within 0.5 s of the new share being up.
//
// Usage:
//   streamingService.setEventCallback((event) => ...);   // {type: 'error', reason} | {type: 'ended'} | ...
//   const sources = await streamingService.listSources();
//   streamingService.loadThumbnails(ids, (id, thumbnail) => ...);
//   await streamingService.startStreaming({ sourceId, quality: '1080p', fps: 60, url, token });
//   await streamingService.stopStreaming();

import { invokeHost, listenHost } from '$lib/host/host';
import type { IceServerConfig } from '$lib/wire/generated';

export interface CaptureSource {
  id: string;
  kind: 'window' | 'monitor';
  title: string;
  app_name: string;
  width: number;
  height: number;
  /** Base64 of a JPEG, empty while none is loaded. */
  thumbnail: string;
}

export type StreamQuality = 'auto' | '720p' | '1080p' | '1440p' | '4K';
export type ShareMode = 'smooth' | 'text';

export type StreamingEvent =
  | { type: 'error'; reason: string }
  | { type: 'ended' }
  | { type: 'reconnecting' }
  | { type: 'reconnected' }
  | { type: 'warning'; reason: string; code: string }
  | { type: 'relayed'; relayed: boolean; protocol: string }
  | { type: 'encoder'; implementation: string; software: boolean };

export const THUMBNAIL_CACHE_TTL_MS = 30_000;
const RESTART_ENDED_GRACE_MS = 1_500;
const STARTED_ENDED_GRACE_MS = 500;

/** The largest picture sent for each quality; "auto" is the source's own size. */
export const QUALITY_SIZES: Record<StreamQuality, { width: number; height: number }> = {
  auto: { width: 0, height: 0 },
  '720p': { width: 1280, height: 720 },
  '1080p': { width: 1920, height: 1080 },
  '1440p': { width: 2560, height: 1440 },
  '4K': { width: 3840, height: 2160 }
};

export interface StartStreaming {
  sourceId: string;
  quality: string;
  fps: number;
  url: string;
  token: string;
  codec?: string;
  shareAudio?: boolean;
  shareMode?: ShareMode;
  e2eeKey?: string | null;
  iceServers?: IceServerConfig[] | null;
  forceRelay?: boolean;
}

export interface StreamingHost {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  log(level: 'error' | 'warn' | 'info', message: string): void;
  now(): number;
}

const realHost: StreamingHost = {
  invoke: (command, args) => invokeHost(command, args),
  listen: (event, handler) => listenHost(event, handler),
  log: (level, message) => void invokeHost('log_frontend', { level, message }).catch(() => {}),
  now: () => Date.now()
};

const text = (value: unknown): string => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));
const field = (payload: unknown, name: string): unknown =>
  typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>)[name] : undefined;

function readSource(value: unknown): CaptureSource | null {
  if (typeof value !== 'object' || value === null) return null;
  const raw = value as Record<string, unknown>;
  if (typeof raw.id !== 'string' || (raw.kind !== 'window' && raw.kind !== 'monitor')) return null;
  const size = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0);
  return {
    id: raw.id,
    kind: raw.kind,
    title: text(raw.title),
    app_name: text(raw.app_name),
    width: size(raw.width),
    height: size(raw.height),
    thumbnail: text(raw.thumbnail)
  };
}

let channelCounter = 0;

export class StreamingService {
  streaming = false;
  starting = false;
  ignoreNextEnded = false;
  ignoreEndedDeadline = 0;
  permissionGrantedCache: boolean | null = null;
  readonly thumbnailCache = new Map<string, { thumbnail: string; cachedAt: number }>();
  private eventListeners: (() => void)[] = [];
  private onStreamingEvent: ((event: StreamingEvent) => void) | null = null;
  private onPreviewFrame: ((dataUrl: string) => void) | null = null;
  private onCaptureStats: ((stats: unknown) => void) | null = null;

  constructor(private readonly host: StreamingHost = realHost) {}

  setEventCallback(cb: ((event: StreamingEvent) => void) | null): void {
    this.onStreamingEvent = cb;
  }

  setPreviewCallback(cb: ((dataUrl: string) => void) | null): void {
    this.onPreviewFrame = cb;
  }

  setStatsCallback(cb: ((stats: unknown) => void) | null): void {
    this.onCaptureStats = cb;
  }

  isStreaming(): boolean {
    return this.streaming;
  }

  // --- Permission, sources, thumbnails -------------------------------------------------------------

  async checkPermission(force = false): Promise<boolean> {
    if (!force && this.permissionGrantedCache === true) return true;
    try {
      const granted = (await this.host.invoke('check_screen_recording_permission')) === true;
      this.permissionGrantedCache = granted;
      return granted;
    } catch (error) {
      console.error('Failed to check screen recording permission:', error);
      this.permissionGrantedCache = null;
      return true;
    }
  }

  async openPermissionSettings(): Promise<void> {
    await this.host.invoke('open_screen_recording_settings').catch(() => {});
  }

  async hardwareEncodeSupported(): Promise<boolean> {
    return (await this.host.invoke('hardware_encode_supported')) === true;
  }

  async listSources(): Promise<CaptureSource[]> {
    let answer: unknown;
    try {
      answer = await this.host.invoke('list_capture_sources');
    } catch (error) {
      console.error('Failed to list capture sources:', error);
      return [];
    }
    const sources = (Array.isArray(answer) ? answer : []).map(readSource).filter((s): s is CaptureSource => s !== null);
    const listed = new Set(sources.map((s) => s.id));
    for (const id of [...this.thumbnailCache.keys()]) if (!listed.has(id)) this.thumbnailCache.delete(id);
    const now = this.host.now();
    return sources.map((source) => {
      const cached = this.thumbnailCache.get(source.id);
      if (cached && now - cached.cachedAt <= THUMBNAIL_CACHE_TTL_MS) return { ...source, thumbnail: cached.thumbnail };
      return { ...source, thumbnail: '' };
    });
  }

  /** Asks for the thumbnails of `ids`; each arrives on its own through `callback`. */
  loadThumbnails(ids: readonly string[], callback: (id: string, thumbnail: string) => void): void {
    if (ids.length === 0) return;
    const channel = `tovik://thumbnails/${++channelCounter}`;
    const wanted = new Set(ids);
    const stop = this.host.listen(channel, (payload) => {
      const id = field(payload, 'id');
      const thumbnail = field(payload, 'thumbnail');
      if (typeof id !== 'string' || typeof thumbnail !== 'string') return;
      this.thumbnailCache.set(id, { thumbnail, cachedAt: this.host.now() });
      callback(id, thumbnail);
      wanted.delete(id);
      if (wanted.size === 0) stop();
    });
    this.host.invoke('load_source_thumbnails', { sourceIds: [...ids], onThumbnail: channel }).catch((error) => {
      console.error('Failed to load thumbnails:', error);
      stop();
    });
  }

  async setPreviewEnabled(on: boolean): Promise<void> {
    try {
      await this.host.invoke('set_streaming_preview_enabled', { enabled: on });
    } catch (error) {
      console.warn('Failed to set preview enabled state:', error);
    }
  }

  // --- The share -----------------------------------------------------------------------------------

  async startStreaming(start: StartStreaming): Promise<void> {
    const restart = this.streaming || this.starting;
    if (restart) await this.stopStreaming();
    try {
      const size = QUALITY_SIZES[start.quality as StreamQuality];
      if (!size) throw new Error(`Unknown stream quality: ${start.quality}`);
      this.ignoreNextEnded = restart;
      this.ignoreEndedDeadline = restart ? this.host.now() + RESTART_ENDED_GRACE_MS : 0;
      this.subscribe();
      this.starting = true;
      await this.host.invoke('start_streaming', {
        sourceId: start.sourceId,
        livekitUrl: start.url,
        livekitToken: start.token,
        fps: start.fps,
        maxWidth: size.width,
        maxHeight: size.height,
        codec: start.codec ?? 'h264',
        enableSimulcast: true,
        allowSoftwareFallback: true,
        shareAudio: start.shareAudio ?? true,
        shareMode: start.shareMode ?? 'smooth',
        e2eeKey: start.e2eeKey || null,
        iceServers: start.iceServers ?? null,
        forceRelay: start.forceRelay ?? false
      });
      if (!this.starting) {
        this.streaming = false;
        this.unsubscribe();
        throw new Error('Streaming startup failed');
      }
      this.streaming = true;
      this.ignoreEndedDeadline = this.host.now() + STARTED_ENDED_GRACE_MS;
    } catch (error) {
      this.streaming = false;
      this.ignoreNextEnded = false;
      this.unsubscribe();
      throw error;
    } finally {
      this.starting = false;
    }
  }

  async stopStreaming(): Promise<void> {
    if (!this.streaming && !this.starting) return;
    this.streaming = this.starting = this.ignoreNextEnded = false;
    try {
      await this.host.invoke('stop_streaming');
    } catch (error) {
      console.error('Failed to stop streaming:', error);
    }
    this.unsubscribe();
  }

  async getStreamingStats(): Promise<unknown> {
    try {
      return await this.host.invoke('get_streaming_stats');
    } catch (error) {
      console.warn('Failed to get streaming stats:', error);
      return null;
    }
  }

  // --- Host events ---------------------------------------------------------------------------------

  private emit(event: StreamingEvent): void {
    this.onStreamingEvent?.(event);
  }

  /** The host stops the share (releasing its room and threads) before anyone is told. */
  private endFromHost(event: StreamingEvent): void {
    this.streaming = this.starting = this.ignoreNextEnded = false;
    this.host.invoke('stop_streaming').catch(() => {});
    this.emit(event);
    this.unsubscribe();
  }

  private subscribe(): void {
    this.unsubscribe();
    const on = (name: string, handler: (payload: unknown) => void) => this.eventListeners.push(this.host.listen(name, handler));
    on('streaming-error', (payload) => {
      const reason = text(field(payload, 'reason'));
      console.warn('Streaming error:', reason);
      this.host.log('error', `share error: ${reason}`);
      this.endFromHost({ type: 'error', reason });
    });
    on('streaming-ended', () => {
      if (this.ignoreNextEnded && (this.starting || this.host.now() <= this.ignoreEndedDeadline)) {
        this.ignoreNextEnded = false;
        this.host.log('warn', 'ignored stale streaming-ended during startup window');
        return;
      }
      if (!this.streaming && !this.starting) return;
      this.host.log('warn', 'share ended unexpectedly');
      this.endFromHost({ type: 'ended' });
    });
    on('streaming-reconnecting', () => this.emit({ type: 'reconnecting' }));
    on('streaming-reconnected', () => this.emit({ type: 'reconnected' }));
    on('streaming-stats', (payload) => this.onCaptureStats?.(payload));
    on('streaming-warning', (payload) => {
      const code = text(field(payload, 'code'));
      const message = text(field(payload, 'message'));
      console.warn(`[STREAM] Warning (${code}): ${message}`);
      this.host.log('warn', `share warning (${code}): ${message}`);
      this.emit({ type: 'warning', reason: message, code });
    });
    on('streaming-preview', (payload) => {
      if (typeof payload === 'string') this.onPreviewFrame?.(payload);
    });
    on('streaming-relayed', (payload) => {
      const relayed = field(payload, 'relayed') === true;
      const protocol = text(field(payload, 'protocol'));
      this.host.log(relayed ? 'warn' : 'info', relayed ? `share path TURN-relayed (${protocol})` : 'share path direct');
      this.emit({ type: 'relayed', relayed, protocol });
    });
    on('streaming-encoder', (payload) =>
      this.emit({ type: 'encoder', implementation: text(field(payload, 'implementation')), software: field(payload, 'software') === true })
    );
  }

  private unsubscribe(): void {
    const listeners = this.eventListeners;
    this.eventListeners = [];
    for (const stop of listeners) stop();
  }
}

export const streamingService = new StreamingService();
