// `channelStore`: the channels and categories of every server the user opened, the selected channel,
// the channel last selected in each server, and the channels subscribed over the WebSocket.
//
// The lists follow the chat server's visibility pushes ("server_channels_sync"): a channel that
// appears is subscribed at once, one that disappears is unsubscribed (and deselected when it was
// selected). Reordering is optimistic and restores the previous lists when the request fails.
//
// Usage:
//   await channelStore.loadForServer(serverId, true);
//   channelStore.setActive(channelId);
//   channelStore.getChannelsForServer(serverId)      // display order
//   await channelStore.reorderChannel(channelId, categoryId, position);

import { apiClient } from '$lib/api/client';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { readStatusStore, type ReadStatusStore } from '$lib/stores/read-status/read-status.svelte';
import { workspace } from '$lib/stores/shell/workspace';
import { userScoped } from '$lib/stores/user-scope';
import type { Category, Channel } from '$lib/wire/frames';
import { wsClient, type WsClient } from '$lib/ws/client';

export type { Category, Channel } from '$lib/wire/frames';

export interface ChannelDeps {
  channels: Pick<typeof apiClient.channels, 'list' | 'create' | 'update' | 'delete' | 'reorder'>;
  categories: Pick<typeof apiClient.categories, 'list' | 'create' | 'update' | 'delete' | 'reorder'>;
  ws: Pick<WsClient, 'on' | 'subscribeChannel' | 'unsubscribeChannel'>;
  readStatus: Pick<ReadStatusStore, 'setActive' | 'markAsRead' | 'seedLatest' | 'activeChannelId'>;
}

const defaultDeps = (): ChannelDeps => ({
  channels: apiClient.channels,
  categories: apiClient.categories,
  ws: wsClient,
  readStatus: readStatusStore
});

/** Display order: position ascending (missing counts as 0), ties by creation time as text. */
export function byPosition<T extends { position?: number | null; created_at: string }>(items: readonly T[]): T[] {
  return [...items].sort((a, b) => (a.position ?? 0) - (b.position ?? 0) || a.created_at.localeCompare(b.created_at));
}

/**
 * The channel a server opens on: its first text channel as the sidebar lists them (uncategorised
 * ones first, then category by category); a voice channel is never opened as a conversation.
 */
export function firstTextChannel(channels: readonly Channel[], categories: readonly Category[]): Channel | null {
  const text = channels.filter((channel) => channel.channel_type === 'text');
  const order = new Map(byPosition(categories).map((category, index) => [category.id, index]));
  const groupOf = (channel: Channel) => (channel.category_id && order.has(channel.category_id) ? order.get(channel.category_id)! : -1);
  const sorted = byPosition(text).sort((a, b) => groupOf(a) - groupOf(b));
  return sorted[0] ?? null;
}

/** A copy of a server-to-list map whose lists can be put back after a failed optimistic change. */
function copyLists<T>(lists: Record<string, T[]>): Record<string, T[]> {
  return Object.fromEntries(Object.entries(lists).map(([serverId, list]) => [serverId, [...list]]));
}

export class ChannelStore {
  channels = $state<Record<string, Channel[]>>({});
  categories = $state<Record<string, Category[]>>({});
  activeChannelId = $state<string | null>(null);
  lastChannelByServer = $state<Record<string, string>>({});
  subscribedChannelIds = $state<string[]>([]);

  /** Called after a channel was selected (the direct-conversation selection clears itself here). */
  readonly hooks = {
    activated: [] as ((channelId: string) => void)[],
    /** A server's channel list was taken (loaded or re-sent). */
    listed: [] as ((serverId: string) => void)[]
  };

  private readonly deps: ChannelDeps;

  constructor(deps: ChannelDeps = defaultDeps()) {
    this.deps = deps;
    deps.ws.on('channel_deleted', ({ data }) => this.removeChannel(data.channel_id));
    deps.ws.on('server_channels_sync', ({ data }) =>
      this.applyServerChannelsSync(data.server_id, data.channels, data.categories)
    );
    deps.ws.on('category_deleted', ({ data }) => this.removeCategory(data.server_id, data.category_id));
  }

  getChannelsForServer(serverId: string): Channel[] {
    return byPosition(this.channels[serverId] ?? []);
  }

  getCategoriesForServer(serverId: string): Category[] {
    return byPosition(this.categories[serverId] ?? []);
  }

  /** The server that holds a loaded channel. */
  serverOf(channelId: string): string | null {
    for (const [serverId, list] of Object.entries(this.channels)) {
      if (list.some((channel) => channel.id === channelId)) return serverId;
    }
    return null;
  }

  findChannel(channelId: string): Channel | null {
    for (const list of Object.values(this.channels)) {
      const channel = list.find((candidate) => candidate.id === channelId);
      if (channel) return channel;
    }
    return null;
  }

  getActiveChannel(): Channel | null {
    return this.activeChannelId ? this.findChannel(this.activeChannelId) : null;
  }

  async loadForServer(serverId: string, force = false): Promise<void> {
    let channels: Channel[];
    let categories: Category[];
    try {
      [channels, categories] = await Promise.all([
        this.deps.channels.list(serverId),
        this.deps.categories.list(serverId)
      ]);
    } catch (error) {
      console.error('Failed to load channels:', error);
      return;
    }
    this.applyServerChannelsSync(serverId, channels, categories);
    if (!force && this.activeChannelId) return;
    const remembered = this.lastChannelByServer[serverId];
    const pick = channels.find((channel) => channel.id === remembered) ?? firstTextChannel(channels, categories);
    if (pick) this.setActive(pick.id);
  }

  applyServerChannelsSync(serverId: string, channels: Channel[], categories: Category[]): void {
    const previous = this.channels[serverId] ?? [];
    const nextIds = new Set(channels.map((channel) => channel.id));
    for (const channel of previous) {
      if (nextIds.has(channel.id)) continue;
      this.deps.ws.unsubscribeChannel(channel.id);
      this.subscribedChannelIds = this.subscribedChannelIds.filter((id) => id !== channel.id);
    }
    for (const channel of channels) {
      if (this.subscribedChannelIds.includes(channel.id)) continue;
      this.deps.ws.subscribeChannel(channel.id);
      this.subscribedChannelIds.push(channel.id);
    }
    this.channels[serverId] = channels;
    this.categories[serverId] = categories;
    for (const channel of channels) {
      if (typeof channel.last_sequence === 'number' && channel.last_sequence > 0) {
        this.deps.readStatus.seedLatest(channel.id, channel.last_sequence);
      }
    }
    const active = this.activeChannelId;
    if (active && previous.some((channel) => channel.id === active) && !nextIds.has(active)) this.deselect();
    const remembered = this.lastChannelByServer[serverId];
    if (remembered && !nextIds.has(remembered)) delete this.lastChannelByServer[serverId];
    for (const hook of this.hooks.listed) hook(serverId);
  }

  setActive(channelId: string): void {
    this.activeChannelId = channelId;
    for (const hook of this.hooks.activated) hook(channelId);
    this.deps.readStatus.setActive(channelId);
    this.deps.readStatus.markAsRead(channelId);
    const serverId = this.serverOf(channelId);
    if (serverId) this.lastChannelByServer[serverId] = channelId;
  }

  /** Selects no channel (the read status's active channel too). */
  deselect(): void {
    const was = this.activeChannelId;
    this.activeChannelId = null;
    if (was && this.deps.readStatus.activeChannelId === was) this.deps.readStatus.setActive(null);
  }

  // --- Management ------------------------------------------------------------------------------------

  async create(serverId: string, name: string, topic: string | null, categoryId: string | null, type: 'text' | 'voice'): Promise<Channel> {
    const channel = await this.deps.channels.create(serverId, name, topic, categoryId, type);
    const list = this.channels[serverId] ?? (this.channels[serverId] = []);
    if (!list.some((existing) => existing.id === channel.id)) list.push(channel);
    // A voice channel is no place for messages: joining it stays the user's own choice.
    if (channel.channel_type !== 'voice') this.setActive(channel.id);
    return channel;
  }

  async updateChannel(id: string, fields: Parameters<ChannelDeps['channels']['update']>[1]): Promise<Channel> {
    const updated = await this.deps.channels.update(id, fields);
    for (const list of Object.values(this.channels)) {
      const at = list.findIndex((channel) => channel.id === id);
      if (at >= 0) list[at] = updated;
    }
    return updated;
  }

  async delete(id: string): Promise<void> {
    await this.deps.channels.delete(id);
    this.removeChannel(id);
  }

  async createCategory(serverId: string, name: string): Promise<Category> {
    const category = await this.deps.categories.create(serverId, name);
    const list = this.categories[serverId] ?? (this.categories[serverId] = []);
    if (!list.some((existing) => existing.id === category.id)) list.push(category);
    return category;
  }

  async updateCategory(id: string, name: string): Promise<Category> {
    const updated = await this.deps.categories.update(id, name);
    for (const list of Object.values(this.categories)) {
      const at = list.findIndex((category) => category.id === id);
      if (at >= 0) list[at] = updated;
    }
    return updated;
  }

  async deleteCategory(id: string): Promise<void> {
    await this.deps.categories.delete(id);
    const serverId = Object.keys(this.categories).find((key) => this.categories[key]!.some((c) => c.id === id));
    if (serverId) this.removeCategory(serverId, id);
  }

  async reorderChannel(channelId: string, categoryId: string | null, position: number): Promise<void> {
    const serverId = this.serverOf(channelId);
    if (!serverId) return;
    const snapshot = copyLists(this.channels);
    const all = this.channels[serverId]!;
    const moving = all.find((channel) => channel.id === channelId)!;
    const group = byPosition(all.filter((channel) => (channel.category_id ?? null) === categoryId));
    let index = position;
    const from = group.findIndex((channel) => channel.id === channelId);
    if (from >= 0) {
      group.splice(from, 1);
      if (from < position) index -= 1;
    }
    index = Math.max(0, Math.min(index, group.length));
    group.splice(index, 0, { ...moving, category_id: categoryId });
    const renumbered = group.map((channel, at) => ({ ...channel, position: at }));
    const moved = new Set(renumbered.map((channel) => channel.id));
    this.channels[serverId] = [...all.filter((channel) => !moved.has(channel.id)), ...renumbered];
    try {
      await this.deps.channels.reorder(serverId, channelId, categoryId, position);
    } catch (error) {
      console.error('Failed to reorder channel:', error);
      this.channels = snapshot;
    }
  }

  async reorderCategory(categoryId: string, position: number): Promise<void> {
    const serverId = Object.keys(this.categories).find((key) => this.categories[key]!.some((c) => c.id === categoryId));
    if (!serverId) return;
    const snapshot = copyLists(this.categories);
    const ordered = byPosition(this.categories[serverId]!);
    const from = ordered.findIndex((category) => category.id === categoryId);
    const [moving] = ordered.splice(from, 1);
    let index = from < position ? position - 1 : position;
    index = Math.max(0, Math.min(index, ordered.length));
    ordered.splice(index, 0, moving!);
    this.categories[serverId] = ordered.map((category, at) => ({ ...category, position: at }));
    try {
      await this.deps.categories.reorder(serverId, categoryId, position);
    } catch (error) {
      console.error('Failed to reorder category:', error);
      this.categories = snapshot;
    }
  }

  moveToCategory(channelId: string, categoryId: string | null): Promise<void> {
    const serverId = this.serverOf(channelId);
    const count = serverId
      ? (this.channels[serverId] ?? []).filter((c) => (c.category_id ?? null) === categoryId).length
      : 0;
    return this.reorderChannel(channelId, categoryId, count);
  }

  // --- Removal ---------------------------------------------------------------------------------------

  private removeChannel(channelId: string): void {
    const serverId = this.serverOf(channelId);
    if (!serverId) return;
    this.channels[serverId] = this.channels[serverId]!.filter((channel) => channel.id !== channelId);
    if (this.subscribedChannelIds.includes(channelId)) {
      this.subscribedChannelIds = this.subscribedChannelIds.filter((id) => id !== channelId);
    }
    this.deps.ws.unsubscribeChannel(channelId);
    if (this.activeChannelId === channelId) this.deselect();
    if (this.lastChannelByServer[serverId] === channelId) delete this.lastChannelByServer[serverId];
  }

  private removeCategory(serverId: string, categoryId: string): void {
    const list = this.categories[serverId];
    if (list) this.categories[serverId] = list.filter((category) => category.id !== categoryId);
    const channels = this.channels[serverId];
    if (!channels) return;
    this.channels[serverId] = channels.map((channel) =>
      channel.category_id === categoryId ? { ...channel, category_id: null } : channel
    );
  }

  removeServer(serverId: string): void {
    const ids = new Set((this.channels[serverId] ?? []).map((channel) => channel.id));
    for (const id of this.subscribedChannelIds) if (ids.has(id)) this.deps.ws.unsubscribeChannel(id);
    this.subscribedChannelIds = this.subscribedChannelIds.filter((id) => !ids.has(id));
    if (this.activeChannelId && ids.has(this.activeChannelId)) this.deselect();
    delete this.channels[serverId];
    delete this.categories[serverId];
    delete this.lastChannelByServer[serverId];
  }

  resubscribeAfterReconnect(): void {
    for (const id of this.subscribedChannelIds) this.deps.ws.subscribeChannel(id);
  }

  clear(): void {
    this.channels = {};
    this.categories = {};
    this.activeChannelId = null;
    this.lastChannelByServer = {};
    this.subscribedChannelIds = [];
    this.deps.readStatus.setActive(null);
  }
}

export const channelStore = userScoped('channels', new ChannelStore());
authStore.hooks.reconnected.push(() => channelStore.resubscribeAfterReconnect());
workspace.loadChannels = (serverId) => channelStore.loadForServer(serverId, true);
workspace.activeChannelId = () => channelStore.activeChannelId;
