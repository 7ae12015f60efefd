// `roleStore`: each opened server's roles, and the permission overrides of the channels whose
// overrides were loaded. It follows the role, override and membership frames; the membership ones
// are forwarded to the member store.
//
// Usage:
//   await roleStore.loadForServer(serverId);
//   roleStore.getRoles(serverId)          // highest position first
//   await roleStore.loadOverrides(channelId);  roleStore.getOverrides(channelId)

import { apiClient } from '$lib/api/client';
import { memberStore, type MemberStore } from '$lib/stores/members/members.svelte';
import { userScoped } from '$lib/stores/user-scope';
import type { ChannelOverride, Role } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export interface RoleDeps {
  roles: Pick<typeof apiClient.roles, 'list' | 'create' | 'update' | 'delete' | 'reorder'>;
  channels: Pick<typeof apiClient.channels, 'listOverrides' | 'setOverride' | 'deleteOverride'>;
  ws: Pick<WsClient, 'on'>;
  members: Pick<MemberStore, 'applyJoined' | 'applyKicked' | 'applyRoles'>;
}

const defaultDeps = (): RoleDeps => ({ roles: apiClient.roles, channels: apiClient.channels, ws: wsClient, members: memberStore });

export class RoleStore {
  roles = $state<Record<string, Role[]>>({});
  overrides = $state<Record<string, ChannelOverride[]>>({});

  private readonly deps: RoleDeps;

  constructor(deps: RoleDeps = defaultDeps()) {
    this.deps = deps;
    const { ws } = deps;
    ws.on('role_created', ({ data }) => {
      const list = this.roles[data.role.server_id] ?? (this.roles[data.role.server_id] = []);
      if (!list.some((role) => role.id === data.role.id)) list.push(data.role);
    });
    ws.on('role_updated', ({ data }) => this.replaceRole(data.role));
    ws.on('role_deleted', ({ data }) => this.removeRole(data.server_id, data.role_id));
    ws.on('member_role_changed', ({ data }) => deps.members.applyRoles(data.server_id, data.user_id, data.role_ids));
    ws.on('member_joined', ({ data }) => deps.members.applyJoined(data.server_id, data.member));
    ws.on('member_kicked', ({ data }) => deps.members.applyKicked(data.server_id, data.user_id));
    ws.on('channel_override_updated', ({ data }) => this.putOverride(data));
    ws.on('channel_override_deleted', ({ data }) => this.dropOverride(data.channel_id, data.role_id));
  }

  private putOverride(override: ChannelOverride): void {
    const entries = (this.overrides[override.channel_id] ?? []).filter((entry) => entry.role_id !== override.role_id);
    this.overrides[override.channel_id] = [...entries, override];
  }

  private dropOverride(channelId: string, roleId: string): void {
    const entries = this.overrides[channelId];
    if (entries) this.overrides[channelId] = entries.filter((entry) => entry.role_id !== roleId);
  }

  private replaceRole(role: Role): void {
    const list = this.roles[role.server_id];
    const at = list?.findIndex((entry) => entry.id === role.id) ?? -1;
    if (list && at >= 0) list[at] = role;
  }

  async loadForServer(serverId: string): Promise<void> {
    try {
      this.roles[serverId] = await this.deps.roles.list(serverId);
    } catch (error) {
      console.error('Failed to load roles:', error);
    }
  }

  /** The server's roles, highest position first. */
  getRoles(serverId: string): Role[] {
    return [...(this.roles[serverId] ?? [])].sort((a, b) => b.position - a.position);
  }

  async loadOverrides(channelId: string): Promise<void> {
    try {
      this.overrides[channelId] = await this.deps.channels.listOverrides(channelId);
    } catch (error) {
      console.error('Failed to load channel overrides:', error);
    }
  }

  getOverrides(channelId: string): ChannelOverride[] {
    return this.overrides[channelId] ?? [];
  }

  /** Whether the channel's overrides were loaded (or arrived). */
  hasOverrides(channelId: string): boolean {
    return channelId in this.overrides;
  }

  // --- Management (errors pass to the calling dialog) -------------------------------------------------

  async create(serverId: string, name: string, color: string | null, permissions: number): Promise<Role> {
    const role = await this.deps.roles.create(serverId, { name, color, permissions });
    const list = this.roles[serverId] ?? (this.roles[serverId] = []);
    if (!list.some((entry) => entry.id === role.id)) list.push(role);
    return role;
  }

  async update(roleId: string, fields: Parameters<RoleDeps['roles']['update']>[1]): Promise<Role> {
    const role = await this.deps.roles.update(roleId, fields);
    this.replaceRole(role);
    return role;
  }

  async delete(roleId: string, serverId: string): Promise<void> {
    await this.deps.roles.delete(roleId);
    this.removeRole(serverId, roleId);
  }

  /** Sends the new order only; the positions arrive as "role_updated" frames. */
  async reorder(serverId: string, roleIds: string[]): Promise<void> {
    await this.deps.roles.reorder(serverId, roleIds);
  }

  async setOverride(channelId: string, roleId: string, allow: number, deny: number): Promise<void> {
    await this.deps.channels.setOverride(channelId, roleId, allow, deny);
    this.putOverride({ channel_id: channelId, role_id: roleId, allow, deny });
  }

  async deleteOverride(channelId: string, roleId: string): Promise<void> {
    await this.deps.channels.deleteOverride(channelId, roleId);
    this.dropOverride(channelId, roleId);
  }

  private removeRole(serverId: string, roleId: string): void {
    const list = this.roles[serverId];
    if (list) this.roles[serverId] = list.filter((role) => role.id !== roleId);
    for (const [channelId, entries] of Object.entries(this.overrides)) {
      this.overrides[channelId] = entries.filter((entry) => entry.role_id !== roleId);
    }
  }

  clear(): void {
    this.roles = {};
    this.overrides = {};
  }
}

export const roleStore = userScoped('roles', new RoleStore());
