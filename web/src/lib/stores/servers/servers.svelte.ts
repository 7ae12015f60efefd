// `serverStore`: the servers the user belongs to, the selected one ("tovik:activeServerId"), their
// conversation keys, and the rail layout (server order and folders, kept by the chat server per user).
//
// A server's changed settings ("server_updated") replace its record, its conversation key kept; a
// kick reaches it through the session store, which calls handleServerRemoved. Layout saves apply at
// once (new folders under a temporary "local-" id) and take the chat server's answer; a failed save
// reloads the authoritative layout.
//
// Usage:
//   await serverStore.load();
//   serverStore.railItems            // [{kind: 'server', server} | {kind: 'folder', folder, servers}]
//   const warning = await serverStore.join(code);
//   await serverStore.saveLayout(items);

import { apiClient } from '$lib/api/client';
import type { LayoutItem, ServerLayout, UpdateServerRequest } from '$lib/wire/generated';
import { addConversationKeySource, forgetDerivedKeys } from '$lib/crypto/encryption';
import { storage } from '$lib/storage';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { channelStore, type ChannelStore } from '$lib/stores/channels/channels.svelte';
import { workspace } from '$lib/stores/shell/workspace';
import { uiStore, type UiStore } from '$lib/stores/ui/ui.svelte';
import { userScoped } from '$lib/stores/user-scope';
import type { Server } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export const ACTIVE_SERVER_KEY = 'tovik:activeServerId';

export interface Folder {
  id: string;
  name: string | null;
  position: number;
}

export type RailItem = { kind: 'server'; server: Server } | { kind: 'folder'; folder: Folder; servers: Server[] };

export interface ServerDeps {
  servers: Pick<typeof apiClient.servers, 'list' | 'getLayout' | 'saveLayout' | 'create' | 'join' | 'update' | 'leave' | 'delete' | 'reorder'>;
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  channels: Pick<ChannelStore, 'removeServer'>;
  ui: Pick<UiStore, 'switchToHome' | 'switchToServers'>;
  ws: Pick<WsClient, 'on'>;
  now: () => number;
}

const defaultDeps = (): ServerDeps => ({
  servers: apiClient.servers,
  storage,
  channels: channelStore,
  ui: uiStore,
  ws: wsClient,
  now: () => Date.now()
});

/** The rail: servers in order, each folder once at the place of its first server. */
export function railItemsOf(servers: readonly Server[], folders: readonly Folder[], membershipFolders: Record<string, string | null>): RailItem[] {
  const known = new Map(folders.map((folder) => [folder.id, folder]));
  const items: RailItem[] = [];
  const emitted = new Set<string>();
  for (const server of servers) {
    const folderId = membershipFolders[server.id];
    const folder = folderId ? known.get(folderId) : undefined;
    if (!folder) {
      items.push({ kind: 'server', server });
      continue;
    }
    if (emitted.has(folder.id)) continue;
    emitted.add(folder.id);
    items.push({ kind: 'folder', folder, servers: servers.filter((s) => membershipFolders[s.id] === folder.id) });
  }
  return items;
}

export class ServerStore {
  servers = $state<Server[]>([]);
  activeServerId = $state<string | null>(null);
  encryptionKeys = $state<Record<string, string>>({});
  folders = $state<Folder[]>([]);
  membershipFolders = $state<Record<string, string | null>>({});

  readonly activeServer = $derived(this.servers.find((server) => server.id === this.activeServerId) ?? null);
  readonly railItems = $derived(railItemsOf(this.servers, this.folders, this.membershipFolders));

  private readonly deps: ServerDeps;

  constructor(deps: ServerDeps = defaultDeps()) {
    this.deps = deps;
    deps.ws.on('server_updated', ({ data }) => this.applyUpdated(data));
  }

  getKey(serverId: string): string | undefined {
    return this.encryptionKeys[serverId];
  }

  private rememberKey(serverId: string, key: string | null | undefined): void {
    if (key) this.encryptionKeys[serverId] = key;
  }

  async load(): Promise<void> {
    try {
      const servers = await this.deps.servers.list();
      this.servers = servers;
      for (const server of servers) this.rememberKey(server.id, server.encryption_key);
      if (servers.length > 0 && !this.activeServerId) {
        const stored = this.deps.storage.get(ACTIVE_SERVER_KEY);
        this.activeServerId = servers.some((server) => server.id === stored) ? stored : servers[0]!.id;
      }
    } catch (error) {
      console.error('Failed to load servers:', error);
      return;
    }
    await this.loadLayout();
  }

  async loadLayout(): Promise<void> {
    try {
      this.applyLayout(await this.deps.servers.getLayout());
    } catch (error) {
      console.error('Failed to load server layout:', error);
    }
  }

  applyLayout(layout: ServerLayout): void {
    this.folders = [...layout.folders].sort((a, b) => a.position - b.position);
    const memberships: Record<string, string | null> = {};
    for (const membership of layout.memberships) memberships[membership.server_id] = membership.folder_id ?? null;
    this.membershipFolders = memberships;
  }

  async saveLayout(edit: LayoutItem[]): Promise<void> {
    const items = edit.map((item): LayoutItem =>
      item.kind === 'folder' && item.server_ids.length === 1 ? { kind: 'server', server_id: item.server_ids[0]! } : item
    );
    const folders: Folder[] = [];
    const memberships: Record<string, string | null> = {};
    const order: string[] = [];
    const sent: LayoutItem[] = [];
    items.forEach((item, index) => {
      if (item.kind === 'server') {
        memberships[item.server_id] = null;
        order.push(item.server_id);
        sent.push(item);
        return;
      }
      if (item.server_ids.length === 0) return;
      const id = item.folder_id ?? `local-${index}-${this.deps.now()}`;
      folders.push({ id, name: item.name ?? null, position: index });
      for (const serverId of item.server_ids) {
        memberships[serverId] = id;
        order.push(serverId);
      }
      sent.push({ ...item, folder_id: id.startsWith('local-') ? null : id });
    });
    const listed = new Set(order);
    const byId = new Map(this.servers.map((server) => [server.id, server]));
    this.servers = [
      ...order.map((id) => byId.get(id)).filter((server): server is Server => server !== undefined),
      ...this.servers.filter((server) => !listed.has(server.id))
    ];
    this.folders = folders;
    this.membershipFolders = memberships;
    try {
      this.applyLayout(await this.deps.servers.saveLayout(sent));
    } catch (error) {
      console.error('Failed to save server layout:', error);
      await this.loadLayout();
    }
  }

  async create(name: string): Promise<Server> {
    const server = await this.deps.servers.create(name);
    this.rememberKey(server.id, server.encryption_key);
    if (!this.servers.some((existing) => existing.id === server.id)) this.servers.push(server);
    this.setActive(server.id);
    return server;
  }

  /** Joins through an invite code; answers the chat server's sync warning, or null. */
  async join(inviteCode: string): Promise<string | null> {
    const answer = await this.deps.servers.join(inviteCode);
    this.rememberKey(answer.server.id, answer.encryption_key);
    if (!this.servers.some((existing) => existing.id === answer.server.id)) this.servers.push(answer.server);
    this.setActive(answer.server.id);
    return answer.sync_warning ?? null;
  }

  async update(id: string, fields: UpdateServerRequest): Promise<Server> {
    const updated = await this.deps.servers.update(id, fields);
    this.applyUpdated(updated);
    return updated;
  }

  /** A server's settings as the chat server now has them; its conversation key stays. */
  applyUpdated(updated: Server): void {
    const at = this.servers.findIndex((server) => server.id === updated.id);
    if (at < 0) return;
    const known = this.servers[at]!;
    this.servers[at] = { ...known, ...updated, encryption_key: updated.encryption_key ?? known.encryption_key };
    this.rememberKey(updated.id, updated.encryption_key);
  }

  async leave(id: string): Promise<void> {
    await this.deps.servers.leave(id);
    this.handleServerRemoved(id);
  }

  async delete(id: string): Promise<void> {
    await this.deps.servers.delete(id);
    this.handleServerRemoved(id);
  }

  async reorderServer(id: string, position: number): Promise<void> {
    const from = this.servers.findIndex((server) => server.id === id);
    if (from < 0 || this.servers.length <= 1) return;
    const target = Math.max(0, Math.min(position, this.servers.length - 1));
    if (target === from) return;
    const previous = [...this.servers];
    const next = [...this.servers];
    const [moving] = next.splice(from, 1);
    next.splice(target, 0, moving!);
    this.servers = next;
    try {
      await this.deps.servers.reorder(id, target);
    } catch (error) {
      console.error('Failed to reorder server:', error);
      this.servers = previous;
    }
  }

  setActive(id: string | null): void {
    this.persistActiveServer(id);
  }

  persistActiveServer(id: string | null): void {
    this.activeServerId = id;
    if (id) this.deps.storage.set(ACTIVE_SERVER_KEY, id);
    else this.deps.storage.remove(ACTIVE_SERVER_KEY);
  }

  /** Forgets a server locally; answers whether it was the selected one. */
  removeServerLocal(id: string): boolean {
    delete this.encryptionKeys[id];
    this.servers = this.servers.filter((server) => server.id !== id);
    const wasActive = this.activeServerId === id;
    if (wasActive) this.persistActiveServer(this.servers[0]?.id ?? null);
    return wasActive;
  }

  handleServerRemoved(id: string): void {
    const wasActive = this.removeServerLocal(id);
    this.deps.channels.removeServer(id);
    if (!wasActive) return;
    if (this.activeServerId) this.deps.ui.switchToServers();
    else this.deps.ui.switchToHome();
  }

  clear(): void {
    this.encryptionKeys = {};
    this.servers = [];
    this.folders = [];
    this.membershipFolders = {};
    this.persistActiveServer(null);
  }
}

export const serverStore = userScoped('servers', new ServerStore());
authStore.hooks.serverAccessEnded.push((serverId) => serverStore.handleServerRemoved(serverId));
// Server channels are sealed with a key derived from their server's key (empty for servers the chat
// server makes today, so their channels travel in plain text).
addConversationKeySource((channelId) => {
  const serverId = channelStore.serverOf(channelId);
  return serverId ? serverStore.getKey(serverId) : undefined;
});
userScoped('channel keys', { clear: forgetDerivedKeys });
workspace.loaders.push(() => serverStore.load());
workspace.activeServerId = () => serverStore.activeServerId;
workspace.hasServers = () => serverStore.servers.length > 0;
workspace.showHome = () => uiStore.switchToHome();
