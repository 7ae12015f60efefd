// `streamHoverPreview`: the live picture on the hover card of a user who streams in a voice channel
// the user is not in. It opens a watch-only connection of its own to that channel's media room,
// subscribes to the sharer's screen at low quality, and closes it when the card goes. A newer open
// overtakes an older one, so moving quickly from one live user to another leaves only the newest.
//
// Usage:
//   void streamHoverPreview.open(userId, channelId);   // while the card is shown
//   streamHoverPreview.track                           // the preview's video track, once subscribed
//   streamHoverPreview.close();                        // when the card goes

import { apiClient } from '$lib/api/client';
import type { VoiceTokenResponse } from '$lib/wire/generated';
import { logToHost } from '$lib/host/host';
import { storage } from '$lib/storage';
import {
  buildIceConfig,
  connectOptions,
  setReceiveBuffer,
  userIdOf,
  type MediaRoom,
  type MediaTrackLike,
  type ParticipantLike,
  type PublicationLike,
  type RoomFactory
} from '$lib/voice/room';
import { describe, voiceService } from '$lib/voice/service';
import { FORCE_RELAY_KEY } from './voice.svelte';

/** How long a preview buffers: it is a glance, not a watch. */
export const PREVIEW_BUFFER_MS = 300;
const LOW_QUALITY = 0;

export interface HoverPreviewDeps {
  previewToken(channelId: string): Promise<VoiceTokenResponse>;
  createRoom: RoomFactory;
  forceRelay(): boolean;
  log(level: 'error' | 'warn', message: string): void;
}

const defaultDeps = (): HoverPreviewDeps => ({
  previewToken: (channelId) => apiClient.voice.getPreviewToken(channelId),
  createRoom: (recipe) => voiceService.createRoom(recipe),
  forceRelay: () => storage.get(FORCE_RELAY_KEY) === 'true',
  log: (level, message) => {
    console[level](message);
    logToHost(level, message);
  }
});

export class StreamHoverPreview {
  track = $state<MediaTrackLike | null>(null);
  connecting = $state(false);

  private room: MediaRoom | null = null;
  private targetUserId: string | null = null;
  private sequence = 0;
  private readonly deps: HoverPreviewDeps;

  constructor(deps: HoverPreviewDeps = defaultDeps()) {
    this.deps = deps;
  }

  get target(): string | null {
    return this.targetUserId;
  }

  async open(userId: string, channelId: string): Promise<void> {
    if (this.targetUserId === userId && (this.room !== null || this.connecting)) return;
    const sequence = ++this.sequence;
    const current = () => sequence === this.sequence;
    await this.teardown();
    if (!current()) return;
    this.targetUserId = userId;
    this.connecting = true;

    let token: VoiceTokenResponse;
    try {
      token = await this.deps.previewToken(channelId);
    } catch (error) {
      this.deps.log('warn', `[STREAM-PREVIEW] token failed: ${describe(error)}`);
      if (current()) {
        this.connecting = false;
        this.targetUserId = null;
      }
      return;
    }
    if (!current()) return;

    const ice = buildIceConfig(token.ice_servers, this.deps.forceRelay());
    const made = await this.deps.createRoom({
      ice,
      e2eeKey: token.e2ee_key ?? '',
      publishDefaults: {},
      captureDefaults: {},
      adaptiveStream: false,
      dynacast: false
    });
    if (!current()) {
      void made.room.disconnect().catch(() => {});
      return;
    }
    const room = made.room;
    this.room = room;
    if (made.enableEncryption) {
      try {
        await made.enableEncryption();
      } catch (error) {
        this.deps.log('error', `[STREAM-PREVIEW] e2ee setup failed: ${describe(error)}`);
      }
      if (!current()) return;
    }

    room.on('trackPublished', (publication: PublicationLike, participant: ParticipantLike) => {
      if (this.matches(participant)) subscribeLow(publication);
    });
    room.on('trackSubscribed', (track: MediaTrackLike, publication: PublicationLike, participant: ParticipantLike) => {
      if (!this.matches(participant) || publication.source !== 'screen_share' || track.kind !== 'video') return;
      setReceiveBuffer(track, PREVIEW_BUFFER_MS);
      this.track = track;
      this.connecting = false;
    });
    room.on('trackUnsubscribed', (track: MediaTrackLike) => {
      if (this.track === track) this.track = null;
    });

    try {
      await room.connect(token.url, token.token, connectOptions(ice, false));
    } catch (error) {
      this.deps.log('warn', `[STREAM-PREVIEW] connect failed: ${describe(error)}`);
      if (current()) await this.teardown();
      return;
    }
    if (!current()) return;
    for (const participant of room.remoteParticipants.values()) {
      if (!this.matches(participant)) continue;
      for (const publication of participant.trackPublications.values()) subscribeLow(publication);
    }
  }

  close(): void {
    this.sequence += 1;
    void this.teardown();
  }

  private matches(participant: ParticipantLike): boolean {
    return this.targetUserId !== null && userIdOf(participant.identity) === this.targetUserId;
  }

  private async teardown(): Promise<void> {
    this.connecting = false;
    this.track = null;
    this.targetUserId = null;
    const room = this.room;
    this.room = null;
    if (!room) return;
    room.removeAllListeners();
    await room.disconnect().catch(() => {});
  }
}

function subscribeLow(publication: PublicationLike): void {
  if (publication.source !== 'screen_share') return;
  publication.setSubscribed?.(true);
  publication.setVideoQuality?.(LOW_QUALITY);
}

export const streamHoverPreview = new StreamHoverPreview();
