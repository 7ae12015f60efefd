// Direct calls in a conversation, as the chat server signals them: `startDmCall` asks it to ring the
// callee (`dm_call_started` acknowledges within 40 s, or the request times out), the callee hears a
// ring for 60 s at most and accepts or rejects, and `dm_call_accepted` hands both sides the room's
// token. Connecting to that room is the voice store's (a call and a voice channel share the media
// service and exclude each other); this module keeps the call itself: the outgoing or live call, the
// incoming one, the markers of what this session asked for, the timers and the failure text shown
// for 5 s. The voice store owns one.
//
// Usage:
//   const calls = new DirectCalls({ ws, sounds, notify, timings, room });
//   calls.startDmCall(conversationId);  calls.acceptDmCall();  calls.rejectDmCall();  await calls.endDmCall();

import type { SoundName } from '$lib/sounds/sounds';
import type { NotificationKind } from '$lib/sounds/notifications.svelte';
import type { UserSummary } from '$lib/wire/generated';
import type { WsClient } from '$lib/ws/client';

export const CALL_ERROR_TEXT: Record<string, string> = {
  callee_offline: 'User is offline',
  callee_busy: 'User is already in another call',
  caller_busy: 'You are already in another call',
  call_already_in_progress: 'Call already in progress',
  voice_not_configured: 'Voice service unavailable',
  token_generation_failed: 'Failed to initialize voice call',
  peer_connect_failed: 'Call failed to connect'
};

/** The text shown for a failed call. */
export function callFailureText(code: string, message: string): string {
  return CALL_ERROR_TEXT[code] ?? (message || 'Call failed');
}

export type DmCall = { dm_channel_id: string; startedAt?: number };
export type IncomingCall = { dm_channel_id: string; caller: UserSummary };
export type CallAccepted = { dm_channel_id: string; token: string; url: string; e2ee_key?: string; ice_servers?: unknown };

/** What a call needs of the voice room. */
export interface CallRoom {
  /** A call was asked for: the room stops heading for a voice channel. */
  forgetChannel(): void;
  /** Connects the accepted call's room (leaving a voice channel first) and marks the call started. */
  connect(data: CallAccepted): Promise<void>;
  /** Disconnects the room of a call that had started. */
  teardown(): Promise<void>;
}

export interface DirectCallsDeps {
  ws: Pick<WsClient, 'on' | 'dmCallStart' | 'dmCallAccept' | 'dmCallReject' | 'dmCallEnd'>;
  sounds: { play(name: SoundName): void; startRing(): void; stopRing(): void };
  notify: (kind: NotificationKind, title: string, body: string) => void;
  timings: { ringTimeoutMs: number; startAckTimeoutMs: number; callErrorMs: number };
  room: CallRoom;
}

export class DirectCalls {
  dmCall = $state<DmCall | null>(null);
  incomingCall = $state<IncomingCall | null>(null);
  dmCallError = $state<string | null>(null);

  pendingDmCallStartId: string | null = null;
  pendingDmCallAcceptId: string | null = null;

  private startAckTimer: ReturnType<typeof setTimeout> | null = null;
  private ringTimer: ReturnType<typeof setTimeout> | null = null;
  private callErrorTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly deps: DirectCallsDeps;

  constructor(deps: DirectCallsDeps) {
    this.deps = deps;
    const ws = deps.ws;
    ws.on('dm_call_incoming', ({ data }) => this.onCallIncoming(data));
    ws.on('dm_call_started', ({ data }) => this.onCallStarted(data.dm_channel_id));
    ws.on('dm_call_accepted', ({ data }) => void this.onCallAccepted(data));
    ws.on('dm_call_rejected', ({ data }) => void this.onCallRejected(data.dm_channel_id));
    ws.on('dm_call_failed', ({ data }) => void this.onCallFailed(data));
    ws.on('dm_call_ended', ({ data }) => void this.onCallEnded(data.dm_channel_id));
  }

  private showCallError(text: string): void {
    this.dmCallError = text;
    if (this.callErrorTimer) clearTimeout(this.callErrorTimer);
    this.callErrorTimer = setTimeout(() => {
      this.callErrorTimer = null;
      this.dmCallError = null;
    }, this.deps.timings.callErrorMs);
  }

  clearDmCallError(): void {
    if (this.callErrorTimer) clearTimeout(this.callErrorTimer);
    this.callErrorTimer = null;
    this.dmCallError = null;
  }

  private clearStartAck(): void {
    if (this.startAckTimer) clearTimeout(this.startAckTimer);
    this.startAckTimer = null;
  }

  private clearRingTimer(): void {
    if (this.ringTimer) clearTimeout(this.ringTimer);
    this.ringTimer = null;
  }

  private forgetMarkers(id: string): void {
    if (this.pendingDmCallStartId === id) {
      this.pendingDmCallStartId = null;
      this.clearStartAck();
    }
    if (this.pendingDmCallAcceptId === id) this.pendingDmCallAcceptId = null;
  }

  /** The incoming call is over here: no ring, no timer. */
  dropIncoming(): void {
    this.incomingCall = null;
    this.deps.sounds.stopRing();
    this.clearRingTimer();
  }

  startDmCall(conversationId: string): void {
    this.deps.room.forgetChannel();
    if (this.dmCall?.dm_channel_id === conversationId) return;
    this.deps.ws.dmCallStart(conversationId);
    this.clearDmCallError();
    this.clearStartAck();
    this.pendingDmCallStartId = conversationId;
    this.startAckTimer = setTimeout(() => {
      this.startAckTimer = null;
      if (this.pendingDmCallStartId !== conversationId) return;
      this.pendingDmCallStartId = null;
      if (this.dmCall?.dm_channel_id === conversationId && this.dmCall.startedAt === undefined) this.dmCall = null;
      this.showCallError('Call request timed out');
    }, this.deps.timings.startAckTimeoutMs);
    this.dmCall = { dm_channel_id: conversationId };
  }

  acceptDmCall(): void {
    const call = this.incomingCall;
    if (!call) return;
    this.deps.ws.dmCallAccept(call.dm_channel_id);
    this.pendingDmCallAcceptId = call.dm_channel_id;
    this.clearRingTimer();
  }

  rejectDmCall(): void {
    const call = this.incomingCall;
    if (!call) return;
    this.deps.ws.dmCallReject(call.dm_channel_id);
    if (this.pendingDmCallAcceptId === call.dm_channel_id) this.pendingDmCallAcceptId = null;
    this.dropIncoming();
  }

  async endDmCall(): Promise<void> {
    const call = this.dmCall;
    if (!call) return;
    this.deps.ws.dmCallEnd(call.dm_channel_id);
    this.pendingDmCallStartId = null;
    this.clearStartAck();
    this.pendingDmCallAcceptId = null;
    this.dmCall = null;
    if (call.startedAt !== undefined) await this.deps.room.teardown();
  }

  private onCallIncoming(call: IncomingCall): void {
    this.incomingCall = call;
    this.deps.sounds.startRing();
    this.deps.notify('calls', call.caller.display_name || call.caller.username, 'Incoming call');
    this.clearRingTimer();
    this.ringTimer = setTimeout(() => {
      this.ringTimer = null;
      if (this.incomingCall?.dm_channel_id !== call.dm_channel_id) return;
      this.deps.ws.dmCallReject(call.dm_channel_id);
      this.incomingCall = null;
      this.deps.sounds.stopRing();
    }, this.deps.timings.ringTimeoutMs);
  }

  private onCallStarted(id: string): void {
    if (this.pendingDmCallStartId !== id) return;
    this.clearStartAck();
    if (this.dmCall?.dm_channel_id !== id) this.dmCall = { dm_channel_id: id };
  }

  private async onCallAccepted(data: CallAccepted): Promise<void> {
    const id = data.dm_channel_id;
    const concerns = this.pendingDmCallStartId === id || this.pendingDmCallAcceptId === id;
    this.forgetMarkers(id);
    if (!concerns) {
      if (this.incomingCall?.dm_channel_id === id) {
        this.incomingCall = null;
        this.deps.sounds.stopRing();
      }
      if (this.dmCall?.dm_channel_id === id && this.dmCall.startedAt === undefined) this.dmCall = null;
      this.clearRingTimer();
      return;
    }
    this.clearDmCallError();
    await this.deps.room.connect(data);
  }

  private async onCallRejected(id: string): Promise<void> {
    this.forgetMarkers(id);
    if (this.dmCall?.dm_channel_id !== id) return;
    const started = this.dmCall.startedAt !== undefined;
    this.showCallError('Call declined');
    this.dmCall = null;
    if (started) await this.deps.room.teardown();
  }

  private async onCallFailed(data: { dm_channel_id: string; code: string; message: string }): Promise<void> {
    const id = data.dm_channel_id;
    this.forgetMarkers(id);
    const call = this.dmCall;
    if (call?.dm_channel_id === id) this.dmCall = null;
    if (this.incomingCall?.dm_channel_id === id) {
      this.incomingCall = null;
      this.deps.sounds.stopRing();
    }
    this.clearRingTimer();
    this.showCallError(callFailureText(data.code, data.message));
    console.warn('[VOICE] DM call failed:', data.code);
    if (call?.dm_channel_id === id && call.startedAt !== undefined) await this.deps.room.teardown();
  }

  private async onCallEnded(id: string): Promise<void> {
    this.forgetMarkers(id);
    this.clearDmCallError();
    if (this.incomingCall?.dm_channel_id === id) this.dropIncoming();
    const call = this.dmCall;
    if (call?.dm_channel_id !== id) return;
    const started = call.startedAt !== undefined;
    if (started) this.deps.sounds.play('self-leave');
    this.dmCall = null;
    if (started) await this.deps.room.teardown();
  }

  /** Sign-out: the timers, the ring and the failure text stop. */
  stopTimers(): void {
    this.clearStartAck();
    this.clearRingTimer();
    this.clearDmCallError();
    this.deps.sounds.stopRing();
  }

  /** Sign-out: no call, no incoming call, nothing asked for. */
  forget(): void {
    this.dmCall = null;
    this.incomingCall = null;
    this.pendingDmCallAcceptId = this.pendingDmCallStartId = null;
  }
}
