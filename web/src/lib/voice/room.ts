// The media-room surface the voice service drives, and how rooms are made.
//
// The shapes below are the part of the media-server client's room, participants, publications and
// tracks that the client uses, with the client's own names and event texts, so that a real room is
// one of them as it is. Tests drive a scripted room of the same shape (no media server exists on the
// test machines).
//
// Usage:
//   const room = await createMediaRoom({ ice, e2eeKey, publishDefaults, captureDefaults });
//   room.on('trackSubscribed', (track, publication, participant) => ...);
//   await room.connect(url, token);

import type { IceServerConfig } from '$lib/wire/generated';

export type TrackSource = 'camera' | 'microphone' | 'screen_share' | 'screen_share_audio' | 'unknown';

export interface MediaTrackLike {
  readonly sid?: string;
  readonly kind: string;
  readonly source?: TrackSource;
  readonly mediaStreamTrack: MediaStreamTrack;
  attach(element?: HTMLMediaElement): HTMLMediaElement;
  detach(element?: HTMLMediaElement): HTMLMediaElement[];
  getRTCStatsReport?(): Promise<RTCStatsReport | undefined>;
  /** The receiving side of a remote track. */
  readonly receiver?: ReceiverLike | undefined;
}

/** The receive-buffer knobs of a track's receiver, where the web view has them. */
export interface ReceiverLike {
  /** Milliseconds. */
  jitterBufferTarget?: number | null;
  /** Seconds; the older knob. */
  playoutDelayHint?: number | null;
}

export interface PublicationLike {
  readonly trackSid: string;
  readonly trackName: string;
  readonly source: TrackSource;
  readonly kind: string;
  readonly track?: MediaTrackLike | undefined;
  readonly mimeType?: string;
  readonly isSubscribed?: boolean;
  setSubscribed?(subscribed: boolean): void;
  /** 0 low, 1 medium, 2 high. */
  setVideoQuality?(quality: number): void;
  setVideoDimensions?(dimensions: { width: number; height: number }): void;
  mute?(): Promise<unknown>;
  unmute?(): Promise<unknown>;
}

export interface ParticipantLike {
  readonly identity: string;
  readonly trackPublications: Map<string, PublicationLike>;
  setVolume?(volume: number, source?: TrackSource): void;
}

export interface LocalParticipantLike extends ParticipantLike {
  publishTrack(track: MediaStreamTrack, options: Record<string, unknown>): Promise<PublicationLike>;
  unpublishTrack(track: MediaStreamTrack | MediaTrackLike, stopOnUnpublish?: boolean): Promise<unknown>;
  setMicrophoneEnabled(enabled: boolean): Promise<unknown>;
  setCameraEnabled(enabled: boolean, capture?: Record<string, unknown>, publish?: Record<string, unknown>): Promise<PublicationLike | undefined>;
  setScreenShareEnabled(enabled: boolean, capture?: Record<string, unknown>, publish?: Record<string, unknown>): Promise<PublicationLike | undefined>;
}

export type RoomState = 'disconnected' | 'connecting' | 'connected' | 'reconnecting' | 'signalReconnecting';

export interface MediaRoom {
  readonly state: RoomState;
  readonly localParticipant: LocalParticipantLike;
  readonly remoteParticipants: Map<string, ParticipantLike>;
  connect(url: string, token: string, options?: Record<string, unknown>): Promise<void>;
  disconnect(): Promise<unknown>;
  on(event: string, handler: (...args: never[]) => void): unknown;
  removeAllListeners(): unknown;
  switchActiveDevice?(kind: MediaDeviceKind, deviceId: string): Promise<unknown>;
}

export interface IceConfig {
  iceTransportPolicy: 'relay' | 'all';
  iceServers?: RTCIceServer[];
}

/**
 * The room's ICE settings: trimmed, non-empty addresses; a server without any is dropped; name and
 * credential only when not blank. Nothing at all without servers and without forced relay.
 */
export function buildIceConfig(servers: readonly IceServerConfig[] | null | undefined, forceRelay: boolean): IceConfig | null {
  const kept: RTCIceServer[] = [];
  for (const server of servers ?? []) {
    const urls = (Array.isArray(server?.urls) ? server.urls : []).map((url) => String(url).trim()).filter((url) => url !== '');
    if (urls.length === 0) continue;
    const entry: RTCIceServer = { urls };
    const username = typeof server.username === 'string' ? server.username.trim() : '';
    const credential = typeof server.credential === 'string' ? server.credential.trim() : '';
    if (username) entry.username = username;
    if (credential) entry.credential = credential;
    kept.push(entry);
  }
  if (kept.length === 0 && !forceRelay) return null;
  const config: IceConfig = { iceTransportPolicy: forceRelay ? 'relay' : 'all' };
  if (kept.length > 0) config.iceServers = kept;
  return config;
}

export interface RoomRecipe {
  ice: IceConfig | null;
  /** The room key; empty means no frame encryption. */
  e2eeKey: string;
  publishDefaults: Record<string, unknown>;
  captureDefaults: MediaTrackConstraints;
  adaptiveStream: boolean;
  dynacast: boolean;
}

export interface MadeRoom {
  room: MediaRoom;
  /** Sets the shared key and switches frame encryption on; absent when the room has no key. */
  enableEncryption: (() => Promise<void>) | null;
  /** The name of a disconnect reason in the client's list. */
  reasonName: (reason: number) => string | undefined;
}

export type RoomFactory = (recipe: RoomRecipe) => Promise<MadeRoom>;

/** Rooms of the media-server client (loaded on first use). */
export const createMediaRoom: RoomFactory = async (recipe) => {
  const client = await import('livekit-client');
  const keyProvider = recipe.e2eeKey ? new client.ExternalE2EEKeyProvider() : null;
  const options: Record<string, unknown> = {
    adaptiveStream: recipe.adaptiveStream,
    dynacast: recipe.dynacast,
    publishDefaults: recipe.publishDefaults,
    audioCaptureDefaults: recipe.captureDefaults
  };
  if (keyProvider) {
    const { default: EncryptionWorker } = await import('livekit-client/e2ee-worker?worker');
    options.e2ee = { keyProvider, worker: new EncryptionWorker() };
  }
  const room = new client.Room(options);
  return {
    room: room as unknown as MediaRoom,
    enableEncryption: keyProvider
      ? async () => {
          await keyProvider.setKey(recipe.e2eeKey);
          await room.setE2EEEnabled(true);
        }
      : null,
    reasonName: (reason) => (client.DisconnectReason as unknown as Record<number, string | undefined>)[reason]
  };
};

/** The connect options of a room with the given ICE settings. */
export function connectOptions(ice: IceConfig | null, autoSubscribe = true): Record<string, unknown> {
  const options: Record<string, unknown> = { autoSubscribe };
  if (ice) options.rtcConfig = ice;
  return options;
}

/** A disconnect reason as text: its name, the digits of an unnamed number, or "unknown". */
export function disconnectReasonText(reason: unknown, names: (reason: number) => string | undefined): string {
  if (reason === undefined || reason === null) return 'unknown';
  if (typeof reason !== 'number') return String(reason);
  return names(reason) ?? String(reason);
}

/** A participant's user id: its identity without a trailing ":screen" (the host's native share). */
export function userIdOf(identity: string): string {
  return identity.endsWith(':screen') ? identity.slice(0, -7) : identity;
}

export type PublicationKind = 'webcam' | 'screen_preview' | 'screen' | 'screen_audio' | 'microphone' | 'voice' | 'other';

export function publicationKind(publication: Pick<PublicationLike, 'source' | 'trackName' | 'kind'>): PublicationKind {
  if (publication.source === 'camera' && publication.trackName === 'webcam') return 'webcam';
  if (publication.source === 'camera' && publication.trackName === 'screen_preview') return 'screen_preview';
  if (publication.source === 'screen_share') return 'screen';
  if (publication.source === 'screen_share_audio') return 'screen_audio';
  if (publication.source === 'microphone') return 'microphone';
  if (publication.kind === 'audio') return 'voice';
  return 'other';
}

/**
 * A bare media track in the shape the players attach: a copy of a local capture for the own view, a
 * test's canvas video. `fields` adds what a remote track would carry (id, receiver, statistics).
 */
export function playableTrack(media: MediaStreamTrack, fields: Pick<MediaTrackLike, 'sid' | 'receiver' | 'getRTCStatsReport'> = {}): MediaTrackLike {
  return {
    ...fields,
    kind: media.kind,
    mediaStreamTrack: media,
    attach(element?: HTMLMediaElement) {
      const target = element ?? document.createElement('video');
      target.srcObject = new MediaStream([media]);
      return target;
    },
    detach(element?: HTMLMediaElement) {
      if (!element) return [];
      element.srcObject = null;
      return [element];
    }
  };
}

/**
 * Sets how much a remote video track buffers before playing: the receiver's jitter-buffer target
 * where the web view has it, else its playout-delay hint. Never throws.
 */
export function setReceiveBuffer(track: MediaTrackLike | null | undefined, ms: number): void {
  const receiver = track?.receiver;
  if (!receiver) return;
  try {
    if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = ms;
    else receiver.playoutDelayHint = ms / 1000;
  } catch (error) {
    console.warn('[STREAM] Failed to tune receiver latency:', error);
  }
}

export interface CursorData {
  x: number;
  y: number;
  visible: boolean;
  sw: number;
  sh: number;
}

const MAX_CURSOR_SIDE = 32768;

/** A sharer's cursor from its data message, or null when the payload is not a valid cursor. */
export function parseCursor(payload: Uint8Array): CursorData | null {
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder().decode(payload));
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const { x, y, visible, sw, sh } = value as Record<string, unknown>;
  const finite = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);
  if (!finite(x) || !finite(y) || !finite(sw) || !finite(sh) || typeof visible !== 'boolean') return null;
  if (sw <= 0 || sw > MAX_CURSOR_SIDE || sh <= 0 || sh > MAX_CURSOR_SIDE) return null;
  return { x: Math.min(Math.max(x, 0), sw), y: Math.min(Math.max(y, 0), sh), visible, sw, sh };
}

/** A linear volume in [0, 2]; anything that is not a finite number is 1. */
export function clampVolume(value: number): number {
  if (!Number.isFinite(value)) return 1;
  return Math.min(2, Math.max(0, value));
}

export function clamp01(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(1, Math.max(0, value));
}
