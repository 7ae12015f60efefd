// A media room for tests: connects (or fails) as scripted, records what the client asks of it, and
// emits room events on demand, so that the voice service and store run without a media server.
//
// Usage (in a test):
//   const rooms = scriptedRooms({ connect: 'ok' });
//   const service = new VoiceService({ createRoom: rooms.factory, pipeline: fakePipeline(), ... });
//   rooms.last.emit('activeSpeakersChanged', [rooms.last.remote('ann')]);

import { playableTrack, type MediaRoom, type MediaTrackLike, type ParticipantLike, type PublicationLike, type RoomFactory, type RoomRecipe, type RoomState, type TrackSource } from '../room';

export interface ScriptedPublication extends PublicationLike {
  subscribed: boolean | null;
  quality: number | null;
  muted: boolean;
}

export function publication(fields: { source: TrackSource; kind?: string; trackName?: string; sid?: string; track?: MediaTrackLike }): ScriptedPublication {
  const pub: ScriptedPublication = {
    trackSid: fields.sid ?? `${fields.source}-${Math.random().toString(36).slice(2, 8)}`,
    trackName: fields.trackName ?? '',
    source: fields.source,
    kind: fields.kind ?? (fields.source === 'microphone' || fields.source === 'screen_share_audio' ? 'audio' : 'video'),
    track: fields.track,
    subscribed: null,
    quality: null,
    muted: false,
    setSubscribed(on) {
      pub.subscribed = on;
    },
    setVideoQuality(q) {
      pub.quality = q;
    },
    async mute() {
      pub.muted = true;
    },
    async unmute() {
      pub.muted = false;
    }
  };
  return pub;
}

export function fakeTrack(kind = 'audio', sid = `t-${Math.random().toString(36).slice(2, 8)}`): MediaTrackLike {
  return {
    sid,
    kind,
    mediaStreamTrack: { stop() {} } as unknown as MediaStreamTrack,
    attach: () => ({}) as HTMLMediaElement,
    detach: () => []
  };
}

export interface ScriptedParticipant extends ParticipantLike {
  volumes: { volume: number; source?: TrackSource }[];
}

export function participant(identity: string, publications: ScriptedPublication[] = []): ScriptedParticipant {
  const p: ScriptedParticipant = {
    identity,
    trackPublications: new Map(publications.map((pub) => [pub.trackSid, pub])),
    volumes: [],
    setVolume(volume, source) {
      p.volumes.push(source === undefined ? { volume } : { volume, source });
    }
  };
  return p;
}

export type ConnectScript = 'ok' | 'fail' | 'hang' | ((url: string, token: string, options: Record<string, unknown>) => Promise<void>);

export class ScriptedRoom implements MediaRoom {
  state: RoomState = 'disconnected';
  readonly remoteParticipants = new Map<string, ScriptedParticipant>();
  readonly published: { track: MediaStreamTrack; options: Record<string, unknown> }[] = [];
  readonly calls: string[] = [];
  readonly connects: { url: string; token: string; options: Record<string, unknown> }[] = [];
  private readonly handlers = new Map<string, ((...args: never[]) => void)[]>();
  readonly localParticipant;

  /** The browser share published through `setScreenShareEnabled`, when the room captures one. */
  screenShare: ScriptedPublication | null = null;

  /** `captureScreen`: what a browser share captures; without it sharing publishes nothing. */
  constructor(
    readonly recipe: RoomRecipe,
    private readonly script: ConnectScript,
    identity = 'me',
    captureScreen?: () => Promise<MediaStreamTrack>
  ) {
    const room = this;
    const local: ScriptedParticipant & MediaRoom['localParticipant'] = Object.assign(participant(identity), {
      async publishTrack(track: MediaStreamTrack, options: Record<string, unknown>) {
        room.published.push({ track, options });
        const pub = publication({ source: (options.source as TrackSource) ?? 'microphone', track: { ...fakeTrack('audio'), mediaStreamTrack: track } });
        local.trackPublications.set(pub.trackSid, pub);
        return pub;
      },
      async unpublishTrack(track: MediaStreamTrack | MediaTrackLike) {
        room.calls.push('unpublishTrack');
        for (const [sid, pub] of local.trackPublications) {
          if (pub.track === track || pub.track?.mediaStreamTrack === track) local.trackPublications.delete(sid);
        }
      },
      async setMicrophoneEnabled(on: boolean) {
        room.calls.push(`setMicrophoneEnabled:${on}`);
      },
      async setCameraEnabled(on: boolean) {
        room.calls.push(`setCameraEnabled:${on}`);
        return on ? publication({ source: 'camera', trackName: 'webcam', track: fakeTrack('video') }) : undefined;
      },
      async setScreenShareEnabled(on: boolean) {
        room.calls.push(`setScreenShareEnabled:${on}`);
        if (!captureScreen) return undefined;
        const running = room.screenShare;
        if (on) {
          if (running) return running;
          const pub = publication({ source: 'screen_share', track: playableTrack(await captureScreen()) });
          local.trackPublications.set(pub.trackSid, pub);
          room.screenShare = pub;
          return pub;
        }
        if (running) {
          // As the media-server client does: the capture ends with the publication.
          running.track?.mediaStreamTrack.stop();
          local.trackPublications.delete(running.trackSid);
          room.screenShare = null;
          room.emit('localTrackUnpublished', running, local);
        }
        return undefined;
      }
    });
    this.localParticipant = local;
  }

  async connect(url: string, token: string, options: Record<string, unknown> = {}): Promise<void> {
    this.connects.push({ url, token, options });
    this.state = 'connecting';
    if (this.script === 'hang') return new Promise<void>(() => {});
    if (this.script === 'fail') {
      this.state = 'disconnected';
      throw Object.assign(new Error('could not establish pc connection'), { code: 1 });
    }
    if (typeof this.script === 'function') await this.script(url, token, options);
    this.state = 'connected';
  }

  async disconnect(): Promise<void> {
    this.calls.push('disconnect');
    this.state = 'disconnected';
  }

  on(event: string, handler: (...args: never[]) => void): this {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
    return this;
  }

  removeAllListeners(): this {
    this.handlers.clear();
    return this;
  }

  async switchActiveDevice(kind: MediaDeviceKind, deviceId: string): Promise<void> {
    this.calls.push(`switchActiveDevice:${kind}:${deviceId}`);
  }

  emit(event: string, ...args: unknown[]): void {
    for (const handler of this.handlers.get(event) ?? []) (handler as (...a: unknown[]) => void)(...args);
  }

  addRemote(p: ScriptedParticipant): ScriptedParticipant {
    this.remoteParticipants.set(p.identity, p);
    return p;
  }
}

export function scriptedRooms(
  options: { connect?: ConnectScript | ConnectScript[]; encryption?: 'ok' | 'fail'; captureScreen?: () => Promise<MediaStreamTrack> } = {}
) {
  const rooms: ScriptedRoom[] = [];
  const scripts = Array.isArray(options.connect) ? [...options.connect] : null;
  const factory: RoomFactory = async (recipe) => {
    const script: ConnectScript = scripts ? (scripts.shift() ?? 'ok') : ((options.connect as ConnectScript | undefined) ?? 'ok');
    const room = new ScriptedRoom(recipe, script, 'me', options.captureScreen);
    rooms.push(room);
    return {
      room,
      enableEncryption: recipe.e2eeKey
        ? async () => {
            if (options.encryption === 'fail') throw new Error('no encryption worker');
          }
        : null,
      reasonName: (reason: number) => ({ 1: 'CLIENT_INITIATED', 2: 'DUPLICATE_IDENTITY' })[reason]
    };
  };
  return {
    factory,
    rooms,
    get last(): ScriptedRoom {
      return rooms[rooms.length - 1]!;
    }
  };
}

/** A capture pipeline that hands out a stand-in track (or fails as told). */
export function fakePipeline(options: { fail?: (call: number, constraints: MediaTrackConstraints) => boolean } = {}) {
  let calls = 0;
  let owned: object | null = null;
  const starts: MediaTrackConstraints[] = [];
  return {
    starts,
    get active() {
      return owned !== null;
    },
    async start(start: { constraints: MediaTrackConstraints }) {
      calls += 1;
      starts.push(start.constraints);
      if (options.fail?.(calls, start.constraints)) throw new Error('Requested device not found');
      const raw = {} as MediaStream;
      owned = raw;
      return { mode: 'gain_only' as const, rawStream: raw, outputStream: raw, outputTrack: { id: `mic-${calls}` } as unknown as MediaStreamTrack };
    },
    stop() {
      owned = null;
    },
    updateInputGain() {},
    ownsRawStream(stream: MediaStream) {
      return stream === owned;
    }
  };
}

/** What a receiver has counted so far, as a statistics report states it. */
export interface ReceiveFigures {
  timestamp: number;
  packetsLost: number;
  packetsReceived: number;
  bytesReceived: number;
  framesDecoded: number;
  framesDropped: number;
  freezeCount: number;
  totalFreezesDuration: number;
  pauseCount: number;
  jitterBufferDelay: number;
  jitterBufferEmittedCount: number;
  rttMs: number;
  relayed: boolean;
  width: number;
  height: number;
}

/** A statistics report of a received video: its inbound entry and the candidate pair in use (plus a failed one). */
export function receiveReport(f: ReceiveFigures): Map<string, unknown> {
  return new Map<string, unknown>([
    [
      'IT01V',
      {
        type: 'inbound-rtp',
        kind: 'video',
        timestamp: f.timestamp,
        packetsLost: f.packetsLost,
        packetsReceived: f.packetsReceived,
        bytesReceived: f.bytesReceived,
        framesDecoded: f.framesDecoded,
        framesDropped: f.framesDropped,
        decoderImplementation: 'libvpx',
        frameWidth: f.width,
        frameHeight: f.height,
        framesPerSecond: 60,
        freezeCount: f.freezeCount,
        totalFreezesDuration: f.totalFreezesDuration,
        pauseCount: f.pauseCount,
        jitterBufferDelay: f.jitterBufferDelay,
        jitterBufferEmittedCount: f.jitterBufferEmittedCount
      }
    ],
    ['T01', { type: 'transport', selectedCandidatePairId: 'CP1' }],
    ['CP0', { type: 'candidate-pair', state: 'failed', localCandidateId: 'L0', currentRoundTripTime: 9 }],
    ['CP1', { type: 'candidate-pair', state: 'succeeded', localCandidateId: 'L1', currentRoundTripTime: f.rttMs / 1000 }],
    ['L0', { type: 'local-candidate', candidateType: 'host' }],
    ['L1', { type: 'local-candidate', candidateType: f.relayed ? 'relay' : 'srflx' }]
  ]);
}
