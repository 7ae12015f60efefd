// A voice store over a real voice service and scripted media rooms, with the WebSocket, sounds,
// notifications and storage recorded, for the voice, call and screen-share tests; `screenShareOver` adds
// the screen-share store on top of it, with an idle host bridge.
import { vi } from 'vitest';
import { VoiceService } from '$lib/voice/service';
import { fakePipeline, scriptedRooms, type ConnectScript } from '$lib/voice/testing/scripted-room';
import type { VoiceState } from '$lib/wire/generated';
import { DEFAULT_SHARE_TIMINGS, ScreenShareStore } from './screen-share.svelte';
import { DEFAULT_VOICE_TIMINGS, VoiceStore, type VoiceStoreDeps } from './voice.svelte';

const me = { id: 'me', username: 'me', display_name: 'Me', avatar: null } as never;

export interface VoiceHarnessOptions {
  connect?: ConnectScript | ConnectScript[];
  stored?: Record<string, string>;
  server?: { afk_channel_id: string | null; afk_timeout: string };
  /** One clock for the store and the service. */
  now?: () => number;
  /** What a browser share captures (the scripted room publishes nothing without it). */
  captureScreen?: () => Promise<MediaStreamTrack>;
}

export function voiceHarness(options: VoiceHarnessOptions = {}) {
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const sent: string[] = [];
  const sounds: string[] = [];
  const notes: string[] = [];
  const stored = new Map(Object.entries(options.stored ?? {}));
  const rooms = scriptedRooms({ connect: options.connect ?? 'ok', captureScreen: options.captureScreen });
  const service = new VoiceService({
    createRoom: rooms.factory,
    pipeline: fakePipeline(),
    log: { info() {}, warn() {}, error() {} },
    attachAudio: () => null,
    listDevices: async () => [],
    now: options.now ?? (() => 0)
  });
  let presence = 'online';
  const ws = {
    on: (type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler),
    voiceJoin: (channelId: string) => (sent.push(`voice_join ${channelId}`), true),
    voiceLeave: () => (sent.push('voice_leave'), true),
    voiceStateUpdate: (mute: boolean, deaf: boolean) => (sent.push(`voice_state_update ${mute} ${deaf}`), true),
    dmCallStart: (id: string) => (sent.push(`dm_call_start ${id}`), true),
    dmCallAccept: (id: string) => (sent.push(`dm_call_accept ${id}`), true),
    dmCallReject: (id: string) => (sent.push(`dm_call_reject ${id}`), true),
    dmCallEnd: (id: string) => (sent.push(`dm_call_end ${id}`), true),
    dmCallConnectFailed: (id: string, reason: string) => (sent.push(`dm_call_connect_failed ${id} ${reason}`), true)
  };
  const deps: VoiceStoreDeps = {
    ws: ws as unknown as VoiceStoreDeps['ws'],
    service,
    sounds: {
      play: (name) => sounds.push(name),
      startRing: () => sounds.push('ring:start'),
      stopRing: () => sounds.push('ring:stop'),
      setDeafened: () => {},
      setOutputDevice: () => {}
    },
    notify: (kind, title, body) => notes.push(`${kind}: ${title} / ${body}`),
    storage: { get: (k) => stored.get(k) ?? null, set: (k, v) => void stored.set(k, v), remove: (k) => void stored.delete(k) },
    me: () => me,
    server: () => options.server ?? { afk_channel_id: null, afk_timeout: '5' },
    knownServerIds: () => ['s1'],
    myPresence: () => presence,
    markVoiceActivity: () => {},
    moveMember: async () => null,
    prepareAudio: async () => {},
    stopIdlePreview: () => {},
    processingEnabled: () => false,
    restartPreview: async () => {},
    host: { inside: () => false, invoke: async () => null },
    now: options.now ?? (() => 1_000),
    timings: DEFAULT_VOICE_TIMINGS
  };
  const store = new VoiceStore(deps);
  const frame = async (type: string, data: unknown) => {
    handlers.get(type)!({ data });
    await vi.advanceTimersByTimeAsync(0);
  };
  const token = { token: 't', url: 'wss://media', e2ee_key: 'k' };
  const join = async (channelId = 'c1') => {
    await store.joinChannel(channelId, 's1');
    await frame('voice_token', token);
  };
  return { store, frame, sent, sounds, notes, stored, rooms, service, join, token, setPresence: (p: string) => (presence = p) };
}

export const state = (user_id: string, channel_id: string, extra: Partial<VoiceState> = {}): VoiceState => ({
  user_id, channel_id, server_id: 's1', self_mute: false, self_deaf: false, username: user_id, display_name: user_id.toUpperCase(), avatar: null, joined_at: '', ...extra
});


/** The screen-share store over a harness's voice store and service; `posts` collects the summaries. */
export function screenShareOver(
  voice: ReturnType<typeof voiceHarness>,
  options: { now: () => number; diagnostics?: boolean; posts?: Record<string, unknown>[] }
): ScreenShareStore {
  return new ScreenShareStore({
    voice: voice.store,
    service: voice.service,
    bridge: {
      startStreaming: async () => {},
      stopStreaming: async () => {},
      getStreamingStats: async () => null,
      setEventCallback: () => {},
      setPreviewCallback: () => {},
      setStatsCallback: () => {},
      setPreviewEnabled: async () => {}
    },
    api: {
      screenShareToken: async () => Promise.reject(new Error('no token in these tests')),
      createPresence: async () => {},
      removePresence: async () => {},
      postSession: async (summary) => void options.posts?.push(summary)
    },
    storage: { get: () => null, set: () => {} },
    myId: () => 'me',
    shareDiagnostics: () => options.diagnostics ?? true,
    now: options.now,
    hostLog: () => {},
    timings: DEFAULT_SHARE_TIMINGS
  });
}
