// `dmStore`: the user's one-to-one direct conversations: the open ones (with the requests the user
// sent), the message requests others sent, the conversations the user blocked, the one on screen and
// each conversation's key.
//
// Conversations are kept most recent first with the decrypted preview of their last message. A
// conversation is an incoming request while it is "pending" and its requester is the other user; it
// then lives in `requests` until it is accepted. The conversation with the built-in assistant
// ("system-tovik") follows the user's privacy switch: while it is off, the conversation is hidden.
//
// Usage:
//   await dmStore.load();
//   const dm = await dmStore.openDm(userId);     // null: see lastOpenError
//   dmStore.setActive(dm.id);  dmStore.activeDm
//   await dmStore.acceptRequest(id);  await dmStore.reportSpam(id);  await dmStore.unblock(id);

import { apiClient } from '$lib/api/client';
import { messageOf } from '$lib/api/fetch';
import { addConversationKeySource, channelKeyFor, displayText } from '$lib/crypto/encryption';
import { channelStore, type ChannelStore } from '$lib/stores/channels/channels.svelte';
import { friendStore } from '$lib/stores/friends/friends.svelte';
import { privacyStore } from '$lib/stores/privacy/privacy.svelte';
import { readStatusStore, type ReadStatusStore } from '$lib/stores/read-status/read-status.svelte';
import { workspace } from '$lib/stores/shell/workspace';
import { uiStore, type UiStore } from '$lib/stores/ui/ui.svelte';
import { userScoped } from '$lib/stores/user-scope';
import type { DmChannelResponse } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

/** The built-in assistant account. */
export const ASSISTANT_ID = 'system-tovik';

/** Wait after the deletion of a conversation's last message before the lists are read again. */
export const RELOAD_AFTER_DELETE_MS = 250;

export type DmChannel = DmChannelResponse;

export interface DmDeps {
  dms: Pick<typeof apiClient.dms, 'list' | 'requests' | 'create' | 'accept' | 'reportSpam' | 'blocked' | 'unblock'>;
  ws: Pick<WsClient, 'on'>;
  readStatus: Pick<ReadStatusStore, 'seedLatest' | 'setActive' | 'markAsRead'>;
  channels: Pick<ChannelStore, 'deselect'>;
  ui: Pick<UiStore, 'switchToHome' | 'setHomeSection' | 'viewVoiceChannel'>;
  /** Whether the user has the assistant switched on. */
  assistantEnabled: () => boolean;
  /** The key a conversation's text is sealed with, or null. */
  keyFor: (dmId: string) => Uint8Array | null;
}

const defaultDeps = (): DmDeps => ({
  dms: apiClient.dms,
  ws: wsClient,
  readStatus: readStatusStore,
  channels: channelStore,
  ui: uiStore,
  assistantEnabled: () => privacyStore.aiBotEnabled,
  keyFor: channelKeyFor
});

/**
 * A conversation as the store keeps it: a missing status reads "accepted", a missing requester null.
 * The last message of a listed conversation comes without its nonce, so in a conversation with a key
 * its sealed text cannot be opened: the preview stays empty rather than showing ciphertext (live
 * messages carry their nonce and replace it with the opened text).
 */
export function normaliseDm(raw: DmChannelResponse): DmChannel {
  const last = raw.last_message ?? null;
  return {
    ...raw,
    status: raw.status ?? 'accepted',
    requester_id: raw.requester_id ?? null,
    last_message: last && raw.encryption_key ? { ...last, content: '' } : last,
    last_sequence: raw.last_sequence ?? null
  };
}

/** A pending conversation that the other user started. */
export function isIncomingRequest(dm: Pick<DmChannel, 'status' | 'requester_id' | 'other_user'>): boolean {
  return dm.status === 'pending' && dm.requester_id === dm.other_user.id;
}

const without = (list: readonly DmChannel[], id: string) => list.filter((dm) => dm.id !== id);

export class DmStore {
  dms = $state<DmChannel[]>([]);
  requests = $state<DmChannel[]>([]);
  blocked = $state<DmChannel[]>([]);
  activeDmId = $state<string | null>(null);
  lastOpenError = $state<string | null>(null);
  encryptionKeys = $state<Record<string, string>>({});

  readonly requestCount = $derived(this.requests.length);
  readonly blockedCount = $derived(this.blocked.length);
  readonly activeDm = $derived(
    this.activeDmId === null ? null : (this.dms.find((dm) => dm.id === this.activeDmId) ?? this.requests.find((dm) => dm.id === this.activeDmId) ?? null)
  );

  private reloadTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly deps: DmDeps;

  constructor(deps: DmDeps = defaultDeps()) {
    this.deps = deps;
    const { ws } = deps;
    ws.on('dm_channel_created', ({ data }) => this.place(data as DmChannel));
    ws.on('dm_channel_removed', ({ data }) => this.remove(data.dm_channel_id));
    ws.on('new_message', ({ data }) => {
      const list = this.listHolding(data.channel_id);
      if (!list) return;
      const dm = this[list].find((entry) => entry.id === data.channel_id)!;
      const preview = { message_id: data.id, content: this.previewText(data.channel_id, data.content, data.nonce), author_id: data.author_id, created_at: data.created_at };
      this[list] = [{ ...dm, last_message: preview, last_sequence: data.sequence }, ...without(this[list], dm.id)];
    });
    ws.on('message_edited', ({ data }) => {
      const list = this.listHolding(data.channel_id);
      if (!list) return;
      const dm = this[list].find((entry) => entry.id === data.channel_id)!;
      if (dm.last_message?.message_id !== data.message_id) return;
      dm.last_message = { ...dm.last_message, content: this.previewText(data.channel_id, data.content, data.nonce) };
    });
    ws.on('message_deleted', ({ data }) => {
      const list = this.listHolding(data.channel_id);
      if (!list) return;
      const dm = this[list].find((entry) => entry.id === data.channel_id)!;
      if (dm.last_message?.message_id === data.message_id) this.scheduleReload();
    });
    ws.on('user_profile_changed', ({ data }) => {
      for (const dm of [...this.dms, ...this.requests, ...this.blocked]) {
        if (dm.other_user.id !== data.user_id) continue;
        dm.other_user.display_name = data.display_name;
        dm.other_user.avatar = data.avatar;
      }
    });
  }

  // --- Reading ---------------------------------------------------------------------------------------

  getKey(id: string): string | undefined {
    return this.encryptionKeys[id];
  }

  /** Whether the id is one of the user's open conversations or requests. */
  hasChannel(id: string): boolean {
    return this.listHolding(id) !== null;
  }

  private listHolding(id: string): 'dms' | 'requests' | null {
    if (this.dms.some((dm) => dm.id === id)) return 'dms';
    if (this.requests.some((dm) => dm.id === id)) return 'requests';
    return null;
  }

  private previewText(id: string, content: string, nonce: string): string {
    return displayText(content, nonce, this.deps.keyFor(id));
  }

  private hidden(dm: DmChannel): boolean {
    return dm.other_user.id === ASSISTANT_ID && !this.deps.assistantEnabled();
  }

  private rememberKey(dm: DmChannel): void {
    if (dm.encryption_key) this.encryptionKeys[dm.id] = dm.encryption_key;
  }

  // --- Placing and removing --------------------------------------------------------------------------

  /** Puts a conversation where it belongs (on arrival, and after open, accept and unblock). */
  place(raw: DmChannel): DmChannel | null {
    const dm = normaliseDm(raw);
    if (this.hidden(dm)) return null;
    this.rememberKey(dm);
    const incoming = isIncomingRequest(dm);
    if (!incoming && typeof dm.last_sequence === 'number' && dm.last_sequence > 0) {
      this.deps.readStatus.seedLatest(dm.id, dm.last_sequence);
    }
    if (incoming) {
      this.dms = without(this.dms, dm.id);
      this.requests = [dm, ...without(this.requests, dm.id)];
    } else {
      this.requests = without(this.requests, dm.id);
      this.dms = [dm, ...without(this.dms, dm.id)];
    }
    return dm;
  }

  remove(id: string): void {
    this.dms = without(this.dms, id);
    this.requests = without(this.requests, id);
    delete this.encryptionKeys[id];
    if (this.activeDmId === id) this.activeDmId = null;
  }

  /** Hides the assistant's conversation (the assistant was switched off). */
  dropAssistant(): void {
    for (const dm of [...this.dms, ...this.requests]) if (dm.other_user.id === ASSISTANT_ID) this.remove(dm.id);
  }

  // --- Loading ---------------------------------------------------------------------------------------

  async load(): Promise<void> {
    try {
      const [open, requests] = await Promise.all([this.deps.dms.list(), this.deps.dms.requests()]);
      const dms = open.map(normaliseDm).filter((dm) => !this.hidden(dm));
      const incoming = requests.map(normaliseDm);
      for (const dm of [...dms, ...incoming]) this.rememberKey(dm);
      for (const dm of dms) {
        if (typeof dm.last_sequence === 'number' && dm.last_sequence > 0) this.deps.readStatus.seedLatest(dm.id, dm.last_sequence);
      }
      this.dms = dms;
      this.requests = incoming;
    } catch (error) {
      console.error('Failed to load DMs:', error);
      return;
    }
    if (this.deps.assistantEnabled()) await this.ensureBotDm();
  }

  async ensureBotDm(): Promise<void> {
    if (!this.deps.assistantEnabled()) return;
    if (this.dms.some((dm) => dm.other_user.id === ASSISTANT_ID)) return;
    try {
      this.place(await this.deps.dms.create(ASSISTANT_ID));
    } catch (error) {
      console.error('Failed to seed bot DM:', error);
    }
  }

  async loadBlocked(): Promise<void> {
    try {
      const blocked = (await this.deps.dms.blocked()).map(normaliseDm);
      for (const dm of blocked) this.rememberKey(dm);
      this.blocked = blocked;
    } catch (error) {
      console.error('Failed to load blocked DMs:', error);
    }
  }

  private scheduleReload(): void {
    if (this.reloadTimer !== null) clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => {
      this.reloadTimer = null;
      void this.load();
    }, RELOAD_AFTER_DELETE_MS);
  }

  // --- Actions ---------------------------------------------------------------------------------------

  /** Opens (or creates) the conversation with a user and shows it; null when that failed. */
  async openDm(userId: string): Promise<DmChannel | null> {
    this.lastOpenError = null;
    let answer: DmChannel;
    try {
      answer = await this.deps.dms.create(userId);
    } catch (error) {
      console.error('Failed to open DM:', error);
      this.lastOpenError = messageOf(error, 'Failed to open DM');
      return null;
    }
    const dm = this.place(answer);
    if (!dm) return null;
    this.setActive(dm.id);
    this.showHome();
    return dm;
  }

  async acceptRequest(id: string): Promise<DmChannel | null> {
    let answer: DmChannel;
    try {
      answer = await this.deps.dms.accept(id);
    } catch (error) {
      console.error('Failed to accept DM request:', error);
      return null;
    }
    const dm = this.place(answer);
    if (!dm) return null;
    this.setActive(dm.id);
    this.showHome();
    return dm;
  }

  /** Blocks the conversation on the chat server; it leaves the lists whether or not that worked. */
  async reportSpam(id: string): Promise<void> {
    try {
      await this.deps.dms.reportSpam(id);
    } catch (error) {
      console.error('Failed to report DM spam:', error);
    }
    this.remove(id);
  }

  async unblock(id: string): Promise<DmChannel | null> {
    let answer: DmChannel;
    try {
      answer = await this.deps.dms.unblock(id);
    } catch (error) {
      console.error('Failed to unblock DM:', error);
      return null;
    }
    this.blocked = without(this.blocked, id);
    return this.place(answer);
  }

  /** Shows a conversation (clearing the server channel, marking it read), or none. */
  setActive(id: string | null): void {
    this.activeDmId = id;
    if (id === null) return;
    this.deps.channels.deselect();
    this.deps.readStatus.setActive(id);
    this.deps.readStatus.markAsRead(id);
    this.deps.ui.viewVoiceChannel(null);
  }

  private showHome(): void {
    this.deps.ui.switchToHome();
    this.deps.ui.setHomeSection('friends');
  }

  clear(): void {
    this.dms = [];
    this.requests = [];
    this.blocked = [];
    this.activeDmId = null;
    this.lastOpenError = null;
    this.encryptionKeys = {};
    if (this.reloadTimer !== null) clearTimeout(this.reloadTimer);
    this.reloadTimer = null;
  }
}

export const dmStore = userScoped('direct conversations', new DmStore());
// A direct conversation's text and files are sealed with a key derived from its own key and id.
addConversationKeySource((channelId) => dmStore.getKey(channelId));
// Selecting a server channel leaves the conversation on screen.
channelStore.hooks.activated.push(() => {
  dmStore.activeDmId = null;
});
workspace.loaders.push(() => dmStore.load());
workspace.activeDmId = () => dmStore.activeDmId;
// Switching the assistant on brings its conversation (and its friend entry) back; off hides both.
privacyStore.effects.aiBot = async (enabled) => {
  if (enabled) await dmStore.ensureBotDm();
  else dmStore.dropAssistant();
  await friendStore.load();
};
