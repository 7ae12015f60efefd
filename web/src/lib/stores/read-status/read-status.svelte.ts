// `readStatusStore`: per channel and direct conversation, the newest message sequence that exists and
// the newest the user has read; unread and mention counts; where the "NEW" divider stands.
//
// Read positions only move forward: every merge keeps the higher value, and so does the chat server.
// They are kept on the server (read markers, pushed 1.5 s after the last change, one PUT per channel
// with its highest value) and in local storage per user ("tovik_read_status:<user id>", JSON
// {lastRead, mentions}) so counts survive a restart before the server answers. A push the server
// refuses for good (a 4xx other than 429) is dropped; one that failed on 429, a 5xx or the network is
// kept and tried again after a growing pause.
//
// Usage:
//   readStatusStore.initForUser(user.id);          // at sign-in and restore
//   readStatusStore.initFromMessages(channelId, page);
//   readStatusStore.markAsRead(channelId);
//   readStatusStore.getUnreadCount(channelId), getMentionCount(channelId), getDividerSequence(channelId)

import { apiClient } from '$lib/api/client';
import { ApiError } from '$lib/api/fetch';
import { storage } from '$lib/storage';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { userScoped } from '$lib/stores/user-scope';
import { wsClient, type WsClient } from '$lib/ws/client';

export const READ_STATUS_KEY_PREFIX = 'tovik_read_status:';

export interface ReadStatusTimings {
  pushDelayMs: number;
  /** The longest pause between attempts while the server keeps failing. */
  maxRetryDelayMs: number;
}

export const DEFAULT_READ_STATUS_TIMINGS: ReadStatusTimings = { pushDelayMs: 1_500, maxRetryDelayMs: 60_000 };

export interface ReadStatusDeps {
  readMarkers: Pick<typeof apiClient.readMarkers, 'list' | 'set'>;
  ws: Pick<WsClient, 'on'>;
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  timings: ReadStatusTimings;
}

const defaultDeps = (): ReadStatusDeps => ({
  readMarkers: apiClient.readMarkers,
  ws: wsClient,
  storage,
  timings: DEFAULT_READ_STATUS_TIMINGS
});

type Counts = Record<string, number>;

/** The stored copy: {lastRead, mentions}, or the older form, the lastRead map alone. */
export function parseStoredReadStatus(raw: string | null): { lastRead: Counts; mentions: Counts } {
  if (raw === null) return { lastRead: {}, mentions: {} };
  try {
    const value = JSON.parse(raw) as unknown;
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return { lastRead: {}, mentions: {} };
    const record = value as Record<string, unknown>;
    if ('lastRead' in record) return { lastRead: numbers(record.lastRead), mentions: numbers(record.mentions) };
    return { lastRead: numbers(record), mentions: {} };
  } catch {
    return { lastRead: {}, mentions: {} };
  }
}

function numbers(value: unknown): Counts {
  const out: Counts = {};
  if (typeof value !== 'object' || value === null) return out;
  for (const [key, entry] of Object.entries(value)) {
    if (typeof entry === 'number' && Number.isFinite(entry)) out[key] = entry;
  }
  return out;
}

/** Whether a failed push is worth trying again: rate limits, server faults and network failures. */
function retryable(error: unknown): boolean {
  if (!(error instanceof ApiError)) return true;
  return error.status === 429 || error.status >= 500;
}

export class ReadStatusStore {
  userId = $state<string | null>(null);
  lastReadSequence = $state<Counts>({});
  latestSequence = $state<Counts>({});
  mentionCounts = $state<Counts>({});
  dividerSequences = $state<Record<string, number | null>>({});
  /** The channel or direct conversation on screen. */
  activeChannelId = $state<string | null>(null);

  private pendingPush = new Map<string, number>();
  private pushTimer: ReturnType<typeof setTimeout> | null = null;
  private retryDelayMs: number;
  private readonly deps: ReadStatusDeps;

  constructor(deps: ReadStatusDeps = defaultDeps()) {
    this.deps = deps;
    this.retryDelayMs = deps.timings.pushDelayMs;
    deps.ws.on('new_message', ({ data }) => {
      this.updateLatest(data.channel_id, data.sequence);
      // A message arriving in the open channel is seen as it comes, and the author has read his own
      // wherever he wrote it: neither is unread, and neither places the "NEW" divider, which marks
      // what was unread when the channel was opened.
      const own = data.author_id === this.userId;
      if (own || data.channel_id === this.activeChannelId) this.markAsRead(data.channel_id, { placeDivider: false });
    });
  }

  initForUser(userId: string): void {
    if (userId === this.userId) return;
    this.cancelPush();
    this.userId = userId;
    const stored = parseStoredReadStatus(this.deps.storage.get(READ_STATUS_KEY_PREFIX + userId));
    this.lastReadSequence = stored.lastRead;
    this.mentionCounts = stored.mentions;
    this.latestSequence = {};
    this.dividerSequences = {};
    void this.hydrate(userId);
  }

  private async hydrate(userId: string): Promise<void> {
    let markers: Record<string, number>;
    try {
      markers = await this.deps.readMarkers.list();
    } catch {
      return;
    }
    if (this.userId !== userId) return;
    for (const [channelId, serverValue] of Object.entries(markers ?? {})) {
      if (typeof serverValue !== 'number') continue;
      const local = this.lastReadSequence[channelId];
      if (local !== undefined && local > serverValue) this.queuePush(channelId, local);
      else this.lastReadSequence[channelId] = serverValue;
    }
    this.save();
  }

  clear(): void {
    this.userId = null;
    this.lastReadSequence = {};
    this.latestSequence = {};
    this.mentionCounts = {};
    this.dividerSequences = {};
    this.activeChannelId = null;
    this.cancelPush();
  }

  setActive(channelId: string | null): void {
    this.activeChannelId = channelId;
  }

  updateLatest(channelId: string, sequence: number): void {
    if (sequence > (this.latestSequence[channelId] ?? 0)) this.latestSequence[channelId] = sequence;
  }

  /** Seeds from a channel's or conversation's last_sequence. */
  seedLatest(channelId: string, sequence: number): void {
    this.updateLatest(channelId, sequence);
  }

  initFromMessages(channelId: string, messages: readonly { sequence: number }[]): void {
    if (messages.length === 0) return;
    const highest = Math.max(...messages.map((message) => message.sequence));
    this.updateLatest(channelId, highest);
    if (this.lastReadSequence[channelId] === undefined) {
      // A channel seen for the first time counts as read.
      this.lastReadSequence[channelId] = highest;
      this.save();
      this.queuePush(channelId, highest);
    }
    if (channelId === this.activeChannelId) this.markAsRead(channelId);
  }

  markAsRead(channelId: string, { placeDivider = true } = {}): void {
    const latest = this.latestSequence[channelId] ?? 0;
    const read = this.lastReadSequence[channelId] ?? 0;
    let changed = false;
    if (latest > read) {
      if (placeDivider && !(channelId in this.dividerSequences)) this.dividerSequences[channelId] = read === 0 ? null : read;
      this.lastReadSequence[channelId] = latest;
      this.queuePush(channelId, latest);
      changed = true;
    }
    if ((this.mentionCounts[channelId] ?? 0) > 0) {
      delete this.mentionCounts[channelId];
      changed = true;
    }
    if (changed) this.save();
  }

  addMention(channelId: string): void {
    this.mentionCounts[channelId] = (this.mentionCounts[channelId] ?? 0) + 1;
    this.save();
  }

  getMentionCount(channelId: string): number {
    return this.mentionCounts[channelId] ?? 0;
  }

  getDividerSequence(channelId: string): number | null {
    return this.dividerSequences[channelId] ?? null;
  }

  clearDivider(channelId: string): void {
    delete this.dividerSequences[channelId];
  }

  /** Unread messages of a channel; one without a read position counts as read. */
  getUnreadCount(channelId: string): number {
    const latest = this.latestSequence[channelId] ?? 0;
    const read = this.lastReadSequence[channelId] ?? latest;
    return Math.max(0, latest - read);
  }

  hasUnread(channelId: string): boolean {
    return this.getUnreadCount(channelId) > 0;
  }

  /** Unread messages of a direct conversation; one never opened counts all of its messages. */
  getDmUnreadCount(channelId: string): number {
    return Math.max(0, (this.latestSequence[channelId] ?? 0) - (this.lastReadSequence[channelId] ?? 0));
  }

  // --- Persistence -----------------------------------------------------------------------------------

  private save(): void {
    if (!this.userId) return;
    this.deps.storage.set(
      READ_STATUS_KEY_PREFIX + this.userId,
      JSON.stringify({ lastRead: this.lastReadSequence, mentions: this.mentionCounts })
    );
  }

  private queuePush(channelId: string, sequence: number): void {
    if (!this.userId) return;
    if (sequence > (this.pendingPush.get(channelId) ?? 0)) this.pendingPush.set(channelId, sequence);
    this.schedulePush(this.deps.timings.pushDelayMs);
  }

  private schedulePush(delayMs: number): void {
    if (this.pushTimer !== null) return;
    this.pushTimer = setTimeout(() => {
      this.pushTimer = null;
      void this.flush();
    }, delayMs);
  }

  private async flush(): Promise<void> {
    const userId = this.userId;
    const entries = [...this.pendingPush];
    this.pendingPush.clear();
    let retry = false;
    await Promise.all(
      entries.map(async ([channelId, sequence]) => {
        try {
          await this.deps.readMarkers.set(channelId, sequence);
        } catch (error) {
          if (this.userId !== userId || !retryable(error)) return;
          retry = true;
          if (sequence > (this.pendingPush.get(channelId) ?? 0)) this.pendingPush.set(channelId, sequence);
        }
      })
    );
    if (this.userId !== userId) return;
    if (retry) {
      this.retryDelayMs = Math.min(this.retryDelayMs * 2, this.deps.timings.maxRetryDelayMs);
      this.schedulePush(this.retryDelayMs);
    } else {
      this.retryDelayMs = this.deps.timings.pushDelayMs;
      if (this.pendingPush.size > 0) this.schedulePush(this.deps.timings.pushDelayMs);
    }
  }

  private cancelPush(): void {
    if (this.pushTimer !== null) clearTimeout(this.pushTimer);
    this.pushTimer = null;
    this.pendingPush.clear();
    this.retryDelayMs = this.deps.timings.pushDelayMs;
  }
}

export const readStatusStore = userScoped('read status', new ReadStatusStore());
authStore.hooks.signedIn.push((user) => readStatusStore.initForUser(user.id));
