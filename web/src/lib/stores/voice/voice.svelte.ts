// `voiceStore`: everything the interface shows and does about voice: the own channel and the join
// handshake with the chat server, AFK rules, speakers and connection qualities, warnings, and the
// room that a voice channel and a direct call share. Modules of their own, which it owns: who is in
// which channel (voice-states.svelte.ts), mute, deafen and push-to-talk (mute.svelte.ts), devices and
// master volumes (devices.svelte.ts), the camera (camera.svelte.ts), moving members (moderation.ts),
// per-user volumes and local mutes (user-audio.svelte.ts), the desktop host's voice overlay
// (overlay.svelte.ts) and direct calls (stores/calls/calls.svelte.ts).
//
// Joining: `voice_join` (durable, with an attempt id as trace id) → `voice_token` within 15 s →
// `voiceService.connect` (one retry through the relay unless relay was forced) → current channel.
// Every completion compares the connect generation taken at its start; a late one changes nothing.
//
// Direct calls are rung through the chat server by their module; `dm_call_accepted` has the store
// connect both sides to the conversation's room with the same service. A live call and a voice
// channel exclude each other.
//
// Usage:
//   voiceStore.joinChannel(channelId, serverId);   voiceStore.leaveChannel();
//   voiceStore.toggleMute();  voiceStore.toggleDeaf();  voiceStore.mute.togglePtt();
//   voiceStore.calls.startDmCall(conversationId);  voiceStore.calls.acceptDmCall();  voiceStore.calls.endDmCall();
//   voiceStore.getVoiceStatesForChannel(channelId)
//   voiceStore.devices.setInputDevice(id);  voiceStore.camera.enableCamera();  voiceStore.moderation.moveMember(s, u, c);

import { apiClient } from '$lib/api/client';
import { insideHost, invokeHost } from '$lib/host/host';
import { soundService, type SoundName } from '$lib/sounds/sounds';
import { notificationService, type NotificationKind } from '$lib/sounds/notifications.svelte';
import { storage } from '$lib/storage';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { DirectCalls, type CallAccepted, type DmCall } from '$lib/stores/calls/calls.svelte';
import { presenceStore } from '$lib/stores/presence/presence.svelte';
import { serverStore } from '$lib/stores/servers/servers.svelte';
import { workspace } from '$lib/stores/shell/workspace';
import { userScoped } from '$lib/stores/user-scope';
import type { OverlayPayload } from '$lib/voice/overlay';
import type { CursorData } from '$lib/voice/room';
import { MicSettings } from './mic-settings.svelte';
import { VoiceOverlay } from './overlay.svelte';
import { UserAudio } from './user-audio.svelte';
import { MuteControls } from './mute.svelte';
import { VoiceCamera } from './camera.svelte';
import { VoiceDevices } from './devices.svelte';
import { VoiceModeration } from './moderation';
import { VoiceStates } from './voice-states.svelte';
import { describe, voiceService, type Quality, type VoiceCallbacks, type VoiceService } from '$lib/voice/service';
import type { User, VoiceState } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export const FORCE_RELAY_KEY = 'tovik.voice.forceRelay.v1';

/** The texts with which the chat server refuses a voice join (as "error" frames). */
export const VOICE_JOIN_REFUSALS = [
  'Voice is not configured',
  'Channel not found or not authorized',
  'Not a voice channel',
  'Not authorized for this voice channel',
  'Failed to check current voice state',
  'Failed to refresh voice session',
  'Failed to join voice channel'
] as const;

/** Whether an "error" text refuses a voice join. */
export function isVoiceJoinRefusal(message: string): boolean {
  return (VOICE_JOIN_REFUSALS as readonly string[]).includes(message);
}

export interface VoiceTimings {
  joinTimeoutMs: number;
  ringTimeoutMs: number;
  startAckTimeoutMs: number;
  callErrorMs: number;
  speakingHoldMs: number;
  overlaySyncMs: number;
  badgeMs: number;
  cameraWarningMs: number;
}

export const DEFAULT_VOICE_TIMINGS: VoiceTimings = {
  joinTimeoutMs: 15_000,
  ringTimeoutMs: 60_000,
  startAckTimeoutMs: 40_000,
  callErrorMs: 5_000,
  speakingHoldMs: 250,
  overlaySyncMs: 100,
  badgeMs: 5_200,
  cameraWarningMs: 8_000
};

export type AfkTimeout = '5' | '10' | '15' | 'off' | 'never';
type ServiceLike = Pick<
  VoiceService,
  | 'connect' | 'disconnect' | 'setMuted' | 'setDeafened' | 'setCallbacks' | 'isRoomConnected' | 'setParticipantVolume'
  | 'setInputVolume' | 'setOutputVolume' | 'switchInputDevice' | 'switchOutputDevice' | 'setCameraDeviceId'
  | 'getAudioDevices' | 'swapMicTrack' | 'enableCamera' | 'disableCamera' | 'resetAudioPlayback' | 'isE2EEActive'
  | 'getLocalMediaDiagnostics'
>;

export interface VoiceStoreDeps {
  ws: Pick<
    WsClient,
    'on' | 'voiceJoin' | 'voiceLeave' | 'voiceStateUpdate' | 'dmCallStart' | 'dmCallAccept' | 'dmCallReject' | 'dmCallEnd' | 'dmCallConnectFailed'
  >;
  service: ServiceLike;
  sounds: { play(name: SoundName): void; startRing(): void; stopRing(): void; setDeafened(on: boolean): void; setOutputDevice(id: string | null): void };
  notify: (kind: NotificationKind, title: string, body: string) => void;
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  me: () => User | null;
  server: (serverId: string) => { afk_channel_id: string | null; afk_timeout: string } | null;
  knownServerIds: () => string[];
  myPresence: () => string;
  markVoiceActivity: () => void;
  moveMember: (serverId: string, userId: string, channelId: string | null) => Promise<unknown>;
  /** Prepares the microphone's processing graph before a join or a call. */
  prepareAudio: () => Promise<void>;
  /** Stops the settings preview of the microphone unless it is being monitored. */
  stopIdlePreview: () => void;
  /** Whether audio processing (and so local speaking detection) is on. */
  processingEnabled: () => boolean;
  /** Moves a running settings preview to another microphone. */
  restartPreview: (deviceId: string | null) => Promise<void>;
  host: { inside(): boolean; invoke(command: string, args?: Record<string, unknown>): Promise<unknown> };
  now: () => number;
  timings: VoiceTimings;
}

const defaultDeps = (): VoiceStoreDeps => ({
  ws: wsClient,
  service: voiceService,
  sounds: soundService,
  notify: (kind, title, body) => notificationService.notify(kind, title, body),
  storage,
  me: () => authStore.user,
  server: (id) => serverStore.servers.find((server) => server.id === id) ?? null,
  knownServerIds: () => serverStore.servers.map((server) => server.id),
  myPresence: () => presenceStore.myStatus,
  markVoiceActivity: () => presenceStore.markVoiceActivity(),
  moveMember: (serverId, userId, channelId) => apiClient.voice.moveMember(serverId, userId, channelId),
  prepareAudio: () => micSettings.initAudioProcessing(),
  stopIdlePreview: () => micSettings.stopPreviewIfIdle(),
  processingEnabled: () => micSettings.processingEnabled,
  restartPreview: (deviceId) => micSettings.restartPreview(deviceId),
  host: { inside: insideHost, invoke: invokeHost },
  now: () => Date.now(),
  timings: DEFAULT_VOICE_TIMINGS
});

export class VoiceStore {
  currentChannelId = $state<string | null>(null);
  currentServerId = $state<string | null>(null);
  connectingChannelId = $state<string | null>(null);
  /**
   * The chat server's refusal of the last join ("Voice is not configured", ...) and the channel it
   * was for, until the next join or leave, or until that channel's screen is left.
   */
  joinRefusal = $state<string | null>(null);
  refusedChannelId = $state<string | null>(null);
  pendingServerId = $state<string | null>(null);
  livekitSpeakers = $state<string[]>([]);
  localSpeaking = $state(false);
  connectionQualities = $state<Record<string, Quality>>({});
  micWarning = $state<string | null>(null);
  networkWarning = $state<string | null>(null);
  audioProcessingError = $state<string | null>(null);
  /** Whether the room of the current channel or call encrypts its media frames. */
  e2eeActive = $state(false);

  screenSharers = $state<string[]>([]);
  isScreenSharing = $state(false);
  screenShareError = $state<string | null>(null);
  cameraSharers = $state<string[]>([]);
  cursorStates = $state<Record<string, CursorData>>({});

  readonly activeSpeakers = $derived.by(() => this.computeSpeakers());

  // Plain fields.
  targetChannelId: string | null = null;
  targetServerId: string | null = null;
  attemptId: string | null = null;
  joining = false;
  inPlaceAfkActive = false;
  preAfkMute = false;
  preAfkDeaf = false;
  pendingAfkDeafen = false;

  private connectGeneration = 0;
  private attemptCounter = 0;
  private joinTimer: ReturnType<typeof setTimeout> | null = null;
  private speakingTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly deps: VoiceStoreDeps;
  /** The desktop host's voice overlay: its switch, its badge and the window's sync. */
  readonly overlay: VoiceOverlay;
  /** Per-user volumes and local mutes. */
  readonly userAudio: UserAudio;
  /** Who is in which voice channel. */
  readonly states = new VoiceStates();
  /** Devices and master volumes. */
  readonly devices: VoiceDevices;
  /** The own camera. */
  readonly camera: VoiceCamera;
  /** Mute, deafen and push-to-talk. */
  readonly mute: MuteControls;
  /** Moving members between voice channels. */
  readonly moderation: VoiceModeration;
  /** Direct calls. */
  readonly calls: DirectCalls;

  constructor(deps: VoiceStoreDeps = defaultDeps()) {
    this.deps = deps;
    const s = deps.storage;
    this.mute = new MuteControls({
      service: deps.service,
      sounds: deps.sounds,
      storage: s,
      ws: deps.ws,
      inAfkChannel: () => this.isInAfkChannel(),
      markVoiceActivity: () => deps.markVoiceActivity(),
      onToggled: () => (this.inPlaceAfkActive = false)
    });
    this.devices = new VoiceDevices({
      storage: s,
      service: deps.service,
      sounds: deps.sounds,
      live: () => this.isLiveConnected(),
      micMuted: () => this.getEffectiveMicMutedState(),
      restartPreview: (deviceId) => deps.restartPreview(deviceId),
      onSwitchFailed: (text) => (this.audioProcessingError = text)
    });
    this.camera = new VoiceCamera({
      devices: this.devices,
      service: deps.service,
      storage: s,
      warning: { get: () => this.micWarning, set: (text) => (this.micWarning = text) },
      timings: deps.timings
    });
    this.moderation = new VoiceModeration({ moveMember: (serverId, userId, channelId) => deps.moveMember(serverId, userId, channelId) });
    this.userAudio = new UserAudio({ storage: s, setParticipantVolume: (userId, volume) => deps.service.setParticipantVolume(userId, volume) });
    this.overlay = new VoiceOverlay({
      room: {
        currentChannelId: () => this.currentChannelId,
        statesOf: (channelId) => this.getVoiceStatesForChannel(channelId),
        speakers: () => this.activeSpeakers,
        sharers: () => this.screenSharers,
        me: () => deps.me(),
        selfMute: () => this.selfMute,
        selfDeaf: () => this.selfDeaf
      },
      storage: s,
      host: deps.host,
      timings: deps.timings
    });
    if (deps.host.inside()) this.overlay.follow();
    this.calls = new DirectCalls({
      ws: deps.ws,
      sounds: deps.sounds,
      notify: deps.notify,
      timings: deps.timings,
      room: {
        forgetChannel: () => (this.targetChannelId = this.targetServerId = null),
        connect: (data) => this.connectCall(data),
        teardown: () => this.teardownStartedCall()
      }
    });
    this.registerServiceCallbacks();
    this.registerHandlers();
  }

  // --- Queries -------------------------------------------------------------------------------------

  /** Every channel's voice states. */
  get voiceStates(): Record<string, VoiceState[]> {
    return this.states.byChannel;
  }

  getVoiceStatesForChannel(channelId: string | null): VoiceState[] {
    return this.states.forChannel(channelId);
  }

  getVoiceStateForUser(userId: string, serverId?: string): VoiceState | null {
    return this.states.forUser(userId, serverId);
  }

  isInSameVoiceChannel(userId: string): boolean {
    return this.currentChannelId !== null && this.getVoiceStatesForChannel(this.currentChannelId).some((s) => s.user_id === userId);
  }

  isSpeaking(userId: string): boolean {
    return this.activeSpeakers.includes(userId);
  }

  getConnectionQuality(userId: string): Quality {
    return this.connectionQualities[userId] ?? 'unknown';
  }

  isLiveConnected(): boolean {
    return this.currentChannelId !== null || this.dmCall?.startedAt !== undefined;
  }

  get afkChannelIds(): string[] {
    return this.deps.knownServerIds().map((id) => this.deps.server(id)?.afk_channel_id ?? null).filter((id): id is string => id !== null);
  }

  private afkTimeoutOf(serverId: string | null): AfkTimeout {
    const timeout = serverId ? this.deps.server(serverId)?.afk_timeout : undefined;
    return timeout === '10' || timeout === '15' || timeout === 'off' || timeout === 'never' ? timeout : '5';
  }

  isInAfkChannel(): boolean {
    if (!this.currentChannelId || !this.currentServerId) return false;
    const server = this.deps.server(this.currentServerId);
    return server?.afk_channel_id === this.currentChannelId && this.afkTimeoutOf(this.currentServerId) !== 'off';
  }

  private computeSpeakers(): string[] {
    const me = this.deps.me()?.id ?? null;
    let speakers: string[];
    if (!me || !this.deps.processingEnabled()) speakers = [...this.livekitSpeakers];
    else speakers = [...this.livekitSpeakers.filter((id) => id !== me), ...(this.localSpeaking ? [me] : [])];
    const muted = new Set(this.getVoiceStatesForChannel(this.currentChannelId).filter((s) => s.self_mute).map((s) => s.user_id));
    return speakers.filter((id) => !muted.has(id) && !(id === me && this.selfMute));
  }

  // --- Join handshake ------------------------------------------------------------------------------

  private forceRelay(): boolean {
    return this.deps.storage.get(FORCE_RELAY_KEY) === 'true';
  }

  private sendLeave(reason: string): void {
    this.diag('voice_leave_send', { reason });
    this.deps.ws.voiceLeave();
  }

  private clearJoinTimer(): void {
    if (this.joinTimer) clearTimeout(this.joinTimer);
    this.joinTimer = null;
  }

  private startJoinTimer(reason: string): void {
    this.clearJoinTimer();
    const channelId = this.connectingChannelId;
    this.joinTimer = setTimeout(() => {
      this.joinTimer = null;
      if (this.connectingChannelId !== channelId || channelId === null) return;
      this.connectGeneration += 1;
      this.connectingChannelId = null;
      this.pendingServerId = null;
      this.sendLeave(reason);
    }, this.deps.timings.joinTimeoutMs);
  }

  async joinChannel(channelId: string, serverId: string): Promise<void> {
    this.diag('join_channel_called', { channel_id: channelId });
    this.targetChannelId = channelId;
    this.targetServerId = serverId;
    if (this.currentChannelId === channelId || this.connectingChannelId === channelId) {
      if (this.deps.service.isRoomConnected() || this.joining) {
        this.diag('join_channel_skipped', { channel_id: channelId });
        return;
      }
      console.warn('[VOICE] stale voice state detected (no live room); resetting and rejoining');
      this.diag('join_channel_stale_state_reset', { channel_id: channelId });
      this.currentChannelId = this.currentServerId = this.connectingChannelId = this.pendingServerId = null;
    }
    this.clearJoinRefusal();
    this.attemptId = `${this.deps.now()}-${++this.attemptCounter}-${channelId.slice(0, 8)}`;
    this.connectGeneration += 1;
    const generation = this.connectGeneration;
    this.connectingChannelId = channelId;
    this.pendingServerId = serverId;
    this.joining = true;
    this.diag('join_channel_attempt_started', { channel_id: channelId });
    if (this.currentChannelId) {
      if (this.isScreenSharing) {
        console.info('[STREAM-SESSION] stopping share: switching voice channels');
        this.endNativeShareSession?.('switch_channel');
      }
      this.currentChannelId = this.currentServerId = null;
      await this.deps.service.disconnect();
      this.resetScreenShareState();
    }
    if (generation === this.connectGeneration) this.joining = false;
    this.clearJoinTimer();
    this.mute.setSelf(false, false);
    this.deps.stopIdlePreview();
    try {
      await this.deps.prepareAudio();
    } catch (error) {
      console.error('[VOICE] Audio processing init failed:', error);
    }
    if (this.connectingChannelId !== channelId) return;
    this.diag('voice_join_send', { channel_id: channelId, source: 'join_channel' });
    this.deps.ws.voiceJoin(channelId, this.attemptId);
    this.startJoinTimer('join_timeout_no_voice_token');
  }

  private async onVoiceToken(data: { token: string; url: string; e2ee_key?: string; ice_servers?: unknown }): Promise<void> {
    if (!this.connectingChannelId) {
      this.diag('voice_token_ignored', { reason: 'no_pending_join' });
      return;
    }
    this.diag('voice_token_received', { url: data.url });
    this.clearJoinTimer();
    const generation = ++this.connectGeneration;
    this.joining = true;
    const channelId = this.connectingChannelId;
    const serverId = this.pendingServerId;
    const forced = this.forceRelay();
    const options = {
      traceId: this.attemptId ?? undefined,
      mode: 'server_channel' as const,
      channelId,
      serverId,
      e2eeKey: data.e2ee_key ?? '',
      iceServers: (data.ice_servers as never) ?? null
    };
    try {
      try {
        await this.deps.service.connect(data.url, data.token, { ...options, forceRelay: forced });
      } catch (error) {
        if (forced || generation !== this.connectGeneration) throw error;
        console.warn('[VOICE] media connect failed — retrying once via TURN relay');
        this.diag('livekit_connect_relay_retry', { gen: generation, error: describe(error) });
        await this.deps.service.disconnect();
        await this.deps.service.connect(data.url, data.token, { ...options, forceRelay: true });
      }
      if (generation !== this.connectGeneration) {
        this.diag('livekit_connect_stale_success', { gen: generation });
        return;
      }
      this.connectingChannelId = this.pendingServerId = null;
      this.currentChannelId = channelId;
      this.currentServerId = serverId;
      this.e2eeActive = this.deps.service.isE2EEActive();
      this.diag('livekit_connect_succeeded', { gen: generation });
      if (this.isInAfkChannel()) {
        this.mute.selfMute = true;
        if (this.pendingAfkDeafen) this.mute.setDeafenedEverywhere(true);
        void this.mute.applyMicState();
        this.deps.ws.voiceStateUpdate(true, this.selfDeaf);
      }
      this.pendingAfkDeafen = false;
      this.userAudio.applyAll();
      this.deps.sounds.play('self-join');
    } catch (error) {
      if (generation !== this.connectGeneration) return;
      const phase = (error as { phase?: unknown } | null)?.phase;
      this.diag('livekit_connect_failed', { gen: generation, phase, error: describe(error) });
      this.connectingChannelId = this.pendingServerId = this.currentChannelId = this.currentServerId = null;
      this.targetChannelId = this.targetServerId = null;
      await this.deps.service.disconnect();
      this.sendLeave(typeof phase === 'string' ? `livekit_connect_failed_${phase}` : 'livekit_connect_failed');
      this.deps.sounds.play('error');
    } finally {
      if (generation === this.connectGeneration) this.joining = false;
    }
  }

  /**
   * An "error" frame while a join waits for its token: when its text is one of the gateway's voice
   * join refusals, the join is over at once and the text is shown.
   */
  private onGatewayError(message: string): void {
    if (!this.connectingChannelId || !this.joinTimer || !isVoiceJoinRefusal(message)) return;
    this.diag('voice_join_refused', { channel_id: this.connectingChannelId, message });
    this.clearJoinTimer();
    this.connectGeneration += 1;
    this.refusedChannelId = this.connectingChannelId;
    this.connectingChannelId = this.pendingServerId = null;
    this.targetChannelId = this.targetServerId = null;
    this.joinRefusal = message;
    this.deps.sounds.play('error');
  }

  clearJoinRefusal(): void {
    this.joinRefusal = this.refusedChannelId = null;
  }

  async leaveChannel(): Promise<void> {
    this.clearJoinRefusal();
    this.targetChannelId = this.targetServerId = null;
    this.endNativeShareSession?.('leave_channel');
    this.connectGeneration += 1;
    this.sendLeave('user_leave_channel');
    await this.deps.service.disconnect();
    this.deps.sounds.play('self-leave');
    this.clearChannelState();
    this.attemptId = null;
    this.clearJoinTimer();
    this.deps.stopIdlePreview();
    this.camera.forget();
  }

  private clearChannelState(): void {
    this.currentChannelId = this.currentServerId = this.connectingChannelId = this.pendingServerId = null;
    this.mute.setSelf(false, false);
    this.livekitSpeakers = [];
    this.localSpeaking = false;
    this.connectionQualities = {};
    this.e2eeActive = false;
    this.resetScreenShareState();
  }

  rejoinAfterReconnect(): void {
    const channelId = this.targetChannelId;
    const serverId = this.targetServerId;
    if (!channelId || !serverId) return;
    this.diag('rejoin_after_reconnect', { channel_id: channelId });
    if (this.currentChannelId === channelId) {
      this.deps.ws.voiceJoin(channelId, this.attemptId ?? undefined);
      if (this.selfMute || this.selfDeaf) this.deps.ws.voiceStateUpdate(this.selfMute, this.selfDeaf);
    } else if (this.connectingChannelId === channelId) {
      this.startJoinTimer('rejoin_timeout_no_voice_token');
      this.deps.ws.voiceJoin(channelId, this.attemptId ?? undefined);
    } else {
      void this.joinChannel(channelId, serverId);
    }
  }

  handleServerAccessRevoked(serverId: string): void {
    if (serverId === this.currentServerId || serverId === this.pendingServerId || serverId === this.targetServerId) void this.leaveChannel();
  }

  private onRoomDisconnected(): void {
    this.diag('livekit_disconnected', {});
    if (this.joining || this.connectingChannelId) return;
    if (this.calls.dmCall?.startedAt !== undefined) {
      this.calls.dmCall = null;
      this.resetScreenShareState();
      return;
    }
    if (!this.currentChannelId) return;
    if (this.isScreenSharing) console.warn('[STREAM] Voice room disconnected while natively sharing — stopping orphaned stream');
    this.endNativeShareSession?.('room_disconnected');
    this.clearChannelState();
    this.deps.stopIdlePreview();
  }

  // --- Mute and deafen (the controls' own module), speaking ------------------------------------------------------------------

  get selfMute(): boolean {
    return this.mute.selfMute;
  }
  get selfDeaf(): boolean {
    return this.mute.selfDeaf;
  }
  getEffectiveMicMutedState(): boolean {
    return this.mute.getEffectiveMicMutedState();
  }
  toggleMute(): void {
    this.mute.toggleMute();
  }
  toggleDeaf(): void {
    this.mute.toggleDeaf();
  }

  /** Local speech detection from the processing graph's gate. */
  updateSpeakingDetection(gateOpen: boolean): void {
    if (!this.deps.processingEnabled()) return;
    const live = this.isLiveConnected();
    if (!live || this.getEffectiveMicMutedState() || this.selfDeaf) {
      if (this.speakingTimer) clearTimeout(this.speakingTimer);
      this.speakingTimer = null;
      this.localSpeaking = false;
      return;
    }
    if (gateOpen) {
      this.deps.markVoiceActivity();
      if (this.speakingTimer) clearTimeout(this.speakingTimer);
      this.speakingTimer = null;
      this.localSpeaking = true;
    } else if (this.localSpeaking && !this.speakingTimer) {
      this.speakingTimer = setTimeout(() => {
        this.speakingTimer = null;
        this.localSpeaking = false;
      }, this.deps.timings.speakingHoldMs);
    }
  }

  // --- AFK -----------------------------------------------------------------------------------------

  /** Called by the presence store's idle detection with the idle seconds. */
  onIdle(idleSeconds: number): void {
    this.applyInPlaceAfk();
    this.moveToAfkIfIdle(idleSeconds);
  }

  moveToAfkIfIdle(idleSeconds: number): void {
    const channelId = this.currentChannelId;
    const serverId = this.currentServerId;
    if (!channelId || !serverId) return;
    const timeout = this.afkTimeoutOf(serverId);
    if (timeout !== '5' && timeout !== '10' && timeout !== '15') return;
    const minutes = Number(timeout);
    if (idleSeconds < minutes * 60) return;
    const afk = this.deps.server(serverId)?.afk_channel_id;
    if (!afk || afk === channelId) return;
    console.info(`[AFK] idle ${Math.round(idleSeconds)}s in voice (timeout=${minutes}m) — moving to AFK channel ${afk}`);
    this.pendingAfkDeafen = true;
    void this.joinChannel(afk, serverId);
  }

  applyInPlaceAfk(): void {
    const serverId = this.currentServerId;
    if (!this.currentChannelId || !serverId) return;
    const timeout = this.afkTimeoutOf(serverId);
    if (timeout !== 'off' && timeout !== 'never') return;
    if (this.deps.server(serverId)?.afk_channel_id === this.currentChannelId) return;
    const away = this.deps.myPresence() === 'away';
    if (away && !this.inPlaceAfkActive) {
      this.inPlaceAfkActive = true;
      this.preAfkMute = this.selfMute;
      this.preAfkDeaf = this.selfDeaf;
      this.mute.selfMute = true;
      this.mute.setDeafenedEverywhere(true);
      void this.mute.applyMicState();
      this.deps.ws.voiceStateUpdate(true, true);
      console.info('[AFK] away in voice — auto-mute + deafen in place');
    } else if (!away && this.inPlaceAfkActive) {
      this.inPlaceAfkActive = false;
      this.mute.selfMute = this.preAfkMute;
      this.mute.setDeafenedEverywhere(this.preAfkDeaf);
      void this.mute.applyMicState();
      this.deps.ws.voiceStateUpdate(this.selfMute, this.selfDeaf);
      console.info('[AFK] back from away — restoring mute/deafen');
    }
  }

  // --- Profile cards ----------------------------------------------------------------------------

  joinVoiceFromCard(channelId: string, serverId: string): void {
    if (this.currentChannelId !== channelId) void this.joinChannel(channelId, serverId);
  }

  // --- Direct calls' room (the calls' own module rings and signals) -------------------------------

  /** The current direct call, outgoing or live. */
  get dmCall(): DmCall | null {
    return this.calls.dmCall;
  }

  private async teardownStartedCall(): Promise<void> {
    await this.deps.service.disconnect();
    this.e2eeActive = false;
    this.resetScreenShareState();
    this.deps.stopIdlePreview();
  }

  private async connectCall(data: CallAccepted): Promise<void> {
    const id = data.dm_channel_id;
    this.targetChannelId = this.targetServerId = null;
    if (this.endNativeShareSession && this.currentChannelId) {
      console.info('[STREAM-SESSION] stopping share: joining DM call');
      this.endNativeShareSession('joining_dm_call');
    }
    if (this.connectingChannelId) {
      this.clearJoinTimer();
      this.connectingChannelId = this.pendingServerId = null;
      this.sendLeave('switch_to_dm_call_pending_join');
    }
    const generation = ++this.connectGeneration;
    const current = () => generation === this.connectGeneration;
    this.joining = true;
    try {
      if (this.currentChannelId) {
        this.sendLeave('switch_to_dm_call');
        this.currentChannelId = this.currentServerId = null;
        await this.deps.service.disconnect();
        if (!current()) return;
      }
      this.mute.setSelf(false, false);
      this.resetScreenShareState();
      this.deps.stopIdlePreview();
      try {
        await this.deps.prepareAudio();
      } catch (error) {
        console.error('[VOICE] Audio processing init failed for DM call:', error);
      }
      if (!current()) return;
      this.calls.dmCall = { dm_channel_id: id, startedAt: this.deps.now() };
      this.calls.dropIncoming();
      const forced = this.forceRelay();
      const options = {
        traceId: `dm-${id}-${generation}`,
        mode: 'dm_call' as const,
        channelId: id,
        e2eeKey: data.e2ee_key ?? '',
        iceServers: (data.ice_servers as never) ?? null
      };
      try {
        try {
          await this.deps.service.connect(data.url, data.token, { ...options, forceRelay: forced });
        } catch (error) {
          if (forced || !current()) throw error;
          console.warn('[VOICE] DM call connect failed — retrying once via TURN relay');
          await this.deps.service.disconnect();
          await this.deps.service.connect(data.url, data.token, { ...options, forceRelay: true });
        }
        if (!current()) return;
        this.e2eeActive = this.deps.service.isE2EEActive();
        this.userAudio.applyAll();
        this.deps.sounds.play('self-join');
      } catch (error) {
        if (!current()) return;
        console.error('[VOICE] DM call connect failed:', error);
        this.deps.ws.dmCallConnectFailed(id, describe(error) || 'connect_failed');
        this.calls.dmCall = null;
        await this.deps.service.disconnect();
      }
    } finally {
      if (current()) this.joining = false;
    }
  }

  // --- Voice states --------------------------------------------------------------------------------

  private onStateUpdate(state: VoiceState): void {
    const arrived = this.states.update(state);
    if (arrived && state.channel_id === this.currentChannelId && state.user_id !== this.deps.me()?.id) this.deps.sounds.play('user-join');
  }

  private onStateRemove(userId: string, channelId: string): void {
    const present = this.states.remove(userId, channelId);
    const me = this.deps.me()?.id;
    if (userId === me) this.diag('voice_state_remove_self', { channel_id: channelId });
    else if (present && channelId === this.currentChannelId) this.deps.sounds.play('user-leave');
  }

  private onStatesBulk(states: VoiceState[]): void {
    this.states.replaceAll(states);
    const me = this.deps.me()?.id;
    const mine = me !== undefined && states.some((state) => state.user_id === me);
    if (mine && !this.currentChannelId && !this.connectingChannelId && !this.targetChannelId && !this.deps.service.isRoomConnected()) {
      console.warn('[VOICE] clearing stale server voice state from previous session (boot ghost)');
      this.diag('stale_voice_state_cleared_on_boot', {});
      this.sendLeave('stale_state_on_boot');
    }
  }

  // --- Overlay (the voice overlay's own module) -----------------------------------------------------

  get overlayEnabled(): boolean {
    return this.overlay.overlayEnabled;
  }
  setOverlayEnabled(on: boolean): void {
    this.overlay.setOverlayEnabled(on);
  }
  overlayPayload(): OverlayPayload | null {
    return this.overlay.overlayPayload();
  }
  flashBadgeOnOverlay(emoji: string, title: string, blurb: string, color: string): boolean {
    return this.overlay.flashBadgeOnOverlay(emoji, title, blurb, color);
  }

  // --- Screen shares (the sharing side plugs in here) ----------------------------------------------

  /** Ends a running native share's session; set by the screen-share module. */
  endNativeShareSession: ((reason: string) => void) | null = null;
  /** Further reset of the sharing and watching state; set by the screen-share module. */
  onScreenShareReset: (() => void) | null = null;
  /** The room's share and camera events the screen-share module follows (after the store's own handling). */
  screenShareEvents: Partial<VoiceCallbacks> | null = null;

  resetScreenShareState(): void {
    this.screenSharers = [];
    this.cameraSharers = [];
    this.cursorStates = {};
    this.onScreenShareReset?.();
  }

  // --- Wiring --------------------------------------------------------------------------------------

  private registerServiceCallbacks(): void {
    this.deps.service.setCallbacks({
      onSpeakersChanged: (ids) => (this.livekitSpeakers = ids),
      onQualityChanged: (userId, quality) => (this.connectionQualities = { ...this.connectionQualities, [userId]: quality }),
      onDisconnected: () => this.onRoomDisconnected(),
      onTrackSubscribed: (userId) => this.userAudio.applyTo(userId),
      onScreenSharePublished: (userId) => {
        if (!this.screenSharers.includes(userId)) {
          this.screenSharers = [...this.screenSharers, userId];
          if (userId !== this.deps.me()?.id) this.deps.sounds.play('stream-start');
        }
        this.screenShareEvents?.onScreenSharePublished?.(userId);
      },
      onScreenShareUnpublished: (userId) => {
        this.screenSharers = this.screenSharers.filter((id) => id !== userId);
        this.screenShareEvents?.onScreenShareUnpublished?.(userId);
      },
      onScreenShareTrack: (...args) => this.screenShareEvents?.onScreenShareTrack?.(...args),
      onScreenShareTrackUnsubscribed: (...args) => this.screenShareEvents?.onScreenShareTrackUnsubscribed?.(...args),
      onLocalShareStopped: () => this.screenShareEvents?.onLocalShareStopped?.(),
      onStreamPaused: (...args) => this.screenShareEvents?.onStreamPaused?.(...args),
      onCameraPublished: (userId) => {
        if (!this.cameraSharers.includes(userId)) this.cameraSharers = [...this.cameraSharers, userId];
        this.screenShareEvents?.onCameraPublished?.(userId);
      },
      onCameraUnpublished: (userId) => {
        this.cameraSharers = this.cameraSharers.filter((id) => id !== userId);
        this.screenShareEvents?.onCameraUnpublished?.(userId);
      },
      onCameraTrack: (...args) => this.screenShareEvents?.onCameraTrack?.(...args),
      onCameraTrackUnsubscribed: (...args) => this.screenShareEvents?.onCameraTrackUnsubscribed?.(...args),
      onMicWarning: (text) => (this.micWarning = text),
      onNetworkWarning: (text) => (this.networkWarning = text),
      onDevicesChanged: () => void this.devices.loadDevices().catch(() => {}),
      onCursorUpdate: (userId, cursor) => (this.cursorStates = { ...this.cursorStates, [userId]: cursor })
    });
  }

  private registerHandlers(): void {
    const ws = this.deps.ws;
    ws.on('voice_state_update', ({ data }) => this.onStateUpdate(data));
    ws.on('voice_state_remove', ({ data }) => this.onStateRemove(data.user_id, data.channel_id));
    ws.on('voice_states_bulk', ({ data }) => this.onStatesBulk(data));
    ws.on('user_profile_changed', ({ data }) => this.states.updateProfile(data.user_id, data.display_name, data.avatar));
    ws.on('voice_token', ({ data }) => void this.onVoiceToken(data));
    ws.on('error', ({ data }) => this.onGatewayError(data.message));
    ws.on('voice_force_move', ({ data }) => {
      this.diag('voice_force_move_received', { channel_id: data.channel_id });
      void this.joinChannel(data.channel_id, data.server_id);
    });
    ws.on('voice_force_disconnect', ({ data }) => {
      this.diag('voice_force_disconnect_received', { server_id: data.server_id });
      this.handleServerAccessRevoked(data.server_id);
    });
  }

  private diag(event: string, fields: Record<string, unknown>): void {
    console.debug('[VOICE-DIAG]', {
      ts: new Date(this.deps.now()).toISOString(),
      scope: 'voice_store',
      event,
      attempt_id: this.attemptId,
      current_channel_id: this.currentChannelId,
      connecting_channel_id: this.connectingChannelId,
      ...fields
    });
  }

  /** Sign-out: leave the channel, end a call, forget the user's states. */
  async leaveEverything(): Promise<void> {
    if (this.currentChannelId || this.connectingChannelId) await this.leaveChannel();
    if (this.calls.dmCall) await this.calls.endDmCall();
  }

  clear(): void {
    this.connectGeneration += 1;
    this.clearJoinTimer();
    this.calls.stopTimers();
    this.states.clear();
    this.clearChannelState();
    this.targetChannelId = this.targetServerId = this.attemptId = null;
    this.calls.forget();
    this.mute.pttEnabled = false;
  }
}

export const voiceStore = userScoped('voice', new VoiceStore());

export const micSettings = new MicSettings({
  storage,
  service: voiceService,
  live: () => voiceStore.isLiveConnected(),
  micMuted: () => voiceStore.getEffectiveMicMutedState(),
  inputVolume: () => voiceStore.devices.inputVolume,
  inputDevice: () => voiceStore.devices.audioInputDeviceId,
  onGate: (gateOpen) => voiceStore.updateSpeakingDetection(gateOpen),
  setError: (text) => (voiceStore.audioProcessingError = text)
});

/** Set once this installation has listed its audio devices, which asks for microphone access. */
export const AUDIO_PERMISSION_ASKED_KEY = 'tovik:audioPermissionAsked';

workspace.afterBoot = async () => {
  if (storage.get(AUDIO_PERMISSION_ASKED_KEY) === null) {
    storage.set(AUDIO_PERMISSION_ASKED_KEY, '1');
    await voiceStore.devices.loadDevices();
  }
  if (micSettings.processingEnabled) await micSettings.initAudioProcessing();
};

authStore.hooks.reconnected.push(() => voiceStore.rejoinAfterReconnect());
authStore.hooks.leaving.push(() => void voiceStore.leaveEverything());
authStore.hooks.serverAccessEnded.push((serverId) => voiceStore.handleServerAccessRevoked(serverId));
presenceStore.setAfkMoveCallback((idleSeconds) => voiceStore.onIdle(idleSeconds));
