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
  roles: Pick<typeof apiClient.roles, 'list'>;
  channels: Pick<typeof apiClient.channels, 'listOverrides'>;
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
    ws.on('role_updated', ({ data }) => {
      const list = this.roles[data.role.server_id];
      const at = list?.findIndex((role) => role.id === data.role.id) ?? -1;
      if (list && at >= 0) list[at] = data.role;
    });
    ws.on('role_deleted', ({ data }) => {
      const list = this.roles[data.server_id];
      if (list) this.roles[data.server_id] = list.filter((role) => role.id !== data.role_id);
      for (const [channelId, entries] of Object.entries(this.overrides)) {
        this.overrides[channelId] = entries.filter((entry) => entry.role_id !== data.role_id);
      }
    });
    ws.on('member_role_changed', ({ data }) => deps.members.applyRoles(data.server_id, data.user_id, data.role_ids));
    ws.on('member_joined', ({ data }) => deps.members.applyJoined(data.server_id, data.member));
    ws.on('member_kicked', ({ data }) => deps.members.applyKicked(data.server_id, data.user_id));
    ws.on('channel_override_updated', ({ data }) => {
      const entries = (this.overrides[data.channel_id] ?? []).filter((entry) => entry.role_id !== data.role_id);
      this.overrides[data.channel_id] = [...entries, data];
    });
    ws.on('channel_override_deleted', ({ data }) => {
      const entries = this.overrides[data.channel_id];
      if (entries) this.overrides[data.channel_id] = entries.filter((entry) => entry.role_id !== data.role_id);
    });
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

  clear(): void {
    this.roles = {};
    this.overrides = {};
  }
}

export const roleStore = userScoped('roles', new RoleStore());
