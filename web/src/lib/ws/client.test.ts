import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backoffDelay, WsClient, type SocketLike } from './client';

/** A socket the test scripts: it opens, delivers frames and closes when told. */
class ScriptedSocket implements SocketLike {
  readyState = 0;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  readonly sent: { type: string; data: unknown }[] = [];
  failSends = false;

  send(text: string): void {
    if (this.failSends) throw new Error('send failed');
    this.sent.push(JSON.parse(text));
  }
  close(): void {
    this.readyState = 3;
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
  drop(event: { code?: number; reason?: string } = {}): void {
    this.readyState = 3;
    this.onclose?.(event);
  }
  types(): string[] {
    return this.sent.map((f) => f.type);
  }
}

const PRESENCE = { type: 'presence_bulk', data: [] };

let sockets: ScriptedSocket[];
let logs: string[];
let client: WsClient;
const latest = () => sockets[sockets.length - 1]!;

beforeEach(() => {
  vi.useFakeTimers();
  sockets = [];
  logs = [];
  const log = (...args: unknown[]) => void logs.push(args.map(String).join(' '));
  client = new WsClient({
    url: 'ws://test/api/v1/ws',
    createSocket: () => {
      const socket = new ScriptedSocket();
      sockets.push(socket);
      return socket;
    },
    logger: { info: log, warn: log, error: log }
  });
});
afterEach(() => vi.useRealTimers());

describe('backoff', () => {
  it('doubles from one second up to a 30 s cap', () => {
    expect([1, 2, 3, 4, 5, 6, 7, 12].map((n) => backoffDelay(n))).toEqual([
      1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000
    ]);
  });

  it('reconnects after each failed connection on that series and never gives up while unreachable', () => {
    client.connect('tok');
    const authErrors = vi.fn();
    client.onAuthError(authErrors);
    const waits: number[] = [];
    for (let i = 0; i < 9; i++) {
      const count = sockets.length;
      latest().drop(); // never opened: the server is down
      let waited = 0;
      while (sockets.length === count) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000]);
    expect(authErrors).not.toHaveBeenCalled();
  });

  /** Waits until the client opens its next socket; how long that took. */
  const nextAttempt = () => {
    const count = sockets.length;
    let waited = 0;
    while (sockets.length === count) {
      vi.advanceTimersByTime(500);
      waited += 500;
    }
    return waited;
  };

  it('keeps backing off while each connection is closed soon after it starts', () => {
    client.connect('tok');
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      latest().open();
      latest().deliver(PRESENCE);
      vi.advanceTimersByTime(2_000);
      latest().drop({ code: 1013, reason: 'Send queue full' });
      waits.push(nextAttempt());
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000]);
    expect(logs).toContain('[WS] Disconnected: 1013 Send queue full');
  });

  it('starts the series again after a connection that stayed open', () => {
    client.connect('tok');
    latest().drop();
    nextAttempt();
    latest().drop();
    expect(nextAttempt()).toBe(2000);
    latest().open();
    latest().deliver(PRESENCE);
    vi.advanceTimersByTime(30_000);
    latest().drop({ code: 1013, reason: 'Send queue full' });
    expect(nextAttempt()).toBe(1000);
  });
});

describe('authentication and the give-up', () => {
  it('sends auth first on every open', () => {
    client.connect('tok');
    latest().open();
    expect(latest().sent[0]).toEqual({ type: 'auth', data: { token: 'tok' } });
  });

  it('five opens refused without a valid frame sign out; a valid frame resets the count', () => {
    const authErrors = vi.fn();
    client.onAuthError(authErrors);
    client.connect('tok');
    const refuse = () => {
      latest().open();
      latest().drop();
      vi.runOnlyPendingTimers();
    };
    for (let i = 0; i < 4; i++) refuse();
    latest().open();
    latest().deliver(PRESENCE);
    latest().drop();
    vi.runOnlyPendingTimers();
    for (let i = 0; i < 4; i++) refuse();
    expect(authErrors).not.toHaveBeenCalled();
    const count = sockets.length;
    refuse();
    expect(authErrors).toHaveBeenCalledTimes(1);
    expect(logs).toContain('[WS] Token repeatedly rejected — clearing session');
    vi.advanceTimersByTime(60_000);
    expect(sockets.length).toBe(count); // no further attempt
  });

  it('a failed connection between refusals neither counts nor resets', () => {
    const authErrors = vi.fn();
    client.onAuthError(authErrors);
    client.connect('tok');
    for (let i = 0; i < 4; i++) {
      latest().open();
      latest().drop();
      vi.runOnlyPendingTimers();
    }
    latest().drop(); // the server is unreachable for a moment
    vi.runOnlyPendingTimers();
    expect(authErrors).not.toHaveBeenCalled();
    latest().open();
    latest().drop();
    expect(authErrors).toHaveBeenCalledTimes(1);
  });
});

describe('reconnect callback', () => {
  it('runs on every open after the first, and not on the first open after disconnect', () => {
    const reconnects = vi.fn();
    client.onReconnect(reconnects);
    client.connect('tok');
    latest().open();
    expect(reconnects).toHaveBeenCalledTimes(0);
    latest().drop();
    vi.runOnlyPendingTimers();
    latest().open();
    expect(reconnects).toHaveBeenCalledTimes(1);
    expect(logs).toContain('[WS] Connected (reconnect)');
    client.disconnect();
    client.connect('tok');
    latest().open();
    expect(reconnects).toHaveBeenCalledTimes(1);
  });

  it('a close the client starts itself schedules nothing', () => {
    client.connect('tok');
    latest().open();
    client.disconnect();
    vi.advanceTimersByTime(120_000);
    expect(sockets).toHaveLength(1);
  });
});

describe('heartbeat', () => {
  it('keeps three unanswered pings and forces a reconnect on the fourth', () => {
    client.connect('tok');
    const first = latest();
    first.open();
    vi.advanceTimersByTime(90_000);
    expect(first.types().filter((t) => t === 'ping')).toHaveLength(3);
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(30_000);
    expect(logs).toContain('[WS] Forcing reconnect: missed_pong_4');
    expect(sockets).toHaveLength(2);
  });

  it('a valid pong resets the count; a pong without ts does not', () => {
    client.connect('tok');
    latest().open();
    vi.advanceTimersByTime(90_000);
    latest().deliver({ type: 'pong', data: { ts: '2024-01-01T00:00:00Z' } });
    vi.advanceTimersByTime(90_000);
    expect(sockets).toHaveLength(1);
    latest().deliver({ type: 'pong', data: {} });
    vi.advanceTimersByTime(30_000);
    expect(sockets).toHaveLength(2);
  });
});

describe('incoming frames', () => {
  it.each([
    ['not JSON', '{oops', '[WS] Failed to parse message:'],
    ['an unknown type', { type: 'nope', data: {} }, '[WS-DEBUG] Invalid message dropped: nope'],
    ['data of the wrong shape', { type: 'message_deleted', data: { message_id: 1 } }, '[WS-DEBUG] Invalid message dropped: message_deleted'],
    ['a missing nullable key', { type: 'user_status_changed', data: { user_id: 'u' } }, '[WS-DEBUG] Invalid message dropped: user_status_changed']
  ])('drops %s and keeps the connection', (_name, frame, logged) => {
    const seen = vi.fn();
    client.on('message_deleted', seen);
    client.on('user_status_changed', seen);
    client.connect('tok');
    latest().open();
    latest().deliver(frame);
    expect(seen).not.toHaveBeenCalled();
    expect(logs.some((line) => line.startsWith(logged))).toBe(true);
    expect(latest().readyState).toBe(1);
  });

  it('fills the defaults and drops unlisted keys before handlers see the data', () => {
    const seen = vi.fn();
    client.on('activity_update', seen);
    client.connect('tok');
    latest().open();
    latest().deliver({ type: 'activity_update', data: { user_id: 'u', name: 'Chess', started_at: 't', extra: 1 } });
    expect(seen).toHaveBeenCalledWith({
      type: 'activity_update',
      data: { user_id: 'u', name: 'Chess', started_at: 't', steam_appid: null, icon: null, kind: 'game', artist: null }
    });
  });

  it('runs handlers in registration order; one that throws is logged and the rest still run', () => {
    const order: string[] = [];
    client.on('error', () => void order.push('first'));
    client.on('error', () => {
      throw new Error('boom');
    });
    client.on('error', () => void order.push('third'));
    const removed = () => void order.push('removed');
    client.on('error', removed);
    client.off('error', removed);
    client.connect('tok');
    latest().open();
    latest().deliver({ type: 'error', data: { message: 'Rate limited' } });
    expect(order).toEqual(['first', 'third']);
    expect(logs.some((line) => line.includes('boom'))).toBe(true);
  });
});

describe('durable outbox', () => {
  it('a leave replaces a queued join and drops a queued state update', () => {
    client.connect('tok');
    client.voiceJoin('v1');
    client.voiceStateUpdate(true, false);
    client.voiceLeave();
    expect(client.outbox).toEqual([{ type: 'voice_leave', data: null }]);
  });

  it('keeps only the newest message of a key, moved to the end, and flushes in queue order', () => {
    client.connect('tok');
    expect(client.voiceStateUpdate(true, false)).toBe(true);
    client.dmCallStart('d1');
    client.voiceStateUpdate(false, true);
    expect(client.subscribeChannel('c1')).toBe(false); // no key: dropped while disconnected
    latest().open();
    expect(latest().sent).toEqual([
      { type: 'auth', data: { token: 'tok' } },
      { type: 'dm_call_start', data: { dm_channel_id: 'd1' } },
      { type: 'voice_state_update', data: { self_mute: false, self_deaf: true } }
    ]);
    expect(client.outbox).toEqual([]);
  });

  it('a send that throws queues a durable message and reports a plain one as not sent', () => {
    client.connect('tok');
    latest().open();
    latest().failSends = true;
    expect(client.voiceJoin('v1', 'trace')).toBe(true);
    expect(client.typingStart('c1')).toBe(false);
    expect(client.outbox).toEqual([{ type: 'voice_join', data: { channel_id: 'v1', trace_id: 'trace' } }]);
  });

  it('sign-out drops the outbox', () => {
    client.connect('tok');
    client.voiceJoin('v1');
    client.disconnect();
    expect(client.outbox).toEqual([]);
  });
});
