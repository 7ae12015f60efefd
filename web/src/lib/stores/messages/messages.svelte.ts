// `messageStore`: the loaded messages of every channel and direct conversation (one store for both;
// a channel id is either), paged history, sending, editing, deleting, reactions, polls, uploads, pins,
// and the real-time message frames.
//
// Everything taken from the chat server is decoded first: its content becomes the text to show
// (decrypted where the conversation has a key), and so does a reply preview's. The user's own
// messages show the text that was typed. A message is added once: whichever of the send answer and
// the live echo comes first stays.
//
// A conversation's messages are held as plain objects in one list per conversation (`HeldMessages`):
// a change replaces the message and the list, never a field in place, so thousands of held messages
// cost no reactive state of their own.
//
// Usage:
//   await messageStore.loadForChannel(channelId);
//   const loaded = await messageStore.loadOlderForChannel(channelId);   // how many arrived
//   await messageStore.sendMessage(channelId, text);                    // false: see uploadError
//   messageStore.getMessagesForChannel(channelId), getHistoryState(channelId)

import { apiClient, type AttachmentMeta } from '$lib/api/client';
import { isNetworkFailure, type UploadOptions } from '$lib/api/fetch';
import {
  channelKeyFor,
  displayText,
  encodedContentBytes,
  encryptFile,
  prepareOutgoing,
  stripJpegMetadata,
  type WirePair
} from '$lib/crypto/encryption';
import { myRoleNames, senderMayMentionEveryone } from '$lib/stores/permissions/mine';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { channelStore } from '$lib/stores/channels/channels.svelte';
import { readStatusStore, type ReadStatusStore } from '$lib/stores/read-status/read-status.svelte';
import { workspace } from '$lib/stores/shell/workspace';
import { userScoped } from '$lib/stores/user-scope';
import type { Message, MessageReaction, PollData, ReplyPreview } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';
import { SvelteMap } from 'svelte/reactivity';
import { messageLabel } from './gif';
import { HeldMessages } from './held.svelte';
import { mentionsUser } from './mentions';

export type { Message } from '$lib/wire/generated';

export const PAGE_SIZE = 50;
/** The most pages a conversation reads back after a reconnection before it starts again at the newest. */
export const CATCH_UP_PAGES = 20;
export const MAX_TEXT_CHARACTERS = 8000;
/** The chat server refuses a content above this many bytes. */
export const MAX_CONTENT_BYTES = 12000;
export const TOO_LONG = 'Message too long (max 8000 characters)';
export const TOO_LONG_ENCODED = 'Message too long to send (over 12000 bytes once encoded)';
export const UNREACHABLE = 'Could not reach the server';

/** What failed, as the composer's error bar names it before the reason. */
export const FAILED = {
  send: 'Message not sent',
  upload: 'Upload failed',
  edit: 'Message not edited',
  poll: 'Poll not created'
} as const;

/** A failure the composer shows: what failed (none for a bare text) and why. */
export interface ComposerError {
  heading: string | null;
  text: string;
}

export interface HistoryState {
  hasOlder: boolean;
  loadingInitial: boolean;
  loadingOlder: boolean;
  loaded: boolean;
}

const EMPTY_HISTORY: HistoryState = { hasOlder: false, loadingInitial: false, loadingOlder: false, loaded: false };
const NO_MESSAGES: readonly Message[] = [];

export interface NewPoll {
  question: string;
  options: string[];
  allow_multiple: boolean;
  duration_secs: number | null;
}

/** What the store tells others about an incoming message from someone else. */
export interface Incoming {
  message: Message;
  /** The message's label for notifications: "GIF: title" or its text. */
  label: string;
  /** A server channel's message that mentions the user. */
  mentionsMe: boolean;
  /** The conversation is the one on screen. */
  onScreen: boolean;
}

export interface MessageDeps {
  api: {
    messages: Pick<typeof apiClient.messages, 'list' | 'send' | 'edit' | 'delete' | 'pin' | 'unpin' | 'listPinned'>;
    polls: Pick<typeof apiClient.polls, 'create' | 'vote' | 'close'>;
    reactions: Pick<typeof apiClient.reactions, 'toggle'>;
    attachments: { upload(channelId: string, file: Blob, meta: AttachmentMeta, options?: UploadOptions): Promise<Message> };
  };
  ws: Pick<WsClient, 'on'>;
  readStatus: Pick<ReadStatusStore, 'initFromMessages' | 'addMention'>;
  keyFor: (channelId: string) => Uint8Array | null;
  prepare: (channelId: string, text: string) => WirePair;
  /** The signed-in user. */
  me: () => { id: string; username: string } | null;
  /** The server of a server channel; null for a direct conversation. */
  serverOf: (channelId: string) => string | null;
  activeChannelId: () => string | null;
  myRoleNames: (serverId: string) => string[];
  senderMayMentionEveryone: (serverId: string, senderId: string) => boolean;
  files: {
    read(file: Blob): Promise<Uint8Array>;
    /** Width and height of an image, or null. */
    measure(file: Blob): Promise<{ width: number; height: number } | null>;
  };
  now: () => Date;
}

const browserFiles: MessageDeps['files'] = {
  read: async (file) => new Uint8Array(await file.arrayBuffer()),
  async measure(file) {
    try {
      const bitmap = await createImageBitmap(file);
      const size = { width: bitmap.width, height: bitmap.height };
      bitmap.close();
      return size;
    } catch {
      return null;
    }
  }
};

const defaultDeps = (): MessageDeps => ({
  api: { messages: apiClient.messages, polls: apiClient.polls, reactions: apiClient.reactions, attachments: apiClient.attachments },
  ws: wsClient,
  readStatus: readStatusStore,
  keyFor: channelKeyFor,
  prepare: prepareOutgoing,
  me: () => (authStore.user ? { id: authStore.user.id, username: authStore.user.username } : null),
  serverOf: (channelId) => channelStore.serverOf(channelId),
  activeChannelId: () => channelStore.activeChannelId,
  myRoleNames,
  senderMayMentionEveryone,
  files: browserFiles,
  now: () => new Date()
});

/** Why a request failed, in words for the person: a network failure says so plainly. */
function errorText(error: unknown, fallback: string): string {
  if (isNetworkFailure(error)) return UNREACHABLE;
  return error instanceof Error && error.message ? error.message : fallback;
}

const isCancelled = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

const characters = (text: string) => [...text].length;

/** A reaction list with the user added to (or removed from) an emoji's users. */
export function withReaction(reactions: readonly MessageReaction[], emoji: string, userId: string, add: boolean): MessageReaction[] {
  const at = reactions.findIndex((reaction) => reaction.emoji === emoji);
  if (add) {
    if (at < 0) return [...reactions, { emoji, count: 1, users: [userId] }];
    const reaction = reactions[at]!;
    if (reaction.users.includes(userId)) return [...reactions];
    const next = [...reactions];
    next[at] = { ...reaction, count: reaction.count + 1, users: [...reaction.users, userId] };
    return next;
  }
  if (at < 0) return [...reactions];
  const reaction = reactions[at]!;
  const users = reaction.users.filter((user) => user !== userId);
  const next = [...reactions];
  next[at] = { ...reaction, users, count: users.length };
  return next.filter((entry) => entry.count > 0);
}

export class MessageStore {
  /** channel id -> its held messages. */
  private readonly held = new SvelteMap<string, HeldMessages>();
  history = $state<Record<string, HistoryState>>({});
  pinnedMessages = $state<Record<string, Message[]>>({});
  editingMessage = $state<Message | null>(null);
  replyingTo = $state<Message | null>(null);
  /** The last failed send, edit, poll or upload, shown above the composer. */
  composerError = $state<ComposerError | null>(null);

  /** Told about every incoming message of someone else (sounds, notifications, conversations). */
  readonly hooks = { incoming: [] as ((incoming: Incoming) => void)[] };

  private readonly pendingLoads = new Map<string, Promise<boolean>>();
  private readonly deps: MessageDeps;

  constructor(deps: MessageDeps = defaultDeps()) {
    this.deps = deps;
    const { ws } = deps;
    ws.on('new_message', ({ data }) => this.receive(data as Message));
    ws.on('message_edited', ({ data }) =>
      this.update(data.channel_id, data.message_id, (message) => ({
        ...message,
        content: displayText(data.content, data.nonce, this.deps.keyFor(data.channel_id)),
        nonce: data.nonce,
        edited_at: data.edited_at
      }))
    );
    ws.on('message_deleted', ({ data }) => this.remove(data.channel_id, data.message_id));
    ws.on('user_profile_changed', ({ data }) => this.updateAuthorProfile(data.user_id, data.display_name, data.avatar));
    ws.on('reaction_added', ({ data }) => this.applyReaction(data.channel_id, data.message_id, data.emoji, data.user_id, true));
    ws.on('reaction_removed', ({ data }) => this.applyReaction(data.channel_id, data.message_id, data.emoji, data.user_id, false));
    ws.on('poll_vote_updated', ({ data }) =>
      this.update(data.channel_id, data.message_id, (message) => ({ ...message, poll: { ...data.poll, my_votes: message.poll?.my_votes ?? [] } }))
    );
    ws.on('message_pinned', ({ data }) => {
      this.update(data.channel_id, data.message_id, (message) => ({ ...message, pinned_at: this.deps.now().toISOString(), pinned_by: data.pinned_by }));
      if (this.pinnedMessages[data.channel_id]) void this.loadPinned(data.channel_id);
    });
    ws.on('message_unpinned', ({ data }) => {
      this.update(data.channel_id, data.message_id, (message) => ({ ...message, pinned_at: null, pinned_by: null }));
      const pins = this.pinnedMessages[data.channel_id];
      if (pins) this.pinnedMessages[data.channel_id] = pins.filter((pin) => pin.id !== data.message_id);
    });
  }

  // --- Reading ---------------------------------------------------------------------------------------

  getMessagesForChannel(channelId: string): readonly Message[] {
    return this.held.get(channelId)?.list ?? NO_MESSAGES;
  }

  getHistoryState(channelId: string): HistoryState {
    return this.history[channelId] ?? EMPTY_HISTORY;
  }

  getPinnedMessages(channelId: string): Message[] {
    return this.pinnedMessages[channelId] ?? [];
  }

  hasMessage(channelId: string, messageId: string): boolean {
    return this.find(channelId, messageId) !== null;
  }

  private find(channelId: string, messageId: string): Message | null {
    return this.held.get(channelId)?.get(messageId) ?? null;
  }

  /** The held messages of a conversation, made on first use. */
  private conversation(channelId: string): HeldMessages {
    let held = this.held.get(channelId);
    if (!held) {
      held = new HeldMessages();
      this.held.set(channelId, held);
    }
    return held;
  }

  /** Replaces a held message with what `change` makes of it; nothing when it is not held. */
  private update(channelId: string, messageId: string, change: (message: Message) => Message): void {
    this.held.get(channelId)?.update(messageId, change);
  }

  private setHistory(channelId: string, change: Partial<HistoryState>): void {
    this.history[channelId] = { ...this.getHistoryState(channelId), ...change };
  }

  /** The message as shown: its text (and its reply preview's) decoded with the conversation key. */
  decode(message: Message, key = this.deps.keyFor(message.channel_id)): Message {
    const preview = message.reply_preview
      ? { ...message.reply_preview, content: displayText(message.reply_preview.content, message.reply_preview.nonce, key) }
      : null;
    return { ...message, content: displayText(message.content, message.nonce, key, message.is_system), reply_preview: preview };
  }

  /** A page of messages as shown: the key of each conversation in it is looked up once. */
  private decodePage(page: readonly Message[]): Message[] {
    const keys = new Map<string, Uint8Array | null>();
    return page.map((message) => {
      let key = keys.get(message.channel_id);
      if (key === undefined) {
        key = this.deps.keyFor(message.channel_id);
        keys.set(message.channel_id, key);
      }
      return this.decode(message, key);
    });
  }

  /** Adds a message unless its conversation already holds it. */
  private add(message: Message): boolean {
    return this.conversation(message.channel_id).add(message);
  }

  private receive(raw: Message): void {
    const message = this.decode(raw);
    this.add(message);
    const me = this.deps.me();
    if (!me || message.author_id === me.id) return;
    const serverId = this.deps.serverOf(message.channel_id);
    const onScreen = this.deps.activeChannelId() === message.channel_id;
    const mentionsMe =
      serverId !== null &&
      mentionsUser(message.content, {
        username: me.username,
        roleNames: this.deps.myRoleNames(serverId),
        senderMayMentionEveryone: this.deps.senderMayMentionEveryone(serverId, message.author_id)
      });
    if (mentionsMe && !onScreen) this.deps.readStatus.addMention(message.channel_id);
    const incoming: Incoming = { message, label: messageLabel(message.content), mentionsMe, onScreen };
    for (const hook of this.hooks.incoming) {
      try {
        hook(incoming);
      } catch (error) {
        console.error('[MESSAGES] incoming-message hook failed:', error);
      }
    }
  }

  // --- History ---------------------------------------------------------------------------------------

  async loadForChannel(channelId: string): Promise<void> {
    if (this.getHistoryState(channelId).loadingInitial) return;
    this.setHistory(channelId, { loadingInitial: true });
    let page: Message[];
    try {
      page = this.decodePage(await this.deps.api.messages.list(channelId, undefined, PAGE_SIZE));
    } catch (error) {
      console.error('Failed to load messages:', error);
      this.setHistory(channelId, { loadingInitial: false });
      return;
    }
    const highest = page.reduce((max, message) => Math.max(max, message.sequence), -Infinity);
    const fetched = new Set(page.map((message) => message.id));
    const arrivedMeanwhile = this.getMessagesForChannel(channelId).filter(
      (message) => !fetched.has(message.id) && message.sequence > highest
    );
    const held = this.conversation(channelId);
    held.reset([...page, ...arrivedMeanwhile]);
    this.deps.readStatus.initFromMessages(channelId, held.list);
    this.setHistory(channelId, { hasOlder: page.length === PAGE_SIZE, loaded: true, loadingInitial: false, loadingOlder: false });
  }

  async loadOlderForChannel(channelId: string): Promise<number> {
    const state = this.getHistoryState(channelId);
    const held = this.getMessagesForChannel(channelId);
    if (state.loadingInitial || state.loadingOlder || !state.hasOlder || held.length === 0) return 0;
    this.setHistory(channelId, { loadingOlder: true });
    let page: Message[];
    try {
      page = this.decodePage(await this.deps.api.messages.list(channelId, held[0]!.sequence, PAGE_SIZE));
    } catch (error) {
      console.error('Failed to load older messages:', error);
      this.setHistory(channelId, { loadingOlder: false });
      return 0;
    }
    this.conversation(channelId).addOlder(page);
    this.deps.readStatus.initFromMessages(channelId, page);
    this.setHistory(channelId, { hasOlder: page.length === PAGE_SIZE, loadingOlder: false });
    return page.length;
  }

  /**
   * After a reconnection (the server closes a connection that fell behind, and any drop loses what
   * was sent meanwhile): every conversation whose history is loaded reads the history after the last
   * sequence it holds, page by page back from the newest, so nothing sent while it was away is
   * missing. When more than CATCH_UP_PAGES pages were missed it shows the newest pages instead, the
   * rest to be paged in as usual, rather than a gap.
   */
  async catchUpAfterReconnect(): Promise<void> {
    const shown = [...this.held.keys()].filter((channelId) => this.getHistoryState(channelId).loaded);
    await Promise.all(shown.map((channelId) => this.catchUp(channelId)));
  }

  // Called at the reconnection, before the new connection delivers anything: the last held message
  // is the last one the old connection gave.
  private async catchUp(channelId: string): Promise<void> {
    const last = this.getMessagesForChannel(channelId).at(-1)?.sequence ?? 0;
    const fetched: Message[] = [];
    let before: number | undefined;
    for (let pages = 0; pages < CATCH_UP_PAGES; pages++) {
      let page: Message[];
      try {
        page = this.decodePage(await this.deps.api.messages.list(channelId, before, PAGE_SIZE));
      } catch (error) {
        console.error('Failed to catch up on messages:', error);
        return;
      }
      fetched.push(...page);
      const oldest = page.reduce((min, message) => Math.min(min, message.sequence), Infinity);
      if (page.length < PAGE_SIZE || oldest <= last + 1) {
        const held = this.conversation(channelId);
        for (const message of fetched) if (message.sequence > last) held.add(message);
        return;
      }
      before = oldest;
    }
    this.conversation(channelId).reset(fetched);
    this.setHistory(channelId, { hasOlder: true });
  }

  /** Pages back until the message is held; whether it is. Calls for the same message share the search. */
  ensureMessageLoaded(channelId: string, messageId: string): Promise<boolean> {
    if (this.hasMessage(channelId, messageId)) return Promise.resolve(true);
    const key = `${channelId}:${messageId}`;
    const running = this.pendingLoads.get(key);
    if (running) return running;
    const search = (async () => {
      try {
        if (this.getMessagesForChannel(channelId).length === 0) await this.loadForChannel(channelId);
        while (!this.hasMessage(channelId, messageId) && this.getHistoryState(channelId).hasOlder) {
          if ((await this.loadOlderForChannel(channelId)) === 0) break;
        }
        return this.hasMessage(channelId, messageId);
      } finally {
        this.pendingLoads.delete(key);
      }
    })();
    this.pendingLoads.set(key, search);
    return search;
  }

  // --- Sending ---------------------------------------------------------------------------------------

  /** The text of the last failure; setting a text shows it without a heading. */
  get uploadError(): string | null {
    return this.composerError?.text ?? null;
  }

  set uploadError(text: string | null) {
    this.composerError = text === null ? null : { heading: null, text };
  }

  /** Shows a failure above the composer: what failed (or nothing) and why. */
  showError(heading: string | null, text: string): void {
    this.composerError = { heading, text };
  }

  private fail(heading: string, text: string): false {
    this.showError(heading, text);
    return false;
  }

  /** The wire pair of a text, or null (with the failure shown) when the text is too long to send. */
  private outgoing(channelId: string, text: string, heading: string): WirePair | null {
    if (characters(text) > MAX_TEXT_CHARACTERS) {
      this.fail(heading, TOO_LONG);
      return null;
    }
    const pair = this.deps.prepare(channelId, text);
    if (encodedContentBytes(text, pair.nonce !== '') > MAX_CONTENT_BYTES) {
      this.fail(heading, TOO_LONG_ENCODED);
      return null;
    }
    return pair;
  }

  /** Takes the reply target (clearing it) with the preview shown for it. */
  private takeReply(): { target: Message; preview: ReplyPreview } | null {
    const target = this.replyingTo;
    this.replyingTo = null;
    if (!target) return null;
    return {
      target,
      preview: { message_id: target.id, author_id: target.author_id, author_name: target.author_name, content: target.content, nonce: target.nonce }
    };
  }

  /** A failed send answers the reply it took, unless another one was chosen meanwhile. */
  private giveBackReply(reply: { target: Message } | null): void {
    if (reply && this.replyingTo === null && this.editingMessage === null) this.replyingTo = reply.target;
  }

  /** Sends a text; false when it was refused or did not arrive (the failure is shown, the reply kept). */
  async sendMessage(channelId: string, text: string): Promise<boolean> {
    const pair = this.outgoing(channelId, text, FAILED.send);
    if (!pair) return false;
    const reply = this.takeReply();
    try {
      const stored = await this.deps.api.messages.send(channelId, pair.content, pair.nonce, reply?.target.id ?? null);
      this.add({ ...stored, content: text, reply_preview: reply ? reply.preview : stored.reply_preview });
      if (this.composerError?.heading === FAILED.send) this.composerError = null;
      return true;
    } catch (error) {
      console.error('Failed to send message:', error);
      this.giveBackReply(reply);
      return this.fail(FAILED.send, errorText(error, 'Failed to send message'));
    }
  }

  /**
   * Uploads a file with its caption; false when it was refused, did not arrive or was cancelled
   * through `options.signal` (a cancellation shows no failure).
   */
  async sendMessageWithAttachment(channelId: string, file: File, text: string, options: UploadOptions = {}): Promise<boolean> {
    const caption = text.trim();
    const pair = this.outgoing(channelId, caption, FAILED.upload);
    if (!pair) return false;
    const reply = this.takeReply();
    this.composerError = null;
    try {
      let bytes = await this.deps.files.read(file);
      const type = file.type;
      if (type === 'image/jpeg' || type === 'image/jpg') bytes = stripJpegMetadata(bytes);
      const size = type.startsWith('image/') ? await this.deps.files.measure(new Blob([bytes as BlobPart], { type })) : null;
      const key = this.deps.keyFor(channelId);
      const body = key ? encryptFile(bytes, key) : bytes;
      const meta: AttachmentMeta = {
        content: pair.content,
        nonce: pair.nonce,
        replyToId: reply?.target.id ?? null,
        mimeType: type || 'application/octet-stream',
        width: size?.width ?? null,
        height: size?.height ?? null,
        encrypted: key !== null,
        filename: file.name
      };
      const blob = new Blob([body as BlobPart], { type: meta.mimeType });
      const stored = this.decode(await this.deps.api.attachments.upload(channelId, blob, meta, options));
      this.add(reply ? { ...stored, reply_preview: reply.preview } : stored);
      return true;
    } catch (error) {
      this.giveBackReply(reply);
      if (isCancelled(error)) return false;
      console.error('Failed to upload file:', error);
      return this.fail(FAILED.upload, errorText(error, 'Upload failed'));
    }
  }

  async createPoll(channelId: string, poll: NewPoll): Promise<boolean> {
    const text = `📊 ${poll.question}`;
    const pair = this.outgoing(channelId, text, FAILED.poll);
    if (!pair) return false;
    try {
      const stored = await this.deps.api.polls.create(channelId, { ...poll, content: pair.content, nonce: pair.nonce });
      this.add({ ...stored, content: text });
      return true;
    } catch (error) {
      console.error('Failed to create poll:', error);
      return this.fail(FAILED.poll, errorText(error, 'Failed to create poll'));
    }
  }

  async vote(channelId: string, messageId: string, optionIds: string[]): Promise<void> {
    try {
      this.setPoll(channelId, messageId, await this.deps.api.polls.vote(messageId, optionIds));
    } catch (error) {
      console.error('Failed to record vote:', error);
    }
  }

  async closePoll(channelId: string, messageId: string): Promise<void> {
    try {
      this.setPoll(channelId, messageId, await this.deps.api.polls.close(messageId));
    } catch (error) {
      console.error('Failed to end poll:', error);
    }
  }

  private setPoll(channelId: string, messageId: string, poll: PollData): void {
    this.update(channelId, messageId, (message) => ({ ...message, poll }));
  }

  // --- Changing --------------------------------------------------------------------------------------

  /** Saves an edit, shown at once; false when it was refused (the old text is shown again). */
  async editMessage(channelId: string, messageId: string, text: string): Promise<boolean> {
    const pair = this.outgoing(channelId, text, FAILED.edit);
    if (!pair) return false;
    const message = this.find(channelId, messageId);
    this.editingMessage = null;
    if (!message) return false;
    const before = { content: message.content, nonce: message.nonce, edited_at: message.edited_at };
    this.update(channelId, messageId, (shown) => ({ ...shown, content: text, nonce: pair.nonce, edited_at: this.deps.now().toISOString() }));
    try {
      await this.deps.api.messages.edit(channelId, messageId, pair.content, pair.nonce);
      return true;
    } catch (error) {
      console.error('Failed to edit message:', error);
      this.update(channelId, messageId, (shown) => ({ ...shown, ...before }));
      return this.fail(FAILED.edit, errorText(error, 'Failed to edit message'));
    }
  }

  async deleteMessage(channelId: string, messageId: string): Promise<void> {
    const removed = this.find(channelId, messageId);
    if (!removed) return;
    const index = this.remove(channelId, messageId);
    try {
      await this.deps.api.messages.delete(channelId, messageId);
    } catch (error) {
      console.error('Failed to delete message:', error);
      this.conversation(channelId).insertAt(index, removed);
    }
  }

  /** Removes a held message; where it was, or -1. */
  private remove(channelId: string, messageId: string): number {
    const index = this.held.get(channelId)?.remove(messageId) ?? -1;
    if (this.editingMessage?.id === messageId) this.editingMessage = null;
    if (this.replyingTo?.id === messageId) this.replyingTo = null;
    return index;
  }

  private applyReaction(channelId: string, messageId: string, emoji: string, userId: string, add: boolean): void {
    this.update(channelId, messageId, (message) => ({ ...message, reactions: withReaction(message.reactions, emoji, userId, add) }));
  }

  private setReactions(channelId: string, messageId: string, reactions: MessageReaction[]): void {
    this.update(channelId, messageId, (message) => ({ ...message, reactions }));
  }

  async toggleReaction(channelId: string, messageId: string, emoji: string, userId: string): Promise<void> {
    const message = this.find(channelId, messageId);
    if (!message) return;
    const before = message.reactions;
    const reacted = before.some((reaction) => reaction.emoji === emoji && reaction.users.includes(userId));
    this.setReactions(channelId, messageId, withReaction(before, emoji, userId, !reacted));
    try {
      this.setReactions(channelId, messageId, await this.deps.api.reactions.toggle(channelId, messageId, emoji));
    } catch (error) {
      console.error('Failed to toggle reaction:', error);
      this.setReactions(channelId, messageId, before);
    }
  }

  // --- Pins ------------------------------------------------------------------------------------------

  async loadPinned(channelId: string): Promise<void> {
    try {
      this.pinnedMessages[channelId] = this.decodePage(await this.deps.api.messages.listPinned(channelId));
    } catch (error) {
      console.error('Failed to load pinned messages:', error);
    }
  }

  async pinMessage(channelId: string, messageId: string): Promise<void> {
    try {
      await this.deps.api.messages.pin(channelId, messageId);
    } catch (error) {
      console.error('Failed to pin message:', error);
    }
  }

  async unpinMessage(channelId: string, messageId: string): Promise<void> {
    try {
      await this.deps.api.messages.unpin(channelId, messageId);
    } catch (error) {
      console.error('Failed to unpin message:', error);
    }
  }

  // --- Composer state --------------------------------------------------------------------------------

  setEditing(message: Message | null): void {
    this.editingMessage = message;
    if (message) this.replyingTo = null;
  }

  setReplyingTo(message: Message | null): void {
    this.replyingTo = message;
    if (message) this.editingMessage = null;
  }

  clearUploadError(): void {
    this.composerError = null;
  }

  updateAuthorProfile(userId: string, displayName: string, avatar: string | null): void {
    for (const held of this.held.values()) {
      held.updateEach((message) =>
        message.author_id === userId && (message.author_name !== displayName || message.author_avatar !== avatar)
          ? { ...message, author_name: displayName, author_avatar: avatar }
          : message
      );
    }
  }

  clear(): void {
    this.held.clear();
    this.history = {};
    this.pinnedMessages = {};
    this.editingMessage = null;
    this.replyingTo = null;
    this.composerError = null;
    this.pendingLoads.clear();
  }
}

export const messageStore = userScoped('messages', new MessageStore());
authStore.hooks.profileChanged.push((user) => messageStore.updateAuthorProfile(user.id, user.display_name, user.avatar));
authStore.hooks.reconnected.push(() => void messageStore.catchUpAfterReconnect());
workspace.loadMessages = (channelId) => messageStore.loadForChannel(channelId);
