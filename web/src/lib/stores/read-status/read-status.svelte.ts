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
// A server channel without a read position counts as read up to the member's join: what was posted
// before he joined is not news to him, what came after is unread. `placeAtJoin` fixes that position
// (kept locally, not pushed) from the member's `joined_at` and the channel's newest page of history,
// once per channel: a channel made after the join starts at 0, one whose newest messages are older
// than the join starts at its latest. Until it is placed, such a channel shows nothing unread.
//
// Usage:
//   readStatusStore.initForUser(user.id);          // at sign-in and restore
//   readStatusStore.initFromMessages(channelId, page);
//   readStatusStore.markAsRead(channelId);
//   readStatusStore.getUnreadCount(channelId), getMentionCount(channelId), getDividerSequence(channelId)
//   await readStatusStore.placeAtJoin(member.joined_at, channelStore.channels[serverId]);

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

/** A page of history read to place a channel at the join, and the most pages read: past them the
 * channel holds at least 100 unread messages, which the sidebar shows as "99+" either way. */
export const JOIN_PAGE = 50;
export const JOIN_PAGES = 2;

type Stamped = { sequence: number; created_at?: string };

/**
 * The read position of a channel at the member's join, from a page of its messages (oldest first):
 * the newest one posted by then; when all of them came later, the one before the oldest (0 when the
 * page reaches the channel's start, `complete`).
 */
export function positionAtJoin(page: readonly Stamped[], joinedAt: string, complete: boolean): number {
  const joined = Date.parse(joinedAt);
  let before = -1;
  let oldest = Infinity;
  for (const message of page) {
    oldest = Math.min(oldest, message.sequence);
    if (Date.parse(message.created_at ?? '') <= joined) before = Math.max(before, message.sequence);
  }
  if (before >= 0) return before;
  return complete || oldest === Infinity ? 0 : Math.max(0, oldest - 1);
}

export interface ReadStatusDeps {
  readMarkers: Pick<typeof apiClient.readMarkers, 'list' | 'set'>;
  /** A channel's newest messages before the sequence (or its newest), oldest first. */
  history: (channelId: string, before: number | undefined, limit: number) => Promise<Stamped[]>;
  ws: Pick<WsClient, 'on'>;
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  timings: ReadStatusTimings;
}

const defaultDeps = (): ReadStatusDeps => ({
  readMarkers: apiClient.readMarkers,
  history: (channelId, before, limit) => apiClient.messages.list(channelId, before, limit),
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

  /** The member's join time for each server channel placed or being placed at it. */
  private joinedAt = new Map<string, string>();
  /** Settles when the server's read markers were taken (or could not be read). */
  private hydrated: Promise<void> = Promise.resolve();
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
    this.joinedAt.clear();
    this.hydrated = this.hydrate(userId);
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
    this.joinedAt.clear();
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

  initFromMessages(channelId: string, messages: readonly Stamped[]): void {
    if (messages.length === 0) return;
    const highest = Math.max(...messages.map((message) => message.sequence));
    this.updateLatest(channelId, highest);
    if (this.lastReadSequence[channelId] === undefined) {
      // A channel seen for the first time counts as read: up to the member's join where it is known,
      // else up to what it holds.
      const joined = this.joinedAt.get(channelId);
      const position = joined === undefined ? highest : positionAtJoin(messages, joined, messages.length < JOIN_PAGE);
      this.lastReadSequence[channelId] = position;
      this.save();
      this.queuePush(channelId, position);
    }
    if (channelId === this.activeChannelId) this.markAsRead(channelId);
  }

  /**
   * Places the server channels without a read position at the member's join (see the top). One
   * channel at a time, each once; a position that appears meanwhile (a read, the server's marker)
   * is kept.
   */
  async placeAtJoin(joinedAt: string, channels: readonly { id: string; created_at: string }[]): Promise<void> {
    const userId = this.userId;
    if (!userId || !Number.isFinite(Date.parse(joinedAt))) return;
    await this.hydrated;
    for (const channel of channels) {
      if (this.userId !== userId) return;
      if (this.lastReadSequence[channel.id] !== undefined || this.joinedAt.has(channel.id)) continue;
      this.joinedAt.set(channel.id, joinedAt);
      let position = 0;
      if ((this.latestSequence[channel.id] ?? 0) > 0 && Date.parse(channel.created_at) <= Date.parse(joinedAt)) {
        try {
          position = await this.lookUpJoinPosition(channel.id, joinedAt);
        } catch {
          this.joinedAt.delete(channel.id); // tried again with the next listing
          continue;
        }
      }
      if (this.userId !== userId || this.lastReadSequence[channel.id] !== undefined) continue;
      this.lastReadSequence[channel.id] = position;
      this.save();
      if (channel.id === this.activeChannelId) this.markAsRead(channel.id);
    }
  }

  /** Pages back from the newest message until one posted by the join shows, at most JOIN_PAGES. */
  private async lookUpJoinPosition(channelId: string, joinedAt: string): Promise<number> {
    let before: number | undefined;
    let position = 0;
    for (let pages = 0; pages < JOIN_PAGES; pages++) {
      const page = await this.deps.history(channelId, before, JOIN_PAGE);
      const complete = page.length < JOIN_PAGE;
      position = positionAtJoin(page, joinedAt, complete);
      const oldest = page[0]?.sequence;
      // Found, or the start reached: the position is exact.
      if (complete || oldest === undefined || position !== oldest - 1) return position;
      before = oldest;
    }
    return position;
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

  /** Unread messages of a channel; one without a read position (not yet placed at the join) counts as read. */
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
