// `screenShareStore`: the sharing and watching side of the voice store.
//
// Sharing: a native share is captured and published by the desktop host (through
// `streamingService`) as a participant "{user id}:screen" of the same room, with its own token; a
// browser share is the web view's own screen capture, published by the user's participant. The
// host's events become warnings and errors here; the sender's statistics are polled every 5 s to
// notice a share that never reaches viewers; a session summary is sent when the user allows
// diagnostics.
//
// Watching: one share or camera at a time, subscribed at high quality (a share's audio too unless
// deafened) with a short receive buffer, the chosen quality and per-sharer volumes applied; shares
// and cameras only previewed keep a longer buffer. `ReceiveStats` follows how the watched video
// arrives.
//
// Usage:
//   await screenShareStore.startNativeScreenShare({ sourceId, quality: 'auto', fps: 60, ... });
//   await screenShareStore.stopScreenShare();
//   screenShareStore.watchStream(userId);   screenShareStore.watchFeed(userId, 'camera');
//   screenShareStore.stopWatching();

import { apiClient } from '$lib/api/client';
import type { StreamPresenceRequest, VoiceTokenResponse } from '$lib/wire/generated';
import { storage } from '$lib/storage';
import { logToHost } from '$lib/host/host';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { privacyStore } from '$lib/stores/privacy/privacy.svelte';
import { playableTrack, setReceiveBuffer, type MediaTrackLike, type PublicationLike } from '$lib/voice/room';
import { PreviewFrames, type PreviewCanvas } from '$lib/voice/preview-frames';
import { describe, voiceService, type VoiceService, type WatchedFeed } from '$lib/voice/service';
import { streamingService, type ShareMode, type StartStreaming, type StreamingEvent, type StreamingService } from '$lib/voice/streaming';
import { BACKGROUND_BUFFER_MS, ReceiveStats } from './receive-stats.svelte';
import { FORCE_RELAY_KEY, voiceStore, type VoiceStore } from './voice.svelte';

export const SCREEN_SHARE_VOLUMES_KEY = 'tovik:screenShareVolumes';
export const STREAM_AUDIO_MUTED_KEY = 'tovik:streamAudioMuted';
export const RELAYED_WARNING =
  'Stream is relayed — a firewall is blocking the direct connection, so quality is capped. Allow Tovik through your firewall.';
const NOT_REACHING_PREFIX = "Your stream isn't reaching";

export type WatchQuality = 'auto' | '4k' | '1080p' | '720p' | '480p';

export interface ShareTimings {
  errorMs: number;
  warningMs: number;
  senderPollMs: number;
  endedMarkerMs: number;
  receivePollMs: number;
}
export const DEFAULT_SHARE_TIMINGS: ShareTimings = { errorMs: 8_000, warningMs: 12_000, senderPollMs: 5_000, endedMarkerMs: 2_000, receivePollMs: 2_000 };

export interface NativeShareChoice {
  sourceId: string;
  quality: string;
  fps?: number;
  codec?: string;
  shareAudio?: boolean;
  shareMode?: ShareMode;
  sourceTitle?: string;
  sourceApp?: string;
}

type Voice = Pick<VoiceStore, 'currentChannelId' | 'dmCall' | 'isScreenSharing' | 'screenShareError' | 'screenSharers' | 'selfDeaf'> & {
  endNativeShareSession: VoiceStore['endNativeShareSession'];
  onScreenShareReset: VoiceStore['onScreenShareReset'];
  screenShareEvents: VoiceStore['screenShareEvents'];
};
type Service = Pick<
  VoiceService,
  | 'setScreenShareEnabled'
  | 'setScreenShareWatched'
  | 'setScreenShareAudioVolume'
  | 'sessionReconnects'
  | 'isE2EEActive'
  | 'subscribeToCamera'
  | 'remoteVideo'
  | 'getScreenShareStats'
  | 'msSinceLastEncryptionError'
>;
type Bridge = Pick<StreamingService, 'startStreaming' | 'stopStreaming' | 'getStreamingStats' | 'setEventCallback' | 'setPreviewCallback' | 'setStatsCallback' | 'setPreviewEnabled'>;

export interface ScreenShareDeps {
  voice: Voice;
  service: Service;
  bridge: Bridge;
  api: {
    screenShareToken(channelId: string): Promise<VoiceTokenResponse>;
    createPresence(presence: StreamPresenceRequest): Promise<unknown>;
    removePresence(): Promise<unknown>;
    postSession(summary: Record<string, unknown>): Promise<unknown>;
  };
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  myId: () => string | null;
  shareDiagnostics: () => boolean;
  now: () => number;
  /** A line for the desktop host's log. */
  hostLog: (level: 'info' | 'warn', message: string) => void;
  timings: ShareTimings;
  /** The decoder and painter of the own native share's preview (a scripted one in tests). */
  previewFrames?: PreviewFrames;
}

const defaultDeps = (): ScreenShareDeps => ({
  voice: voiceStore,
  service: voiceService,
  bridge: streamingService,
  api: {
    screenShareToken: (channelId) => apiClient.voice.getScreenShareToken(channelId),
    createPresence: (presence) => apiClient.streamPresence.create(presence),
    removePresence: () => apiClient.streamPresence.remove(),
    postSession: (summary) => apiClient.diagnostics.postStreamSession(summary)
  },
  storage,
  myId: () => authStore.user?.id ?? null,
  shareDiagnostics: () => privacyStore.shareDiagnostics,
  now: () => Date.now(),
  hostLog: logToHost,
  timings: DEFAULT_SHARE_TIMINGS
});

/** The sender statistics read here (from the host's "encoder" entry; a non-finite figure is null). */
interface EncoderSample {
  bytes_sent?: number | null;
  frames_encoded?: number | null;
  encoder_implementation?: string;
  quality_limitation_reason?: string;
  frame_width?: number | null;
  frame_height?: number | null;
  frames_per_second?: number | null;
  target_bitrate?: number | null;
  key_frames_encoded?: number | null;
  pli_count?: number | null;
}

/** The sender's line of each statistics poll. */
export function senderLine(encoder: EncoderSample): string {
  const n = (value: number | null | undefined) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
  return (
    `[STREAM-TX] encoder=${encoder.encoder_implementation || '?'} limited=${encoder.quality_limitation_reason || 'unknown'} ` +
    `${n(encoder.frame_width)}x${n(encoder.frame_height)}@${Math.round(n(encoder.frames_per_second))}fps ` +
    `target=${(n(encoder.target_bitrate) / 1_000_000).toFixed(1)}Mbps keyframes=${n(encoder.key_frames_encoded)} pli=${n(encoder.pli_count)}`
  );
}

/** Warnings that go away by themselves; the relay and delivery warnings stay until their cause does. */
export function isTransient(warning: string | null): boolean {
  return warning !== null && !warning.startsWith('Stream is relayed') && !warning.startsWith(NOT_REACHING_PREFIX);
}

export function notReachingWarning(relayed: boolean): string {
  const suffix = relayed ? ' (your connection is being relayed, which a VPN/firewall often forces)' : '';
  return `Your stream isn't reaching viewers — a VPN, firewall, or restricted network may be blocking the connection${suffix}. Try split-tunneling Tovik or disabling your VPN.`;
}

export class ScreenShareStore {
  nativeCaptureActive = $state(false);
  screenShareWarning = $state<string | null>(null);
  captureStats = $state<Record<string, unknown> | null>(null);
  senderStats = $state<Record<string, unknown> | null>(null);
  senderRelay = $state<{ relayed: boolean; protocol: string } | null>(null);
  senderEncoder = $state<{ implementation: string; software: boolean } | null>(null);
  nativePreviewActive = $state(false);
  /** What the own view plays of a browser share: a copy of the shared video. */
  localScreenShareTrack = $state.raw<MediaTrackLike | null>(null);

  watchingUserId = $state<string | null>(null);
  watchingFeedKind = $state<WatchedFeed>('screen');
  watchingTrack = $state<MediaTrackLike | null>(null);
  watchingPublication = $state<PublicationLike | null>(null);
  watchingMinimized = $state(false);
  watchingIsNative = $state(false);
  streamPaused = $state(false);
  streamEndedUserId = $state<string | null>(null);
  screenSharePreviews = $state<Record<string, MediaTrackLike>>({});
  cameraPreviews = $state<Record<string, MediaTrackLike>>({});
  screenShareQuality = $state<WatchQuality>('auto');
  screenShareVolumes = $state<Record<string, number>>({});
  streamAudioMuted = $state(false);

  private pendingWatchUserId: string | null = null;
  private shareStartedAt: number | null = null;
  private shareChannelId: string | null = null;
  private stopping = false;
  private errorTimer: ReturnType<typeof setTimeout> | null = null;
  private warningTimer: ReturnType<typeof setTimeout> | null = null;
  private endedTimer: ReturnType<typeof setTimeout> | null = null;
  private senderTimer: ReturnType<typeof setInterval> | null = null;
  private lastSender: EncoderSample | null = null;
  private stalledPolls = 0;
  private readonly deps: ScreenShareDeps;
  /** The store's own copy; the browser tests' build shortens the receive poll through it. */
  readonly timings: ShareTimings;
  private readonly previewFrames: PreviewFrames;
  /** How the watched video arrives. */
  readonly receive: ReceiveStats;

  constructor(deps: ScreenShareDeps = defaultDeps()) {
    this.deps = deps;
    this.timings = { ...deps.timings };
    this.previewFrames = deps.previewFrames ?? new PreviewFrames();
    this.receive = new ReceiveStats({
      sample: (userId, feed) => deps.service.getScreenShareStats(userId, feed),
      watchedUserId: () => this.watchingUserId,
      applyBuffer: (ms) => setReceiveBuffer(this.watchingTrack, ms),
      msSinceLastEncryptionError: () => deps.service.msSinceLastEncryptionError(),
      reconnects: () => deps.service.sessionReconnects,
      e2ee: () => deps.service.isE2EEActive(),
      shareDiagnostics: deps.shareDiagnostics,
      postSession: (summary) => deps.api.postSession(summary),
      now: deps.now,
      pollMs: () => this.timings.receivePollMs
    });
    this.screenShareVolumes = readVolumes(deps.storage.get(SCREEN_SHARE_VOLUMES_KEY));
    this.streamAudioMuted = deps.storage.get(STREAM_AUDIO_MUTED_KEY) === 'true';
    const voice = deps.voice;
    voice.endNativeShareSession = (reason) => {
      if (this.nativeCaptureActive) void this.stopNative(reason);
    };
    voice.onScreenShareReset = () => this.resetScreenShareState();
    voice.screenShareEvents = {
      onScreenSharePublished: (userId) => this.onSharePublished(userId),
      onScreenShareUnpublished: (userId) => this.onShareUnpublished(userId),
      onScreenShareTrack: (userId, track, publication, isPreview, native) => this.onShareTrack(userId, track, publication, isPreview, native),
      onScreenShareTrackUnsubscribed: (userId, track) => this.onShareTrackGone(userId, track),
      onLocalShareStopped: () => {
        if (this.nativeCaptureActive) return;
        this.deps.voice.isScreenSharing = false;
        this.dropLocalShare();
      },
      onStreamPaused: (userId, paused) => {
        if (userId === this.watchingUserId) this.streamPaused = paused;
      },
      onCameraTrack: (userId, track, publication) => this.onCameraTrack(userId, track, publication),
      onCameraTrackUnsubscribed: (userId) => this.onCameraGone(userId, false),
      onCameraUnpublished: (userId) => this.onCameraGone(userId, true)
    };
  }

  get streamNetworkQuality() {
    return this.receive.networkQuality;
  }
  get streamBitrateBps() {
    return this.receive.bitrateBps;
  }
  get watchRelayed() {
    return this.receive.relayed;
  }
  get streamDecryptWarning() {
    return this.receive.decryptWarning;
  }

  /** The receive buffer the watched video is playing with, in milliseconds. */
  getStreamJitterTargetMs(): number {
    return this.receive.targetMs;
  }

  // --- Errors and warnings -------------------------------------------------------------------------

  showScreenShareError(text: string): void {
    this.deps.voice.screenShareError = text;
    if (this.errorTimer) clearTimeout(this.errorTimer);
    this.errorTimer = setTimeout(() => {
      this.errorTimer = null;
      this.deps.voice.screenShareError = null;
    }, this.timings.errorMs);
  }

  isTransientWarning(): boolean {
    return isTransient(this.screenShareWarning);
  }

  clearTransientWarning(): void {
    if (this.isTransientWarning()) this.setWarning(null);
  }

  private setWarning(text: string | null): void {
    this.screenShareWarning = text;
    if (this.warningTimer) clearTimeout(this.warningTimer);
    this.warningTimer = null;
    if (text !== null && isTransient(text)) {
      this.warningTimer = setTimeout(() => {
        this.warningTimer = null;
        this.clearTransientWarning();
      }, this.timings.warningMs);
    }
  }

  // --- Starting and stopping a share ---------------------------------------------------------------

  private shareTarget(): string | null {
    return this.deps.voice.currentChannelId ?? this.deps.voice.dmCall?.dm_channel_id ?? null;
  }

  async startNativeScreenShare(choice: NativeShareChoice): Promise<void> {
    const target = this.shareTarget();
    if (!target) {
      console.error('Cannot start screen share: not in a voice channel or DM call');
      return;
    }
    const voice = this.deps.voice;
    if (voice.isScreenSharing && !this.nativeCaptureActive) {
      await this.deps.service.setScreenShareEnabled(false).catch(() => undefined);
      this.dropLocalShare();
    }
    let token: VoiceTokenResponse;
    try {
      token = await this.deps.api.screenShareToken(target);
    } catch (error) {
      console.error('[STREAM-SESSION] screen-share token failed:', describe(error));
      return;
    }
    const fps = choice.fps ?? 60;
    const codec = choice.codec ?? 'h264';
    const shareAudio = choice.shareAudio ?? true;
    const shareMode = choice.shareMode ?? 'smooth';
    this.registerBridgeCallbacks();
    this.nativeCaptureActive = true;
    voice.isScreenSharing = true;
    this.previewFrames.reset();
    const forced = this.deps.storage.get(FORCE_RELAY_KEY) === 'true';
    const start: StartStreaming = {
      sourceId: choice.sourceId,
      quality: choice.quality,
      fps,
      url: token.url,
      token: token.token,
      codec,
      shareAudio,
      shareMode,
      e2eeKey: token.e2ee_key ?? null,
      iceServers: token.ice_servers ?? null,
      forceRelay: forced
    };
    try {
      try {
        await this.deps.bridge.startStreaming(start);
      } catch (error) {
        if (forced) throw error;
        console.warn('[STREAM-SESSION] start failed — retrying once via TURN relay');
        await this.deps.bridge.startStreaming({ ...start, forceRelay: true });
      }
    } catch (error) {
      console.error('[STREAM-SESSION] start failed:', describe(error));
      this.nativeCaptureActive = false;
      voice.isScreenSharing = false;
      this.deps.bridge.setEventCallback(null);
      return;
    }
    this.startSenderPolling();
    this.shareStartedAt = this.deps.now();
    this.shareChannelId = target;
    if (target === voice.currentChannelId) {
      await this.deps.api
        .createPresence({ channel_id: target, source_title: choice.sourceTitle || null, source_app: choice.sourceApp || null, share_mode: shareMode })
        .catch((error) => console.warn('[STREAM-SESSION] stream presence failed:', describe(error)));
    }
    console.info(`[STREAM-SESSION] start source=${choice.sourceId} quality=${choice.quality} fps=${fps} codec=${codec} audio=${shareAudio} mode=${shareMode}`);
  }

  private registerBridgeCallbacks(): void {
    const bridge = this.deps.bridge;
    bridge.setEventCallback((event) => this.onBridgeEvent(event));
    bridge.setPreviewCallback((frame) => {
      this.nativePreviewActive = true;
      this.previewFrames.push(frame);
    });
    bridge.setStatsCallback((stats) => {
      if (typeof stats !== 'object' || stats === null) return;
      this.captureStats = stats as Record<string, unknown>;
      const fps = (stats as { fps?: unknown }).fps;
      if (typeof fps === 'number' && fps >= 5) this.clearTransientWarning();
    });
  }

  private onBridgeEvent(event: StreamingEvent): void {
    switch (event.type) {
      case 'error':
      case 'ended':
        this.reportShareSession(event.type, this.endShareSession());
        this.clearNativeShare();
        // Nobody should keep seeing a share that is gone.
        void this.deps.api.removePresence().catch(() => {});
        this.showScreenShareError(
          event.type === 'error' ? `Screen share failed: ${event.reason || 'unknown error'}` : 'Screen share ended unexpectedly'
        );
        return;
      case 'warning':
        this.setWarning(event.reason || 'Performance issue detected');
        return;
      case 'relayed':
        this.senderRelay = { relayed: event.relayed, protocol: event.protocol };
        if (event.relayed) this.setWarning(RELAYED_WARNING);
        else if (this.screenShareWarning?.startsWith('Stream is relayed')) this.setWarning(null);
        return;
      case 'encoder':
        this.senderEncoder = { implementation: event.implementation, software: event.software };
        return;
      default:
        return;
    }
  }

  /** Everything a native share leaves behind, without telling the host (it already stopped). */
  private clearNativeShare(): void {
    const bridge = this.deps.bridge;
    bridge.setEventCallback(null);
    bridge.setPreviewCallback(null);
    bridge.setStatsCallback(null);
    this.stopSenderPolling();
    this.nativeCaptureActive = false;
    this.nativePreviewActive = false;
    this.previewFrames.reset();
    this.deps.voice.isScreenSharing = false;
    this.setWarning(null);
    this.senderRelay = this.senderEncoder = null;
    this.senderStats = this.captureStats = null;
  }

  async stopScreenShare(): Promise<void> {
    if (this.stopping) return;
    this.stopping = true;
    try {
      void this.deps.api.removePresence().catch(() => {});
      if (this.nativeCaptureActive) await this.stopNative('user_stop');
      else if (this.deps.voice.isScreenSharing) {
        await this.deps.service.setScreenShareEnabled(false).catch(() => undefined);
        this.deps.voice.isScreenSharing = false;
        this.dropLocalShare();
      }
    } finally {
      this.stopping = false;
    }
  }

  private async stopNative(reason: string): Promise<void> {
    this.reportShareSession(reason, this.endShareSession());
    const me = this.deps.myId();
    if (me && this.watchingUserId === me) this.stopWatching();
    this.clearNativeShare();
    await this.deps.bridge.stopStreaming();
    const voice = this.deps.voice;
    if (me) voice.screenSharers = voice.screenSharers.filter((id) => id !== me);
  }

  async toggleScreenShare(): Promise<void> {
    if (this.nativeCaptureActive || this.deps.voice.isScreenSharing) await this.stopScreenShare();
    else await this.startScreenShare();
  }

  /** A share through the web view's own screen capture. */
  async startScreenShare(): Promise<void> {
    try {
      const publication = await this.deps.service.setScreenShareEnabled(true);
      this.deps.voice.isScreenSharing = true;
      this.keepLocalShare(publication?.track ?? null);
    } catch (error) {
      console.debug('[VOICE-DIAG]', { scope: 'screen_share', event: 'screenshare_failed', error: describe(error) });
    }
  }

  /**
   * The own view plays its own copy of the shared video, so that attaching and detaching it never
   * touches the published track.
   */
  private keepLocalShare(track: MediaTrackLike | null): void {
    this.dropLocalShare();
    if (track?.kind === 'video') this.localScreenShareTrack = playableTrack(track.mediaStreamTrack.clone());
  }

  /** A copy left running would keep the screen captured after the share ended. */
  private dropLocalShare(): void {
    this.localScreenShareTrack?.mediaStreamTrack.stop();
    this.localScreenShareTrack = null;
  }

  /**
   * Shows the own native share's live preview on the canvas (asking the host for pictures while a
   * share runs); answers the function that takes the canvas off again.
   */
  registerPreviewCanvas(canvas: PreviewCanvas): () => void {
    if (this.nativeCaptureActive) void this.deps.bridge.setPreviewEnabled(true);
    return this.previewFrames.register(canvas);
  }

  // --- Sender statistics and the session summary ---------------------------------------------------

  private startSenderPolling(): void {
    this.stopSenderPolling();
    this.senderTimer = setInterval(() => void this.pollSender(), this.timings.senderPollMs);
  }

  private stopSenderPolling(): void {
    if (this.senderTimer) clearInterval(this.senderTimer);
    this.senderTimer = null;
    this.lastSender = null;
    this.stalledPolls = 0;
  }

  async pollSender(): Promise<void> {
    if (!this.nativeCaptureActive) {
      this.stopSenderPolling();
      return;
    }
    const answer = (await this.deps.bridge.getStreamingStats()) as { active?: unknown; encoder?: EncoderSample & Record<string, unknown> } | null;
    if (!answer || answer.active !== true) return;
    this.senderStats = answer as Record<string, unknown>;
    const encoder = answer.encoder;
    if (!encoder) return;
    const line = senderLine(encoder);
    console.info(line);
    this.deps.hostLog('info', line);
    const previous = this.lastSender;
    this.lastSender = encoder;
    if (!previous) return;
    const seconds = this.timings.senderPollMs / 1000;
    const bitsPerSecond = (Math.max(0, (encoder.bytes_sent ?? 0) - (previous.bytes_sent ?? 0)) * 8) / seconds;
    const frames = Math.max(0, (encoder.frames_encoded ?? 0) - (previous.frames_encoded ?? 0));
    if (frames >= 25 && bitsPerSecond < 150_000) this.stalledPolls += 1;
    else {
      this.stalledPolls = 0;
      if (this.screenShareWarning?.startsWith(NOT_REACHING_PREFIX)) this.setWarning(null);
    }
    if (this.stalledPolls >= 2 && this.screenShareWarning === null) {
      this.setWarning(notReachingWarning(this.senderRelay?.relayed === true));
      console.warn('[STREAM-TX] delivery stall detected — media not reaching SFU (VPN/firewall?)');
    }
  }

  /** Ends the running share's session (its channel and start go): its length in seconds, null when none ran. */
  private endShareSession(): number | null {
    this.shareChannelId = null;
    const started = this.shareStartedAt;
    this.shareStartedAt = null;
    if (started === null) return null;
    return Math.round((this.deps.now() - started) / 1000);
  }

  /** Logs a finished share's summary; posts it when it lasted 5 s and the user shares diagnostics. */
  private reportShareSession(reason: string, duration: number | null): void {
    if (duration === null) return;
    const encoder = (this.senderStats?.encoder ?? null) as Record<string, unknown> | null;
    const value = (name: string) => (encoder && encoder[name] !== undefined ? encoder[name] : null);
    const reconnects = this.deps.service.sessionReconnects;
    console.info(
      `[STREAM-SESSION] end reason=${reason} duration=${duration}s encoder=${value('encoder_implementation') ?? 'unknown'} ` +
        `${value('frame_width') ?? 0}x${value('frame_height') ?? 0} pli=${value('pli_count') ?? 0} ` +
        `limited=${value('quality_limitation_reason') || 'unknown'} reconnects=${reconnects}`
    );
    if (duration < 5) return;
    if (!this.deps.shareDiagnostics()) {
      console.info('[STREAM-SESSION] diagnostics kept local (sharing is off)');
      return;
    }
    const fps = value('frames_per_second');
    void this.deps.api
      .postSession({
        role: 'sharer',
        reason,
        duration_s: duration,
        encoder: value('encoder_implementation'),
        width: value('frame_width'),
        height: value('frame_height'),
        fps: typeof fps === 'number' ? Math.round(fps) : null,
        limitation: value('quality_limitation_reason'),
        target_bitrate: value('target_bitrate'),
        pli: value('pli_count'),
        nack: value('nack_count'),
        keyframes: value('key_frames_encoded'),
        reconnects,
        e2ee: this.deps.service.isE2EEActive()
      })
      .then(
        () => console.info('[STREAM-SESSION] diagnostics summary sent (opted in)'),
        () => console.info('[STREAM-SESSION] diagnostics send failed (kept local)')
      );
  }

  // --- Room events ---------------------------------------------------------------------------------

  private onSharePublished(userId: string): void {
    if (userId === this.pendingWatchUserId) {
      this.pendingWatchUserId = null;
      this.watchStream(userId);
      return;
    }
    if (userId === this.watchingUserId && this.watchingFeedKind === 'screen') {
      this.deps.service.setScreenShareWatched(userId, true);
      this.applyQuality();
      this.receive.start(userId, 'screen');
      return;
    }
    const me = this.deps.myId();
    if (this.deps.voice.dmCall && !this.watchingUserId && userId !== me) this.watchStream(userId);
  }

  private onShareUnpublished(userId: string): void {
    const { [userId]: _gone, ...rest } = this.screenSharePreviews;
    this.screenSharePreviews = rest;
    if (userId !== this.watchingUserId || this.watchingFeedKind !== 'screen') return;
    this.watchingUserId = this.watchingTrack = this.watchingPublication = null;
    this.watchingMinimized = false;
    this.receive.stop();
    this.streamEndedUserId = userId;
    if (this.endedTimer) clearTimeout(this.endedTimer);
    this.endedTimer = setTimeout(() => {
      this.endedTimer = null;
      if (this.streamEndedUserId === userId) this.streamEndedUserId = null;
    }, this.timings.endedMarkerMs);
  }

  private onShareTrack(userId: string, track: MediaTrackLike, publication: PublicationLike, isPreview: boolean, native: boolean): void {
    if (track.kind === 'video' && (isPreview || !this.screenSharePreviews[userId])) {
      this.screenSharePreviews = { ...this.screenSharePreviews, [userId]: track };
    }
    const watched = userId === this.watchingUserId && this.watchingFeedKind === 'screen';
    if (track.kind === 'video' && !watched) setReceiveBuffer(track, BACKGROUND_BUFFER_MS);
    if (!isPreview && watched) this.takeWatchedVideo(track, publication, native);
    this.applyVolume(userId);
  }

  private onShareTrackGone(userId: string, track: MediaTrackLike): void {
    if (this.watchingTrack === track) this.watchingTrack = null;
    if (this.screenSharePreviews[userId] === track) {
      const { [userId]: _gone, ...rest } = this.screenSharePreviews;
      this.screenSharePreviews = rest;
    }
  }

  private onCameraTrack(userId: string, track: MediaTrackLike, publication: PublicationLike): void {
    this.cameraPreviews = { ...this.cameraPreviews, [userId]: track };
    if (userId === this.watchingUserId && this.watchingFeedKind === 'camera') this.takeWatchedVideo(track, publication, false);
  }

  /** A camera track went away (`unpublished`: the camera is off, so watching it ends). */
  private onCameraGone(userId: string, unpublished: boolean): void {
    const { [userId]: _gone, ...rest } = this.cameraPreviews;
    this.cameraPreviews = rest;
    if (userId !== this.watchingUserId || this.watchingFeedKind !== 'camera') return;
    if (unpublished) this.stopWatching();
    else this.watchingTrack = this.watchingPublication = null;
  }

  /** The watched video, with the buffer it is meant to play at and the chosen quality. */
  private takeWatchedVideo(track: MediaTrackLike, publication: PublicationLike, native: boolean): void {
    this.watchingTrack = track;
    this.watchingPublication = publication;
    this.watchingIsNative = native;
    setReceiveBuffer(track, this.receive.targetMs);
    this.applyQuality();
  }

  // --- Watching ------------------------------------------------------------------------------------

  watchStream(userId: string): void {
    this.watchFeed(userId, 'screen');
  }

  /** Watches a sharer's screen or a user's camera, in place of whatever was watched. */
  watchFeed(userId: string, kind: WatchedFeed): void {
    const service = this.deps.service;
    const previous = this.watchingUserId;
    if (previous && (previous !== userId || this.watchingFeedKind !== kind)) this.downgrade(previous, this.watchingFeedKind, this.watchingTrack);
    const existing = service.remoteVideo(userId, kind);
    this.watchingUserId = userId;
    this.watchingFeedKind = kind;
    this.watchingMinimized = false;
    this.streamEndedUserId = null;
    this.streamPaused = false;
    this.watchingIsNative = existing?.native ?? false;
    this.watchingTrack = null;
    this.watchingPublication = null;
    this.receive.resetBuffer();
    console.info(`[WATCH-SESSION] start user=${userId} kind=${kind} native=${this.watchingIsNative}`);
    if (kind === 'camera') service.subscribeToCamera(userId, 'high');
    else service.setScreenShareWatched(userId, true);
    // Already subscribed (as a preview): the same track now comes at high quality.
    if (existing) this.takeWatchedVideo(existing.track, existing.publication, existing.native);
    this.receive.start(userId, kind);
  }

  /** Back to a preview: the longer buffer, and low quality (a share stays subscribed). */
  private downgrade(userId: string, kind: WatchedFeed, track: MediaTrackLike | null): void {
    setReceiveBuffer(track, BACKGROUND_BUFFER_MS);
    if (kind === 'camera') this.deps.service.subscribeToCamera(userId, 'low');
    else this.deps.service.setScreenShareWatched(userId, false);
  }

  /** "Watch Stream" on a hover card: at once in the own channel, else after joining the sharer's. */
  watchStreamFromCard(userId: string, channelId: string, serverId: string, join: (channelId: string, serverId: string) => unknown): void {
    if (this.deps.voice.currentChannelId === channelId) {
      this.watchStream(userId);
      return;
    }
    this.pendingWatchUserId = userId;
    void join(channelId, serverId);
  }

  minimizeStream(): void {
    this.watchingMinimized = true;
  }

  stopWatching(): void {
    const userId = this.watchingUserId;
    if (userId) this.downgrade(userId, this.watchingFeedKind, this.watchingTrack);
    this.clearWatching();
  }

  private clearWatching(): void {
    this.watchingUserId = this.watchingTrack = this.watchingPublication = null;
    this.watchingFeedKind = 'screen';
    this.watchingMinimized = this.streamPaused = this.watchingIsNative = false;
    this.receive.stop();
    this.receive.resetBuffer();
  }

  unwatchAndUnsubscribe(userId: string): void {
    if (this.watchingUserId === userId) this.stopWatching();
    else this.deps.service.setScreenShareWatched(userId, false);
  }

  setStreamQuality(quality: WatchQuality): void {
    this.screenShareQuality = quality;
    this.applyQuality();
  }

  private applyQuality(): void {
    const publication = this.watchingPublication;
    if (!publication || !this.watchingUserId) return;
    const q = this.screenShareQuality;
    if (this.watchingIsNative) {
      publication.setVideoQuality?.(q === '480p' || q === '720p' ? 0 : 2);
      return;
    }
    const sizes: Record<Exclude<WatchQuality, 'auto'>, { width: number; height: number }> = {
      '4k': { width: 3840, height: 2160 },
      '1080p': { width: 1920, height: 1080 },
      '720p': { width: 1280, height: 720 },
      '480p': { width: 854, height: 480 }
    };
    if (q === 'auto') publication.setVideoQuality?.(2);
    else publication.setVideoDimensions?.(sizes[q]);
  }

  getScreenShareVolume(userId: string): number {
    return this.screenShareVolumes[userId] ?? 100;
  }

  setScreenShareVolume(userId: string, percent: number): void {
    const value = Math.round(Math.min(200, Math.max(0, Number.isFinite(percent) ? percent : 100)));
    this.screenShareVolumes = { ...this.screenShareVolumes, [userId]: value };
    this.deps.storage.set(SCREEN_SHARE_VOLUMES_KEY, JSON.stringify(this.screenShareVolumes));
    this.applyVolume(userId);
  }

  setStreamAudioMuted(muted: boolean): void {
    this.streamAudioMuted = muted;
    this.deps.storage.set(STREAM_AUDIO_MUTED_KEY, muted ? 'true' : 'false');
    for (const userId of this.deps.voice.screenSharers) this.applyVolume(userId);
  }

  toggleStreamAudioMuted(): void {
    this.setStreamAudioMuted(!this.streamAudioMuted);
  }

  private applyVolume(userId: string): void {
    this.deps.service.setScreenShareAudioVolume(userId, this.streamAudioMuted ? 0 : this.getScreenShareVolume(userId) / 100);
  }

  // --- Reset ---------------------------------------------------------------------------------------

  resetScreenShareState(): void {
    this.clearWatching();
    this.screenSharePreviews = {};
    this.cameraPreviews = {};
    if (this.endedTimer) clearTimeout(this.endedTimer);
    this.endedTimer = null;
    this.streamEndedUserId = null;
    this.screenShareQuality = 'auto';
    if (!this.nativeCaptureActive) {
      // A browser share went with the room.
      this.deps.voice.isScreenSharing = false;
      this.dropLocalShare();
      this.stopSenderPolling();
      this.senderStats = this.captureStats = null;
    }
  }
}

function readVolumes(text: string | null): Record<string, number> {
  if (!text) return {};
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
    return Object.fromEntries(
      Object.entries(value).filter((entry): entry is [string, number] => typeof entry[1] === 'number' && entry[1] >= 0 && entry[1] <= 200)
    );
  } catch {
    return {};
  }
}

export const screenShareStore = new ScreenShareStore();
