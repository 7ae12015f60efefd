// `wsClient`: the page's one WebSocket to the chat server's gateway.
//
// It authenticates each connection with the session's token (the first frame), keeps it alive with
// its own ping every 30 s (four unanswered pings force a reconnect), reconnects with exponential
// backoff (1, 2, 4, 8, 16, then every 30 s; the series starts again only after a connection that
// delivered a valid frame stayed open for 30 s, so a server that closes each connection soon after
// it starts, as it does one that falls behind, is not called in a tight loop), validates every
// incoming frame against the frame schemas
// before any handler sees it, and dispatches valid frames to the handlers registered for their type,
// in registration order. A handler that throws is logged; the frame still reaches the handlers after
// it.
//
// Giving up: only a connection that opened, sent its auth and then closed without one valid frame
// counts as a refused token; five of those in a row forget the token and call the auth-error callback
// (the session signs out). A server that cannot be reached at all is retried forever and never ends
// the session.
//
// The durable outbox keeps, while disconnected, the last message of each key (voice session and
// state, direct-call actions) and sends them in order on the next open; other messages sent while
// disconnected are dropped and logged.
//
// Usage:
//   wsClient.on('new_message', (frame) => messages.add(frame.data));
//   wsClient.onReconnect(() => resubscribe());
//   wsClient.connect(token);
//   wsClient.voiceJoin(channelId);
//   wsClient.disconnect();   // sign-out

import { parseWithImages } from '$lib/api/image-addresses';
import { WS_URL } from '$lib/config';
import { validateServerFrame, type Frame, type FrameType } from '$lib/wire/frames';
import type { ClientFrame as AnyClientFrame, ClientFrameData } from '$lib/wire/generated';

/** The first frame of a connection, which only the connection itself sends. */
type AuthFrame = Extract<AnyClientFrame, { type: 'auth' }>;
/** Every frame after the first. */
type ClientFrame = Exclude<AnyClientFrame, AuthFrame>;

export interface SocketLike {
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(text: string): void;
  close(code?: number, reason?: string): void;
}

export interface Logger {
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export interface WsTimings {
  heartbeatIntervalMs: number;
  maxHeartbeatMisses: number;
  maxAuthRetries: number;
  backoffBaseMs: number;
  backoffCapMs: number;
  /** How long a connection that delivered a valid frame must stay open to start the backoff anew. */
  stableAfterMs: number;
}

export const DEFAULT_TIMINGS: WsTimings = {
  heartbeatIntervalMs: 30_000,
  maxHeartbeatMisses: 3,
  maxAuthRetries: 5,
  backoffBaseMs: 1_000,
  backoffCapMs: 30_000,
  stableAfterMs: 30_000
};

export interface WsClientOptions {
  url?: string;
  createSocket?: (url: string) => SocketLike;
  logger?: Logger;
  timings?: Partial<WsTimings>;
}

type Handler<K extends FrameType> = (frame: Extract<Frame, { type: K }>) => void;
type AnyHandler = (frame: Frame) => void;

const OPEN = 1;

/** The wait before reconnect attempt n (1-based). */
export function backoffDelay(attempt: number, timings: WsTimings = DEFAULT_TIMINGS): number {
  return Math.min(timings.backoffCapMs, timings.backoffBaseMs * 2 ** Math.min(attempt - 1, 5));
}

export class WsClient {
  private socket: SocketLike | null = null;
  private token: string | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private heartbeatMisses = 0;
  private reconnectAttempts = 0;
  private refusedConnections = 0;
  private opened = false;
  private connectionEstablished = false;
  private establishedAt = 0;
  private isReconnect = false;
  private readonly handlers = new Map<string, AnyHandler[]>();
  private readonly durableQueue = new Map<string, ClientFrame>();
  private reconnectCallback: () => void = () => {};
  private authErrorCallback: () => void = () => {};
  private readonly url: string;
  private readonly createSocket: (url: string) => SocketLike;
  private readonly log: Logger;
  private readonly timings: WsTimings;

  constructor(options: WsClientOptions = {}) {
    this.url = options.url ?? WS_URL;
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.log = options.logger ?? console;
    this.timings = { ...DEFAULT_TIMINGS, ...options.timings };
  }

  // --- Connection ----------------------------------------------------------------------------------

  connect(token: string): void {
    this.token = token;
    this.connectionEstablished = false;
    this.opened = false;
    this.cleanUp();
    const socket = this.createSocket(this.url);
    this.socket = socket;
    socket.onopen = () => this.handleOpen(socket);
    socket.onmessage = (event) => this.handleMessage(event.data);
    socket.onclose = (event) => this.handleClose(event);
    socket.onerror = () => this.log.warn('[WS] Error:', 'socket error');
  }

  /** Ends the connection for good: forgets the token, the outbox and the reconnect state. */
  disconnect(): void {
    this.token = null;
    this.durableQueue.clear();
    this.reconnectAttempts = 0;
    this.refusedConnections = 0;
    this.isReconnect = false;
    this.cleanUp();
  }

  /** Closes and reopens at once with the current token; not counted as an attempt. */
  forceReconnect(reason: string): void {
    if (!this.token) return;
    this.log.info('[WS] Forcing reconnect:', reason);
    this.connect(this.token);
  }

  /**
   * Uses a renewed token for later reconnections without dropping the open connection (an old token
   * would be refused once it expires). Does nothing while disconnected.
   */
  updateToken(token: string): void {
    if (this.token !== null) this.token = token;
  }

  onReconnect(callback: () => void): void {
    this.reconnectCallback = callback;
  }

  onAuthError(callback: () => void): void {
    this.authErrorCallback = callback;
  }

  get isOpen(): boolean {
    return this.socket?.readyState === OPEN;
  }

  private cleanUp(): void {
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.stopHeartbeat();
    const old = this.socket;
    this.socket = null;
    if (old) {
      // A close we start ourselves never schedules a reconnection.
      old.onopen = old.onmessage = old.onclose = old.onerror = null;
      try {
        old.close();
      } catch {
        // Already closed.
      }
    }
  }

  private handleOpen(socket: SocketLike): void {
    if (socket !== this.socket || !this.token) return;
    this.opened = true;
    const auth: AuthFrame = { type: 'auth', data: { token: this.token } };
    socket.send(JSON.stringify(auth));
    this.log.info(this.isReconnect ? '[WS] Connected (reconnect)' : '[WS] Connected');
    if (this.isReconnect) this.reconnectCallback();
    this.flush();
    this.isReconnect = true;
    this.heartbeatMisses = 0;
    this.startHeartbeat();
  }

  private handleMessage(raw: unknown): void {
    let parsed: unknown;
    try {
      parsed = parseWithImages(String(raw));
    } catch (error) {
      this.log.error('[WS] Failed to parse message:', error);
      return;
    }
    const result = validateServerFrame(parsed);
    if (!result.ok) {
      this.log.warn('[WS-DEBUG] Invalid message dropped:', result.type, result.error);
      return;
    }
    if (!this.connectionEstablished) {
      this.connectionEstablished = true;
      this.establishedAt = Date.now();
      this.refusedConnections = 0;
    }
    if (result.frame.type === 'pong') this.heartbeatMisses = 0;
    for (const handler of [...(this.handlers.get(result.frame.type) ?? [])]) {
      try {
        handler(result.frame);
      } catch (error) {
        this.log.error('[WS] Handler failed for', result.frame.type, error);
      }
    }
  }

  private handleClose(event: unknown): void {
    const { code, reason } = (event ?? {}) as { code?: number; reason?: string };
    if (code === undefined) this.log.info('[WS] Disconnected');
    else this.log.info('[WS] Disconnected:', code, reason ?? '');
    this.stopHeartbeat();
    this.socket = null;
    if (!this.token) return;
    if (this.connectionEstablished && Date.now() - this.establishedAt >= this.timings.stableAfterMs) {
      this.reconnectAttempts = 0;
    }
    this.reconnectAttempts += 1;
    if (this.opened && !this.connectionEstablished) {
      this.refusedConnections += 1;
      if (this.refusedConnections >= this.timings.maxAuthRetries) {
        this.log.warn('[WS] Token repeatedly rejected — clearing session');
        this.token = null;
        this.durableQueue.clear();
        this.refusedConnections = 0;
        this.reconnectAttempts = 0;
        this.authErrorCallback();
        return;
      }
    }
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (this.token) this.connect(this.token);
    }, backoffDelay(this.reconnectAttempts, this.timings));
  }

  // --- Heartbeat -----------------------------------------------------------------------------------

  private startHeartbeat(): void {
    this.stopHeartbeat();
    this.pingTimer = setInterval(() => {
      if (!this.isOpen) return;
      this.heartbeatMisses += 1;
      this.send({ type: 'ping', data: null });
      if (this.heartbeatMisses > this.timings.maxHeartbeatMisses) {
        this.forceReconnect(`missed_pong_${this.heartbeatMisses}`);
      }
    }, this.timings.heartbeatIntervalMs);
  }

  private stopHeartbeat(): void {
    if (this.pingTimer !== null) clearInterval(this.pingTimer);
    this.pingTimer = null;
    this.heartbeatMisses = 0;
  }

  // --- Handlers ------------------------------------------------------------------------------------

  on<K extends FrameType>(type: K, handler: Handler<K>): void {
    const list = this.handlers.get(type) ?? [];
    list.push(handler as AnyHandler);
    this.handlers.set(type, list);
  }

  off<K extends FrameType>(type: K, handler: Handler<K>): void {
    const list = this.handlers.get(type);
    if (!list) return;
    const at = list.indexOf(handler as AnyHandler);
    if (at >= 0) list.splice(at, 1);
  }

  // --- Sending -------------------------------------------------------------------------------------

  /** Sends now, or queues a durable message by its key; whether it was sent or queued. */
  send(message: ClientFrame, options: { durable?: boolean; key?: string } = {}): boolean {
    const durableKey = options.durable && options.key ? options.key : null;
    const socket = this.socket;
    if (socket && socket.readyState === OPEN) {
      if (options.key) this.durableQueue.delete(options.key);
      try {
        socket.send(JSON.stringify(message));
        return true;
      } catch {
        this.log.warn('[WS] Failed to send message:', message.type);
        if (durableKey) {
          this.queue(durableKey, message);
          return true;
        }
        return false;
      }
    }
    if (durableKey) {
      this.queue(durableKey, message);
      return true;
    }
    this.log.warn('[WS-DEBUG] Message DROPPED (ws not open)', message.type, socket?.readyState ?? 'none');
    return false;
  }

  /** The queued messages, in the order they will go out. */
  get outbox(): ClientFrame[] {
    return [...this.durableQueue.values()];
  }

  private queue(key: string, message: ClientFrame): void {
    this.durableQueue.delete(key);
    this.durableQueue.set(key, message);
    this.log.info('[WS-OUTBOX] Queued durable message', message.type, key);
  }

  private flush(): void {
    for (const [key, message] of [...this.durableQueue]) {
      const socket = this.socket;
      if (!socket || socket.readyState !== OPEN) return;
      try {
        socket.send(JSON.stringify(message));
      } catch {
        this.log.warn('[WS] Failed to send message:', message.type);
        return;
      }
      this.durableQueue.delete(key);
    }
  }

  // --- Operations ----------------------------------------------------------------------------------

  subscribeChannel(channelId: string) {
    return this.send({ type: 'subscribe_channel', data: { channel_id: channelId } });
  }
  unsubscribeChannel(channelId: string) {
    return this.send({ type: 'unsubscribe_channel', data: { channel_id: channelId } });
  }
  typingStart(channelId: string) {
    return this.send({ type: 'typing_start', data: { channel_id: channelId } });
  }
  presenceUpdate(status: ClientFrameData['presence_update']['status'], persist = true) {
    return this.send({ type: 'presence_update', data: { status, persist } });
  }
  activityUpdate(activity: ClientFrameData['activity_update']) {
    const { name, started_at, steam_appid, icon, kind, artist } = activity;
    return this.send({ type: 'activity_update', data: { name, started_at, steam_appid, icon, kind, artist } });
  }
  activityClear() {
    return this.send({ type: 'activity_clear', data: null });
  }
  soundboardPlay(soundId: string, channelId: string) {
    return this.send({ type: 'soundboard_play', data: { sound_id: soundId, channel_id: channelId } });
  }
  voiceJoin(channelId: string, traceId?: string) {
    const data = traceId === undefined ? { channel_id: channelId } : { channel_id: channelId, trace_id: traceId };
    return this.send({ type: 'voice_join', data }, { durable: true, key: 'voice:session' });
  }
  voiceLeave() {
    this.durableQueue.delete('voice:state');
    return this.send({ type: 'voice_leave', data: null }, { durable: true, key: 'voice:session' });
  }
  voiceStateUpdate(selfMute: boolean, selfDeaf: boolean) {
    return this.send(
      { type: 'voice_state_update', data: { self_mute: selfMute, self_deaf: selfDeaf } },
      { durable: true, key: 'voice:state' }
    );
  }
  /** A direct-call message, kept in the outbox under its conversation. */
  private dmCall(message: Extract<ClientFrame, { type: `dm_call_${string}` }>) {
    return this.send(message, { durable: true, key: `dm-call:${message.data.dm_channel_id}` });
  }
  dmCallStart(dmId: string) {
    return this.dmCall({ type: 'dm_call_start', data: { dm_channel_id: dmId } });
  }
  dmCallAccept(dmId: string) {
    return this.dmCall({ type: 'dm_call_accept', data: { dm_channel_id: dmId } });
  }
  dmCallReject(dmId: string) {
    return this.dmCall({ type: 'dm_call_reject', data: { dm_channel_id: dmId } });
  }
  dmCallEnd(dmId: string) {
    return this.dmCall({ type: 'dm_call_end', data: { dm_channel_id: dmId } });
  }
  dmCallConnectFailed(dmId: string, reason: string) {
    return this.dmCall({ type: 'dm_call_connect_failed', data: { dm_channel_id: dmId, reason } });
  }
  sendMessage(channelId: string, content: string, nonce: string, replyToId: string | null) {
    return this.send({ type: 'send_message', data: { channel_id: channelId, content, nonce, reply_to_id: replyToId } });
  }
  editMessage(messageId: string, content: string, nonce: string) {
    return this.send({ type: 'edit_message', data: { message_id: messageId, content, nonce } });
  }
  deleteMessage(messageId: string) {
    return this.send({ type: 'delete_message', data: { message_id: messageId } });
  }
  addReaction(messageId: string, emoji: string) {
    return this.send(
      { type: 'add_reaction', data: { message_id: messageId, emoji } },
      { durable: true, key: `add_reaction:${messageId}:${emoji}` }
    );
  }
  removeReaction(messageId: string, emoji: string) {
    return this.send(
      { type: 'remove_reaction', data: { message_id: messageId, emoji } },
      { durable: true, key: `remove_reaction:${messageId}:${emoji}` }
    );
  }
}

export const wsClient = new WsClient();
