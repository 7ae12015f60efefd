// `voiceService`: owns the one media-server room of the page (a voice channel or a direct call).
//
// `connect` tears down the previous room, builds a new one (ICE settings, frame encryption with the
// room key, publish defaults from the microphone policy), connects within 15 s and publishes the
// microphone; a microphone that fails falls back to the system default and then to listen-only, never
// failing the join. While the room lives the service plays remote audio (with a short fade-in),
// applies volumes and deafening, subscribes cameras and screen shares, and reports speakers, quality,
// shares, cursors, warnings and disconnects to the voice store through the callbacks it set.
//
// Every operation that awaits compares `connectId` afterwards: an operation overtaken by a newer
// connect stops silently.
//
// Usage:
//   voiceService.setCallbacks({ onDisconnected: (info) => ..., onSpeakersChanged: (ids) => ... });
//   await voiceService.connect(url, token, { traceId, mode: 'server_channel', e2eeKey, iceServers, forceRelay });
//   voiceService.setMuted(true);  voiceService.setDeafened(true);
//   await voiceService.disconnect();

import type { AudioChain } from '$lib/audio/chain';
import { captureConstraints, policySummary, presetPolicy, publishOptions, type MicPolicy } from '$lib/audio/policy';
import { micPipeline, type MicPipeline, type ProcessingChainLike } from '$lib/audio/pipeline';
import { invokeHost, logToHost } from '$lib/host/host';
import type { IceServerConfig } from '$lib/wire/generated';
import { pathRelayed, readReceiveSample, type ReceiveSample } from './receive-report';
import {
  buildIceConfig,
  clamp01,
  clampVolume,
  connectOptions,
  createMediaRoom,
  disconnectReasonText,
  parseCursor,
  publicationKind,
  userIdOf,
  type CursorData,
  type MadeRoom,
  type MediaRoom,
  type MediaTrackLike,
  type ParticipantLike,
  type PublicationLike,
  type RoomFactory,
  type RoomRecipe
} from './room';

export const CONNECT_TIMEOUT_MS = 15_000;
/** A device plugged in or out fires several changes at once: act once they settle. */
export const DEVICE_CHANGE_SETTLE_MS = 600;
export const NO_MIC_WARNING =
  'No microphone — you joined listen-only. Allow mic access when Windows asks (or check Settings → Voice & Audio), then rejoin.';
export const SAVED_MIC_WARNING = 'Your saved microphone is unavailable — using the system default. Pick a device in Settings → Voice & Audio.';
export const UNSTABLE_WARNING = 'Unstable voice connection — your network may be blocking media. Try Relay mode in Settings → Voice & Video.';
export const RELAYED_PATH_WARNING = 'Connection is relayed — quality may be reduced. Allow Tovik through your firewall for a direct connection.';
export const MIC_DENIED_WARNING = 'Microphone access is denied in System Settings → Privacy & Security → Microphone';
export const CAMERA_DENIED_WARNING = 'Camera access is denied in System Settings → Privacy & Security → Camera';
const RELAY_CHECK_FIRST_MS = 8_000;
const RELAY_CHECK_EVERY_MS = 30_000;

export type ConnectMode = 'server_channel' | 'dm_call';
/** What a watcher looks at: a screen share or a camera. */
export type WatchedFeed = 'screen' | 'camera';
export type Quality = 'excellent' | 'good' | 'poor' | 'unknown';

export interface ConnectOptions {
  traceId?: string;
  mode?: ConnectMode;
  channelId?: string;
  serverId?: string | null;
  e2eeKey?: string | null;
  iceServers?: IceServerConfig[] | null;
  forceRelay?: boolean;
}

/** A failed connect: "[room_connect] {cause}", with the phase and the cause's code. */
export class VoiceConnectError extends Error {
  readonly phase = 'room_connect';
  readonly code: unknown;
  constructor(cause: unknown) {
    super(`[room_connect] ${cause instanceof Error ? cause.message : String(cause)}`);
    this.code = (cause as { code?: unknown } | null)?.code;
  }
}

export interface VoiceCallbacks {
  onSpeakersChanged?: (userIds: string[]) => void;
  onQualityChanged?: (userId: string, quality: Quality) => void;
  onDisconnected?: (info: { reason: string; traceId: string | null }) => void;
  onTrackSubscribed?: (userId: string) => void;
  onScreenSharePublished?: (userId: string) => void;
  onScreenShareUnpublished?: (userId: string) => void;
  /** `native`: the share comes from the sharer's desktop host (its own "{user id}:screen" participant). */
  onScreenShareTrack?: (userId: string, track: MediaTrackLike, publication: PublicationLike, isPreview: boolean, native: boolean) => void;
  onScreenShareTrackUnsubscribed?: (userId: string, track: MediaTrackLike) => void;
  onLocalShareStopped?: () => void;
  onStreamPaused?: (userId: string, paused: boolean) => void;
  onCameraPublished?: (userId: string) => void;
  onCameraUnpublished?: (userId: string) => void;
  onCameraTrack?: (userId: string, track: MediaTrackLike, publication: PublicationLike) => void;
  onCameraTrackUnsubscribed?: (userId: string) => void;
  onMicWarning?: (text: string | null) => void;
  onNetworkWarning?: (text: string | null) => void;
  onCursorUpdate?: (userId: string, cursor: CursorData) => void;
  /** The system's audio or video devices changed (after the debounce): device lists are stale. */
  onDevicesChanged?: () => void;
}

export interface VoiceLogger {
  info(message: string): void;
  warn(message: string): void;
  error(message: string): void;
}

export interface VoiceServiceDeps {
  createRoom: RoomFactory;
  pipeline: Pick<MicPipeline, 'start' | 'stop' | 'updateInputGain' | 'ownsRawStream' | 'active'>;
  log: VoiceLogger;
  /** Attaches a remote audio track to a new playing element; null where there is no document. */
  attachAudio: (track: MediaTrackLike, outputDeviceId: string | null) => HTMLMediaElement | null;
  listDevices: () => Promise<MediaDeviceInfo[]>;
  /** Calls `onChange` at every change of the system's media devices. */
  watchDevices: (onChange: () => void) => void;
  /** The platform string of the page (macOS asks the host for media permissions first). */
  platform: () => string;
  /** The host's answer for a media permission: "granted", "denied" or "undetermined". */
  requestPermission: (kind: 'mic' | 'camera') => Promise<unknown>;
  /** Calls `onReturn` whenever the page is shown again or the window gets the focus back. */
  watchPageReturn: (onReturn: () => void) => void;
  /** Opens a capture stream; null where the web view has no media devices. */
  getUserMedia: ((constraints: MediaStreamConstraints) => Promise<MediaStream>) | null;
  /** Builds the processing graph (loaded on first use). */
  createChain: () => Promise<AudioChain>;
  now: () => number;
}

const hostLogger: VoiceLogger = {
  info: (message) => {
    console.info(message);
    logToHost('info', message);
  },
  warn: (message) => {
    console.warn(message);
    logToHost('warn', message);
  },
  error: (message) => {
    console.error(message);
    logToHost('error', message);
  }
};

function attachToDocument(track: MediaTrackLike, outputDeviceId: string | null): HTMLMediaElement | null {
  if (typeof document === 'undefined') return null;
  const element = track.attach();
  if (outputDeviceId) {
    const sinkable = element as HTMLMediaElement & { setSinkId?: (id: string) => Promise<void> };
    void sinkable.setSinkId?.(outputDeviceId).catch(() => {});
  }
  element.autoplay = true;
  element.controls = true;
  element.tabIndex = -1;
  element.setAttribute('aria-hidden', 'true');
  Object.assign(element.style, { position: 'fixed', left: '-9999px', bottom: '0', pointerEvents: 'none' });
  document.body.appendChild(element);
  return element;
}

const defaultDeps = (): VoiceServiceDeps => ({
  createRoom: createMediaRoom,
  pipeline: micPipeline,
  log: hostLogger,
  attachAudio: attachToDocument,
  listDevices: async () => (typeof navigator !== 'undefined' && navigator.mediaDevices ? navigator.mediaDevices.enumerateDevices() : []),
  watchDevices: (onChange) => {
    if (typeof navigator !== 'undefined' && navigator.mediaDevices) navigator.mediaDevices.addEventListener('devicechange', onChange);
  },
  platform: () => (typeof navigator === 'undefined' ? '' : navigator.platform),
  requestPermission: (kind) => invokeHost(`request_${kind}_permission`),
  watchPageReturn: (onReturn) => {
    if (typeof document === 'undefined') return;
    document.addEventListener('visibilitychange', onReturn);
    window.addEventListener('focus', onReturn);
  },
  getUserMedia:
    typeof navigator !== 'undefined' && navigator.mediaDevices?.getUserMedia ? (constraints) => navigator.mediaDevices.getUserMedia(constraints) : null,
  createChain: async () => (await import('$lib/audio/assets')).createBrowserChain(),
  now: () => Date.now()
});

function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

/** What the diagnostics panel shows about the own microphone and its outbound audio. */
export interface LocalMediaDiagnostics {
  e2eeActive: boolean;
  micPublished: boolean;
  micMuted: boolean;
  policyMode: string;
  policySummary: string;
  targetBitrate: number;
  dtx: boolean;
  red: boolean;
  forceStereo: boolean;
  capture: {
    voiceIsolationRequested: boolean;
    voiceIsolationApplied: boolean | null;
    browserNoiseSuppressionApplied: boolean | null;
    browserAutoGainApplied: boolean | null;
    echoCancellationApplied: boolean | null;
    sampleRate: number | null;
    channelCount: number | null;
  };
  codec: string | null;
  actualOutboundBitrate: number | null;
  bytesSent: number | null;
  packetsSent: number | null;
  packetsLost: number | null;
  roundTripTime: number | null;
  jitter: number | null;
  audioLevel: number | null;
}

/** The key of a remote audio sink: the publication's track sid, else the track's, else identity, source and name. */
export function sinkKey(participant: ParticipantLike, publication: PublicationLike): string {
  return publication.trackSid || publication.track?.sid || `${participant.identity}:${publication.source}:${publication.trackName}`;
}

export type AudioChainHandle = Pick<AudioChain, 'enabled' | 'monitoring'> & ProcessingChainLike;

export class VoiceService {
  room: MediaRoom | null = null;
  connectId = 0;
  lastConnectTraceId: string | null = null;
  inputDeviceId: string | null = null;
  outputDeviceId: string | null = null;
  cameraDeviceId: string | null = null;
  fallbackInputDeviceId: string | null = null;
  inputVolume = 1;
  outputVolume = 1;
  readonly participantVolumes = new Map<string, number>();
  readonly screenShareAudioVolumes = new Map<string, number>();
  deafened = false;
  lastEffectiveMicMuted = false;
  micPolicy: MicPolicy = presetPolicy('standard');
  audioChain: AudioChainHandle | null = null;
  private builtChain: AudioChain | null = null;
  private chainCreation: Promise<AudioChain> | null = null;
  private previewStream: MediaStream | null = null;
  private previewAttempt = 0;
  private micTestStream: MediaStream | null = null;
  private micTestAttempt = 0;
  private lastOutbound: { bytes: number; at: number } | null = null;
  readonly watchedScreenShares = new Set<string>();
  cameraTrack: PublicationLike | null = null;
  sessionReconnects = 0;
  lastEncryptionErrorAt = 0;
  e2eeActive = false;
  private readonly sinks = new Map<string, HTMLMediaElement>();
  private watchingPageReturn = false;
  /** The system refused the microphone at the last check (macOS only). */
  micPermissionDenied = false;
  private callbacks: VoiceCallbacks = {};
  private forceRelayActive = false;
  private watchingDevices = false;
  private deviceChangeTimer: ReturnType<typeof setTimeout> | null = null;
  private outputSignature: string | null = null;
  private readonly deps: VoiceServiceDeps;

  constructor(deps: Partial<VoiceServiceDeps> = {}) {
    this.deps = { ...defaultDeps(), ...deps };
  }

  /** Where rooms come from; the browser tests' build swaps in scripted rooms. */
  setRoomFactory(factory: RoomFactory): void {
    this.deps.createRoom = factory;
  }

  /** A room from the same factory, for connections of their own (the hover card's preview). */
  createRoom(recipe: RoomRecipe): Promise<MadeRoom> {
    return this.deps.createRoom(recipe);
  }

  setCallbacks(callbacks: VoiceCallbacks): void {
    this.callbacks = callbacks;
  }

  setMicPipelinePolicy(policy: MicPolicy): void {
    this.micPolicy = policy;
  }

  setAudioChain(chain: AudioChainHandle | null): void {
    this.audioChain = chain;
  }

  /** The processing graph, built on first use and kept for the page. */
  async getOrCreateAudioChain(): Promise<AudioChain> {
    if (this.builtChain) return this.builtChain;
    this.chainCreation ??= this.deps.createChain().then(
      (chain) => {
        chain.setInputGain(this.inputVolume);
        this.builtChain = chain;
        this.audioChain = chain;
        return chain;
      },
      (error: unknown) => {
        this.chainCreation = null;
        throw error;
      }
    );
    return this.chainCreation;
  }

  /** The graph when it exists. */
  getAudioChain(): AudioChain | null {
    return this.builtChain;
  }

  // --- Settings preview and microphone test ----------------------------------------------------------

  private openCapture(constraints: MediaTrackConstraints): Promise<MediaStream> {
    const open = this.deps.getUserMedia;
    if (!open) return Promise.reject(new Error('Media devices are unavailable in this environment'));
    return open({ audio: constraints, video: false });
  }

  /** Feeds the chosen microphone, without the browser's own cleanup, into the graph for the settings page. */
  async startPreviewChain(deviceId: string | null): Promise<void> {
    this.stopPreviewChain();
    const attempt = ++this.previewAttempt;
    await this.checkMicPermission();
    if (attempt !== this.previewAttempt) return;
    const chain = await this.getOrCreateAudioChain();
    const stream = await this.openCapture({
      echoCancellation: false,
      noiseSuppression: false,
      autoGainControl: false,
      channelCount: 1,
      ...(deviceId ? { deviceId: { exact: deviceId } } : {})
    });
    if (attempt !== this.previewAttempt) {
      stopTracks(stream);
      return;
    }
    this.previewStream = stream;
    chain.setInputGain(this.inputVolume);
    await chain.connect(stream);
    if (attempt !== this.previewAttempt) stopTracks(stream);
  }

  stopPreviewChain(): void {
    this.previewAttempt += 1;
    if (!this.previewStream) return;
    this.audioChain?.disconnect();
    stopTracks(this.previewStream);
    this.previewStream = null;
  }

  hasPreviewStream(): boolean {
    return this.previewStream !== null;
  }

  /** Opens the microphone as a raw stream for the settings page's level test; null when overtaken. */
  async startMicTest(deviceId: string | null): Promise<MediaStream | null> {
    this.stopMicTest();
    const attempt = ++this.micTestAttempt;
    await this.checkMicPermission();
    if (attempt !== this.micTestAttempt) return null;
    const stream = await this.openCapture(deviceId ? { deviceId: { exact: deviceId } } : {});
    if (attempt !== this.micTestAttempt) {
      stopTracks(stream);
      return null;
    }
    this.micTestStream = stream;
    return stream;
  }

  stopMicTest(): void {
    this.micTestAttempt += 1;
    stopTracks(this.micTestStream);
    this.micTestStream = null;
  }

  isRoomConnected(): boolean {
    return this.room?.state === 'connected';
  }

  isE2EEActive(): boolean {
    return this.room !== null && this.e2eeActive;
  }

  msSinceLastEncryptionError(): number {
    return this.lastEncryptionErrorAt === 0 ? Infinity : this.deps.now() - this.lastEncryptionErrorAt;
  }

  // --- macOS media permissions --------------------------------------------------------------------
  // On macOS the system keeps its own per-application permission for microphone and camera; the host
  // asks it. Elsewhere capture itself is what asks.

  private async permissionDenied(kind: 'mic' | 'camera'): Promise<boolean> {
    if (!this.deps.platform().toLowerCase().includes('mac')) return false;
    try {
      const denied = (await this.deps.requestPermission(kind)) === 'denied';
      if (denied) this.deps.log.warn(`[VOICE] macOS ${kind === 'mic' ? 'microphone' : 'camera'} permission denied (TCC)`);
      return denied;
    } catch (error) {
      this.deps.log.warn(`[VOICE] request_${kind}_permission unavailable: ${describe(error)}`);
      return false;
    }
  }

  private async checkMicPermission(): Promise<void> {
    this.micPermissionDenied = await this.permissionDenied('mic');
    if (this.micPermissionDenied) this.callbacks.onMicWarning?.(MIC_DENIED_WARNING);
  }

  private cameraPermissionDenied(): Promise<boolean> {
    return this.permissionDenied('camera');
  }

  // --- Connecting ----------------------------------------------------------------------------------

  async connect(url: string, token: string, options: ConnectOptions = {}): Promise<void> {
    const id = ++this.connectId;
    const current = () => id === this.connectId;
    this.lastConnectTraceId = options.traceId ?? null;
    this.diag('connect_start', { connect_id: id, mode: options.mode ?? 'unknown', channel_id: options.channelId, server_id: options.serverId });
    this.stopPreviewChain();
    await this.disconnect();
    if (!current()) return;
    await this.checkMicPermission();
    if (!current()) return;

    this.fallbackInputDeviceId = null;
    this.watchDeviceChanges();
    if (!this.inputDeviceId) {
      const devices = await this.deps.listDevices().catch(() => [] as MediaDeviceInfo[]);
      if (!current()) return;
      if (devices.some((d) => d.kind === 'audioinput' && d.deviceId === 'communications')) this.fallbackInputDeviceId = 'communications';
    }

    const ice = buildIceConfig(options.iceServers, options.forceRelay === true);
    this.forceRelayActive = options.forceRelay === true;
    const e2eeKey = options.e2eeKey ?? '';
    const made = await this.deps.createRoom({
      ice,
      e2eeKey,
      publishDefaults: { ...publishOptions(this.micPolicy) },
      captureDefaults: captureConstraints(this.micPolicy, { deviceId: this.inputDeviceId, fallbackDeviceId: this.fallbackInputDeviceId }),
      adaptiveStream: false,
      dynacast: true
    });
    if (!current()) {
      void made.room.disconnect().catch(() => {});
      return;
    }
    const room = made.room;
    this.room = room;
    this.e2eeActive = false;
    if (made.enableEncryption) {
      try {
        await made.enableEncryption();
        this.e2eeActive = true;
        this.deps.log.info('[E2EE] media frame encryption enabled for this room');
      } catch (error) {
        this.deps.log.error(`[E2EE] failed to enable frame encryption: ${describe(error)}`);
      }
    } else {
      this.deps.log.warn('[E2EE] no room key from server — media NOT frame-encrypted');
    }
    this.registerRoomEvents(room, made.reasonName);
    this.sessionReconnects = 0;

    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      await Promise.race([
        room.connect(url, token, connectOptions(ice)),
        new Promise<never>((_, reject) => {
          timer = setTimeout(() => reject(new Error('Timed out connecting to voice')), CONNECT_TIMEOUT_MS);
        })
      ]);
    } catch (error) {
      if (!current()) return;
      void this.disconnect();
      this.diag('connect_failed', { connect_id: id, phase: 'room_connect', error: describe(error) });
      throw new VoiceConnectError(error);
    } finally {
      clearTimeout(timer);
    }
    if (!current()) return;

    await this.publishMicrophoneWithFallback(id);
    if (!current()) return;
    if (this.outputDeviceId) {
      await room.switchActiveDevice?.('audiooutput', this.outputDeviceId).catch(() => {
        this.diag('connect_warning', { phase: 'restore_output_device', device_id: this.outputDeviceId });
      });
    }
    for (const participant of room.remoteParticipants.values()) {
      for (const publication of participant.trackPublications.values()) this.onTrackPublished(publication, participant);
    }
    this.startRelayCheck();
    this.diag('connect_ready', { connect_id: id });
  }

  private async publishMicrophoneWithFallback(id: number): Promise<void> {
    try {
      await this.publishCustomMicTrack();
      this.callbacks.onMicWarning?.(null);
      return;
    } catch (first) {
      if (id !== this.connectId) return;
      let failure: unknown = first;
      if (this.inputDeviceId) {
        this.deps.log.warn(`[VOICE] saved mic failed (${describe(first)}); retrying with default device`);
        const previous = this.fallbackInputDeviceId;
        const chosen = this.inputDeviceId;
        this.fallbackInputDeviceId = 'default';
        this.inputDeviceId = null;
        try {
          await this.publishCustomMicTrack();
          this.callbacks.onMicWarning?.(SAVED_MIC_WARNING);
          return;
        } catch (second) {
          failure = second;
          this.fallbackInputDeviceId = previous;
        } finally {
          this.inputDeviceId = chosen;
        }
      }
      if (id !== this.connectId) return;
      this.diag('connect_warning', { phase: 'publish_mic' });
      this.deps.log.warn(`[VOICE] microphone unavailable; listen-only: ${describe(failure)}`);
      this.callbacks.onMicWarning?.(NO_MIC_WARNING);
      await this.room?.localParticipant.setMicrophoneEnabled(false).catch(() => {});
    }
  }

  private useProcessing(): boolean {
    return this.audioChain !== null && (this.audioChain.enabled || this.audioChain.monitoring);
  }

  private async publishCustomMicTrack(): Promise<void> {
    const room = this.room;
    const id = this.connectId;
    if (!room) return;
    const processing = this.useProcessing();
    const result = await this.deps.pipeline.start({
      // A fallback in use stands in for the saved device until that one is back.
      constraints: captureConstraints(this.micPolicy, {
        deviceId: this.fallbackInputDeviceId ? null : this.inputDeviceId,
        fallbackDeviceId: this.fallbackInputDeviceId
      }),
      inputGain: this.inputVolume,
      useProcessing: processing,
      processingChain: processing ? this.audioChain : null,
      onSourceEnded: () => this.onInputLost()
    });
    if (!result) return;
    if (room !== this.room || id !== this.connectId) {
      if (this.deps.pipeline.ownsRawStream(result.rawStream)) this.deps.pipeline.stop();
      return;
    }
    try {
      const publication = await room.localParticipant.publishTrack(result.outputTrack, { source: 'microphone', ...publishOptions(this.micPolicy) });
      if (this.lastEffectiveMicMuted) await publication.mute?.();
    } catch (error) {
      if (this.deps.pipeline.ownsRawStream(result.rawStream)) this.deps.pipeline.stop();
      throw error;
    }
  }

  private microphonePublication(): PublicationLike | null {
    for (const publication of this.room?.localParticipant.trackPublications.values() ?? []) {
      if (publication.source === 'microphone') return publication;
    }
    return null;
  }

  /** `withFallback`: a device that fails gives way to the default one, else to listen-only. */
  async republishMicrophone(withFallback = false): Promise<void> {
    const room = this.room;
    if (!room) return;
    const publication = this.microphonePublication();
    if (publication?.track) await room.localParticipant.unpublishTrack(publication.track, true).catch(() => {});
    this.deps.pipeline.stop();
    if (withFallback) await this.publishMicrophoneWithFallback(this.connectId);
    else await this.publishCustomMicTrack();
  }

  /** How a settings change reaches a live room: republish, then the mute state again. */
  async swapMicTrack(muted: boolean): Promise<void> {
    this.lastEffectiveMicMuted = muted;
    await this.republishMicrophone();
    await this.setMuted(muted);
  }

  async setMuted(muted: boolean): Promise<void> {
    this.lastEffectiveMicMuted = muted;
    if (!this.room) return;
    const publication = this.microphonePublication();
    if (publication) {
      if (muted) await publication.mute?.();
      else {
        await publication.unmute?.();
        this.callbacks.onMicWarning?.(null);
      }
    } else if (!muted) {
      await this.publishCustomMicTrack().catch((error) => this.deps.log.warn(`[VOICE] microphone unavailable; listen-only: ${describe(error)}`));
      this.callbacks.onMicWarning?.(null);
    }
  }

  private inputLostTimer: ReturnType<typeof setTimeout> | null = null;

  private onInputLost(): void {
    if (this.inputLostTimer) clearTimeout(this.inputLostTimer);
    this.inputLostTimer = setTimeout(async () => {
      this.inputLostTimer = null;
      if (!this.isRoomConnected()) return;
      this.callbacks.onMicWarning?.('Microphone disconnected — trying to recover audio input...');
      try {
        await this.republishMicrophone();
        await this.setMuted(this.lastEffectiveMicMuted);
        this.callbacks.onMicWarning?.(null);
      } catch (error) {
        this.diag('connect_warning', { phase: 'recover_mic' });
        this.deps.log.warn(`[VOICE] microphone recovery failed: ${describe(error)}`);
        this.callbacks.onMicWarning?.('Microphone disconnected. Pick a device in Settings → Voice & Audio, then rejoin if recovery does not resume.');
      }
    }, 250);
  }

  async disconnect(): Promise<void> {
    if (this.inputLostTimer) clearTimeout(this.inputLostTimer);
    this.inputLostTimer = null;
    this.stopRelayCheck();
    await this.disableCamera();
    const room = this.room;
    this.room = null;
    this.e2eeActive = false;
    this.deafened = false;
    this.watchedScreenShares.clear();
    this.lastOutbound = null;
    this.audioChain?.disconnect();
    this.deps.pipeline.stop();
    for (const element of this.sinks.values()) element.remove();
    this.sinks.clear();
    if (!room) return;
    for (const participant of room.remoteParticipants.values()) {
      for (const publication of participant.trackPublications.values()) publication.track?.detach();
    }
    room.removeAllListeners();
    await room.disconnect().catch(() => {});
  }

  // --- Relay check ---------------------------------------------------------------------------------

  private relayFirst: ReturnType<typeof setTimeout> | null = null;
  private relayEvery: ReturnType<typeof setInterval> | null = null;
  relayWarned = false;

  /** Whether the microphone's media goes through a TURN relay; null when its statistics cannot tell. */
  async isMediaPathRelayed(): Promise<boolean | null> {
    const track = this.microphonePublication()?.track;
    try {
      return pathRelayed(await track?.getRTCStatsReport?.());
    } catch {
      return null;
    }
  }

  private startRelayCheck(): void {
    this.stopRelayCheck();
    this.relayFirst = setTimeout(() => {
      this.relayFirst = null;
      void this.checkRelay();
      this.relayEvery = setInterval(() => void this.checkRelay(), RELAY_CHECK_EVERY_MS);
    }, RELAY_CHECK_FIRST_MS);
  }

  private stopRelayCheck(): void {
    if (this.relayFirst) clearTimeout(this.relayFirst);
    if (this.relayEvery) clearInterval(this.relayEvery);
    this.relayFirst = this.relayEvery = null;
    if (this.relayWarned) {
      this.relayWarned = false;
      this.callbacks.onNetworkWarning?.(null);
    }
  }

  private async checkRelay(): Promise<void> {
    const id = this.connectId;
    const relayed = await this.isMediaPathRelayed();
    if (id !== this.connectId || !this.room) return;
    if (relayed === true && !this.relayWarned) {
      this.relayWarned = true;
      this.deps.log.warn('[VOICE] media path is TURN-relayed — direct UDP blocked (firewall/NAT?)');
      this.callbacks.onNetworkWarning?.(RELAYED_PATH_WARNING);
    } else if (relayed === false && this.relayWarned) {
      this.relayWarned = false;
      this.callbacks.onNetworkWarning?.(null);
    }
  }

  // --- Room events ---------------------------------------------------------------------------------

  private registerRoomEvents(room: MediaRoom, reasonName: (reason: number) => string | undefined): void {
    const on = (event: string, handler: (...args: never[]) => void) => room.on(event, handler);
    on('trackPublished', (publication: PublicationLike, participant: ParticipantLike) => this.onTrackPublished(publication, participant));
    on('trackSubscribed', (track: MediaTrackLike, publication: PublicationLike, participant: ParticipantLike) =>
      this.onTrackSubscribed(track, publication, participant)
    );
    on('trackUnsubscribed', (track: MediaTrackLike, publication: PublicationLike, participant: ParticipantLike) => {
      const kind = publicationKind(publication);
      const userId = userIdOf(participant.identity);
      if (kind === 'screen' || kind === 'screen_preview') {
        this.removeSink(sinkKey(participant, publication));
        this.callbacks.onScreenShareTrackUnsubscribed?.(userId, track);
      } else if (kind === 'webcam') this.callbacks.onCameraTrackUnsubscribed?.(userId);
      else this.removeSink(sinkKey(participant, publication));
    });
    on('trackUnpublished', (publication: PublicationLike, participant: ParticipantLike) => {
      const kind = publicationKind(publication);
      const userId = userIdOf(participant.identity);
      if (publication.kind === 'audio' || kind === 'screen_audio') this.removeSink(sinkKey(participant, publication));
      if (kind === 'screen') {
        this.watchedScreenShares.delete(userId);
        this.callbacks.onScreenShareUnpublished?.(userId);
      } else if (kind === 'webcam') this.callbacks.onCameraUnpublished?.(userId);
    });
    on('participantDisconnected', (participant: ParticipantLike) => {
      const userId = userIdOf(participant.identity);
      let shared = participant.identity.endsWith(':screen');
      let camera = false;
      for (const publication of participant.trackPublications.values()) {
        this.removeSink(sinkKey(participant, publication));
        const kind = publicationKind(publication);
        if (kind === 'screen') shared = true;
        if (kind === 'webcam') camera = true;
      }
      if (shared) {
        this.watchedScreenShares.delete(userId);
        this.callbacks.onScreenShareUnpublished?.(userId);
      }
      if (camera) this.callbacks.onCameraUnpublished?.(userId);
    });
    on('localTrackUnpublished', (publication: PublicationLike) => {
      if (publication.source === 'screen_share') this.callbacks.onLocalShareStopped?.();
    });
    on('trackStreamStateChanged', (publication: PublicationLike, state: string, participant: ParticipantLike) => {
      if (publication.source === 'screen_share') this.callbacks.onStreamPaused?.(userIdOf(participant.identity), state === 'paused');
    });
    on('activeSpeakersChanged', (speakers: ParticipantLike[]) => this.callbacks.onSpeakersChanged?.(speakers.map((s) => userIdOf(s.identity))));
    on('connectionQualityChanged', (quality: string, participant: ParticipantLike) => {
      const known: Quality = quality === 'excellent' || quality === 'good' || quality === 'poor' ? quality : 'unknown';
      this.callbacks.onQualityChanged?.(userIdOf(participant.identity), known);
    });
    on('disconnected', (reason: unknown) => {
      const name = disconnectReasonText(reason, reasonName);
      this.diag('room_disconnected', { reason: name });
      this.deps.log.warn(`[ROOM] disconnected reason=${name} reconnects_this_session=${this.sessionReconnects}`);
      this.callbacks.onDisconnected?.({ reason: name, traceId: this.lastConnectTraceId });
    });
    on('reconnecting', () => {
      this.sessionReconnects += 1;
      this.deps.log.warn(`[ROOM] reconnecting (attempt ${this.sessionReconnects} this session)`);
      if (this.sessionReconnects === 3 && !this.forceRelayActive) this.callbacks.onNetworkWarning?.(UNSTABLE_WARNING);
    });
    on('signalReconnecting', () => this.deps.log.warn('[ROOM] signal reconnecting'));
    on('reconnected', () => this.deps.log.info('[ROOM] reconnected'));
    on('encryptionError', (error: unknown) => {
      this.lastEncryptionErrorAt = this.deps.now();
      this.deps.log.error(`[E2EE] encryption error: ${describe(error)}`);
    });
    on('dataReceived', (payload: Uint8Array, participant?: ParticipantLike, _kind?: unknown, topic?: string) => {
      if (topic !== 'cursor' || !participant) return;
      const cursor = parseCursor(payload);
      if (cursor) this.callbacks.onCursorUpdate?.(userIdOf(participant.identity), cursor);
    });
  }

  private isOwn(participant: ParticipantLike): boolean {
    const own = this.room?.localParticipant.identity;
    return own !== undefined && (participant.identity === own || userIdOf(participant.identity) === own);
  }

  private onTrackPublished(publication: PublicationLike, participant: ParticipantLike): void {
    if (this.isOwn(participant)) return;
    const userId = userIdOf(participant.identity);
    switch (publicationKind(publication)) {
      case 'screen_preview':
        publication.setSubscribed?.(true);
        if (!this.watchedScreenShares.has(userId)) {
          for (const other of participant.trackPublications.values()) if (other.source === 'screen_share') other.setSubscribed?.(false);
        }
        break;
      case 'webcam':
        publication.setSubscribed?.(true);
        publication.setVideoQuality?.(0);
        this.callbacks.onCameraPublished?.(userId);
        if (publication.track) this.callbacks.onCameraTrack?.(userId, publication.track, publication);
        break;
      case 'screen':
        publication.setSubscribed?.(true);
        publication.setVideoQuality?.(this.watchedScreenShares.has(userId) ? 2 : 0);
        this.callbacks.onScreenSharePublished?.(userId);
        break;
      case 'screen_audio':
        publication.setSubscribed?.(false);
        this.removeSink(sinkKey(participant, publication));
        break;
      default:
        if (publication.kind === 'audio' && this.deafened) publication.setSubscribed?.(false);
    }
  }

  private onTrackSubscribed(track: MediaTrackLike, publication: PublicationLike, participant: ParticipantLike): void {
    const kind = publicationKind(publication);
    const userId = userIdOf(participant.identity);
    if (this.isOwn(participant)) {
      if (kind === 'screen' || kind === 'screen_preview' || kind === 'screen_audio') this.removeSink(sinkKey(participant, publication));
      return;
    }
    if (kind === 'screen_preview') {
      this.callbacks.onScreenShareTrack?.(userId, track, publication, true, participant.identity.endsWith(':screen'));
      return;
    }
    if (kind === 'webcam') {
      if (track.kind === 'video') this.callbacks.onCameraTrack?.(userId, track, publication);
      return;
    }
    if (kind === 'screen_audio') {
      const stored = this.screenShareAudioVolumes.get(userId);
      const volume = stored === undefined ? undefined : clamp01(stored * this.outputVolume);
      this.addSink(sinkKey(participant, publication), track, volume);
      if (volume !== undefined) participant.setVolume?.(volume, 'screen_share_audio');
      return;
    }
    if (kind === 'screen') {
      this.callbacks.onScreenShareTrack?.(userId, track, publication, false, participant.identity.endsWith(':screen'));
      return;
    }
    if (track.kind !== 'audio') return;
    this.addSink(sinkKey(participant, publication), track, undefined);
    participant.setVolume?.(this.voiceVolumeFor(userId));
    this.callbacks.onTrackSubscribed?.(userId);
  }

  // --- Audio sinks ---------------------------------------------------------------------------------

  private addSink(key: string, track: MediaTrackLike, volume: number | undefined): void {
    const existing = this.sinks.get(key);
    if (existing && existing.isConnected) {
      if (volume !== undefined) existing.volume = clamp01(volume);
      return;
    }
    existing?.remove();
    const element = this.deps.attachAudio(track, this.outputDeviceId);
    if (!element) return;
    this.sinks.set(key, element);
    this.watchPageReturnOnce();
    const target = volume === undefined ? element.volume : clamp01(volume);
    element.volume = 0;
    if (target === 0) return;
    let step = 0;
    const fade = setInterval(() => {
      step += 1;
      const level = (target * step) / 6;
      if (!element.isConnected || element.volume > level + 0.02 || step > 6) {
        clearInterval(fade);
        return;
      }
      element.volume = level;
      if (step === 6) clearInterval(fade);
    }, 25);
  }

  // The web view may pause audio elements while the page is hidden or the window in the background.
  private watchPageReturnOnce(): void {
    if (this.watchingPageReturn) return;
    this.watchingPageReturn = true;
    this.deps.watchPageReturn(() => this.resumeSinks());
  }

  /** Plays every paused sink still in the document and forgets the ones that are not. */
  private resumeSinks(): void {
    for (const [key, element] of this.sinks) {
      if (!element.isConnected) this.sinks.delete(key);
      else if (element.paused) void element.play().catch(() => {});
    }
  }

  private removeSink(key: string): void {
    const element = this.sinks.get(key);
    if (!element) return;
    element.remove();
    this.sinks.delete(key);
  }

  resetAudioPlayback(): void {
    const room = this.room;
    if (room) {
      for (const participant of room.remoteParticipants.values()) {
        const userId = userIdOf(participant.identity);
        for (const publication of participant.trackPublications.values()) {
          if (publication.kind !== 'audio' || !publication.track) continue;
          const key = sinkKey(participant, publication);
          this.removeSink(key);
          publication.track.detach();
          const base = publication.source === 'screen_share_audio' ? (this.screenShareAudioVolumes.get(userId) ?? 1) : (this.participantVolumes.get(userId) ?? 1);
          this.addSink(key, publication.track, clamp01(base * this.outputVolume));
        }
      }
    }
    this.resumeSinks();
  }

  // --- Local diagnostics ---------------------------------------------------------------------------

  async getLocalMediaDiagnostics(): Promise<LocalMediaDiagnostics> {
    const track = this.microphonePublication()?.track ?? null;
    const settings = (track?.mediaStreamTrack.getSettings?.() ?? {}) as MediaTrackSettings & { voiceIsolation?: unknown };
    const flag = (value: unknown) => (typeof value === 'boolean' ? value : null);
    const number = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
    let outbound: Record<string, unknown> | null = null;
    let remote: Record<string, unknown> | null = null;
    let codec: string | null = null;
    try {
      const report = await track?.getRTCStatsReport?.();
      report?.forEach((entry: Record<string, unknown>) => {
        if (entry.type === 'outbound-rtp' && entry.kind === 'audio') outbound = entry;
        else if (entry.type === 'remote-inbound-rtp' && entry.kind === 'audio') remote = entry;
        else if (entry.type === 'codec' && typeof entry.mimeType === 'string' && entry.mimeType.startsWith('audio/')) codec = entry.mimeType;
      });
    } catch {
      // Statistics are optional.
    }
    const out = outbound as Record<string, unknown> | null;
    const back = remote as Record<string, unknown> | null;
    const bytesSent = number(out?.bytesSent);
    const now = this.deps.now();
    let actualOutboundBitrate: number | null = null;
    if (bytesSent !== null) {
      const last = this.lastOutbound;
      if (last && now > last.at) actualOutboundBitrate = Math.round((8 * (bytesSent - last.bytes)) / ((now - last.at) / 1000));
      this.lastOutbound = { bytes: bytesSent, at: now };
    }
    const policy = this.micPolicy;
    return {
      e2eeActive: this.isE2EEActive(),
      micPublished: track !== null,
      micMuted: this.lastEffectiveMicMuted,
      policyMode: policy.mode,
      policySummary: policySummary(policy),
      targetBitrate: policy.publish.maxBitrate,
      dtx: policy.publish.dtx,
      red: policy.publish.red,
      forceStereo: policy.publish.forceStereo,
      capture: {
        voiceIsolationRequested: policy.capture.voiceIsolation,
        voiceIsolationApplied: flag(settings.voiceIsolation),
        browserNoiseSuppressionApplied: flag(settings.noiseSuppression),
        browserAutoGainApplied: flag(settings.autoGainControl),
        echoCancellationApplied: flag(settings.echoCancellation),
        sampleRate: number(settings.sampleRate),
        channelCount: number(settings.channelCount)
      },
      codec,
      actualOutboundBitrate,
      bytesSent,
      packetsSent: number(out?.packetsSent),
      packetsLost: number(back?.packetsLost ?? out?.packetsLost),
      roundTripTime: number(back?.roundTripTime),
      jitter: number(back?.jitter),
      audioLevel: number(out?.audioLevel)
    };
  }

  // --- Volumes and deafening -----------------------------------------------------------------------

  private voiceVolumeFor(userId: string): number {
    return clamp01((this.participantVolumes.get(userId) ?? 1) * this.outputVolume);
  }

  setInputVolume(linear: number): void {
    this.inputVolume = clampVolume(linear);
    this.audioChain?.setInputGain(this.inputVolume);
    this.deps.pipeline.updateInputGain(this.inputVolume);
  }

  setOutputVolume(linear: number): void {
    this.outputVolume = clampVolume(linear);
    for (const participant of this.room?.remoteParticipants.values() ?? []) {
      const userId = userIdOf(participant.identity);
      participant.setVolume?.(this.voiceVolumeFor(userId));
      const share = this.screenShareAudioVolumes.get(userId);
      if (share !== undefined) participant.setVolume?.(clamp01(share * this.outputVolume), 'screen_share_audio');
    }
  }

  setParticipantVolume(userId: string, linear: number): void {
    this.participantVolumes.set(userId, clampVolume(linear));
    for (const participant of this.room?.remoteParticipants.values() ?? []) {
      if (participant.identity === userId) participant.setVolume?.(this.voiceVolumeFor(userId));
    }
  }

  setScreenShareAudioVolume(userId: string, linear: number): void {
    this.screenShareAudioVolumes.set(userId, clampVolume(linear));
    for (const participant of this.room?.remoteParticipants.values() ?? []) {
      if (userIdOf(participant.identity) === userId) participant.setVolume?.(clamp01(clampVolume(linear) * this.outputVolume), 'screen_share_audio');
    }
  }

  setDeafened(deafened: boolean): void {
    this.deafened = deafened;
    for (const participant of this.room?.remoteParticipants.values() ?? []) {
      const userId = userIdOf(participant.identity);
      for (const publication of participant.trackPublications.values()) {
        if (publication.kind !== 'audio') continue;
        if (publication.source === 'screen_share_audio') publication.setSubscribed?.(!deafened && this.watchedScreenShares.has(userId));
        else publication.setSubscribed?.(!deafened);
      }
    }
  }

  // --- Devices -------------------------------------------------------------------------------------

  switchInputDevice(deviceId: string | null): void {
    this.inputDeviceId = deviceId;
    this.fallbackInputDeviceId = null;
  }

  async switchOutputDevice(deviceId: string | null): Promise<void> {
    this.outputDeviceId = deviceId;
    await this.room?.switchActiveDevice?.('audiooutput', deviceId ?? 'default').catch(() => {});
  }

  setCameraDeviceId(deviceId: string | null): void {
    this.cameraDeviceId = deviceId;
  }

  /** Starts following the system's device changes (once per page). */
  watchDeviceChanges(): void {
    if (this.watchingDevices) return;
    this.watchingDevices = true;
    this.deps.watchDevices(() => {
      if (this.deviceChangeTimer) clearTimeout(this.deviceChangeTimer);
      this.deviceChangeTimer = setTimeout(() => {
        this.deviceChangeTimer = null;
        void this.onDevicesChanged();
      }, DEVICE_CHANGE_SETTLE_MS);
    });
  }

  /**
   * In a room: back to the saved microphone when it returns, to a fallback when it goes, and new
   * audio sinks when the outputs changed. Always: the device lists are told to reload.
   */
  private async onDevicesChanged(): Promise<void> {
    this.callbacks.onDevicesChanged?.();
    if (!this.room) return;
    try {
      const devices = await this.deps.listDevices();
      if (!this.room) return;
      const inputs = devices.filter((d) => d.kind === 'audioinput');
      const saved = this.inputDeviceId;
      if (saved && inputs.some((d) => d.deviceId === saved)) {
        if (this.fallbackInputDeviceId) {
          this.deps.log.info('[VOICE] saved input device back online; switching to it');
          this.fallbackInputDeviceId = null;
          await this.republishMicrophone(true);
          await this.setMuted(this.lastEffectiveMicMuted);
        }
      } else if (saved) {
        this.deps.log.warn('[VOICE] saved input device disconnected; using fallback');
        this.fallbackInputDeviceId = inputs.some((d) => d.deviceId === 'communications') ? 'communications' : 'default';
        await this.republishMicrophone(true);
        await this.setMuted(this.lastEffectiveMicMuted);
      }
      const signature = devices
        .filter((d) => d.kind === 'audiooutput')
        .map((d) => `${d.deviceId}|${d.groupId}`)
        .sort()
        .join(',');
      if (this.outputSignature !== null && signature !== this.outputSignature) {
        this.deps.log.info('[VOICE] audio output devices changed; rebuilding sinks');
        this.resetAudioPlayback();
      }
      this.outputSignature = signature;
    } catch {
      // A device that vanished mid-way: the next change tries again.
    }
  }

  /**
   * The system's inputs, outputs and cameras. A web view names devices only for a page that has
   * opened a microphone, so without a capture running a default one is opened and closed first.
   */
  async getAudioDevices(): Promise<{ inputs: MediaDeviceInfo[]; outputs: MediaDeviceInfo[]; cameras: MediaDeviceInfo[] }> {
    this.watchDeviceChanges();
    await this.checkMicPermission();
    if (!this.deps.pipeline.active && !this.previewStream && !this.micTestStream) {
      await this.openCapture({}).then(stopTracks, () => {});
    }
    const devices = await this.deps.listDevices().catch(() => [] as MediaDeviceInfo[]);
    return {
      inputs: devices.filter((d) => d.kind === 'audioinput'),
      outputs: devices.filter((d) => d.kind === 'audiooutput'),
      cameras: devices.filter((d) => d.kind === 'videoinput')
    };
  }

  // --- Watching and cameras ------------------------------------------------------------------------

  private remoteFor(userId: string): ParticipantLike[] {
    return [...(this.room?.remoteParticipants.values() ?? [])].filter((p) => userIdOf(p.identity) === userId);
  }

  /** Watches (or stops watching) a sharer: high or low quality, and his share's audio unless deafened. */
  setScreenShareWatched(userId: string, watched: boolean): void {
    if (watched) this.watchedScreenShares.add(userId);
    else this.watchedScreenShares.delete(userId);
    for (const participant of this.remoteFor(userId)) {
      for (const publication of participant.trackPublications.values()) {
        if (publication.source === 'screen_share') {
          publication.setSubscribed?.(true);
          publication.setVideoQuality?.(watched ? 2 : 0);
        } else if (publication.source === 'screen_share_audio') publication.setSubscribed?.(watched && !this.deafened);
      }
    }
  }

  /** A remote user's subscribed share or camera video, when there is one (`native`: the host's share). */
  remoteVideo(userId: string, feed: WatchedFeed): { track: MediaTrackLike; publication: PublicationLike; native: boolean } | null {
    const wanted = feed === 'camera' ? 'webcam' : 'screen';
    for (const participant of this.remoteFor(userId)) {
      if (this.isOwn(participant)) continue;
      for (const publication of participant.trackPublications.values()) {
        if (publicationKind(publication) === wanted && publication.track?.kind === 'video') {
          return { track: publication.track, publication, native: participant.identity.endsWith(':screen') };
        }
      }
    }
    return null;
  }

  getSubscribedCameraTrack(userId: string): MediaTrackLike | null {
    return this.remoteVideo(userId, 'camera')?.track ?? null;
  }

  /** The receive figures of a watched share (or camera) from its track's statistics; null when unknown. */
  async getScreenShareStats(userId: string, feed: WatchedFeed = 'screen'): Promise<ReceiveSample | null> {
    const track = this.remoteVideo(userId, feed)?.track;
    if (!track?.getRTCStatsReport) return null;
    try {
      return readReceiveSample(await track.getRTCStatsReport());
    } catch {
      return null;
    }
  }

  subscribeToCamera(userId: string, quality: 'high' | 'low'): void {
    for (const participant of this.remoteFor(userId)) {
      if (this.isOwn(participant)) continue;
      for (const publication of participant.trackPublications.values()) {
        if (publicationKind(publication) !== 'webcam') continue;
        publication.setSubscribed?.(true);
        publication.setVideoQuality?.(quality === 'high' ? 2 : 0);
      }
    }
  }

  async enableCamera(deviceId: string | null, quality: CameraQuality = '720p'): Promise<PublicationLike> {
    const room = this.room;
    if (!room) throw new Error('Not connected to voice');
    if (this.cameraTrack) return this.cameraTrack;
    if (await this.cameraPermissionDenied()) throw new Error(CAMERA_DENIED_WARNING);
    const preset = CAMERA_QUALITIES.find((q) => q.value === quality) ?? CAMERA_QUALITIES[1]!;
    const capture: Record<string, unknown> = { resolution: { width: preset.width, height: preset.height, frameRate: 30 } };
    if (deviceId) capture.deviceId = { exact: deviceId };
    const publication = await room.localParticipant.setCameraEnabled(true, capture, {
      name: 'webcam',
      videoEncoding: { maxBitrate: preset.maxBitrate, maxFramerate: 30 },
      degradationPreference: 'maintain-resolution'
    });
    if (!publication?.track) throw new Error('No video track from camera');
    this.cameraTrack = publication;
    return publication;
  }

  async disableCamera(): Promise<void> {
    const publication = this.cameraTrack;
    this.cameraTrack = null;
    if (!publication) return;
    try {
      if (publication.track) await this.room?.localParticipant.unpublishTrack(publication.track, true);
      publication.track?.mediaStreamTrack.stop();
    } catch {
      // The camera is off either way.
    }
  }

  async setScreenShareEnabled(on: boolean): Promise<PublicationLike | undefined> {
    const room = this.room;
    if (!room) throw new Error('Not connected to voice');
    return room.localParticipant.setScreenShareEnabled(
      on,
      { audio: true, contentHint: 'motion', resolution: { width: 1920, height: 1080, frameRate: 60 } },
      { videoEncoding: { maxBitrate: 8_000_000, maxFramerate: 60 } }
    );
  }

  // --- Diagnostics ---------------------------------------------------------------------------------

  private diag(event: string, fields: Record<string, unknown>): void {
    console.debug('[VOICE-DIAG]', { ts: new Date(this.deps.now()).toISOString(), scope: 'voice_service', event, trace_id: this.lastConnectTraceId, ...fields });
  }
}

export type CameraQuality = '360p' | '720p' | '1080p';
export const CAMERA_QUALITY_KEY = 'tovik:camera:quality';
export const CAMERA_QUALITIES: { value: CameraQuality; label: string; width: number; height: number; maxBitrate: number }[] = [
  { value: '360p', label: '360p · Data saver', width: 640, height: 360, maxBitrate: 500_000 },
  { value: '720p', label: '720p · Balanced', width: 1280, height: 720, maxBitrate: 2_500_000 },
  { value: '1080p', label: '1080p · High', width: 1920, height: 1080, maxBitrate: 3_500_000 }
];

export function storedCameraQuality(value: string | null): CameraQuality {
  return value === '360p' || value === '1080p' ? value : '720p';
}

export function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export const voiceService = new VoiceService();
