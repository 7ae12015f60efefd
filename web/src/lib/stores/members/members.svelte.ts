// `memberStore`: the member list of each server the user opened.
//
// A server's list exists only once it was loaded; real-time changes for other servers are ignored.
// The membership frames ("member_joined", "member_kicked", "member_role_changed") reach it through
// the role store, which registers them (roles and members change together).
//
// Usage:
//   await memberStore.loadForServer(serverId);
//   memberStore.getMembers(serverId);  memberStore.findMember(serverId, userId)
//   await memberStore.updateRoles(serverId, userId, roleIds);   // undone when refused

import { apiClient } from '$lib/api/client';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { userScoped } from '$lib/stores/user-scope';
import type { ServerMember } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export interface MemberDeps {
  servers: Pick<typeof apiClient.servers, 'getMembers' | 'updateMemberRoles' | 'kickMember'>;
  ws: Pick<WsClient, 'on'>;
}

const defaultDeps = (): MemberDeps => ({ servers: apiClient.servers, ws: wsClient });

export class MemberStore {
  members = $state<Record<string, ServerMember[]>>({});

  private readonly deps: MemberDeps;

  constructor(deps: MemberDeps = defaultDeps()) {
    this.deps = deps;
    deps.ws.on('user_status_changed', ({ data }) => {
      for (const list of Object.values(this.members)) {
        for (const member of list) if (member.id === data.user_id) member.status_text = data.status_text;
      }
    });
    deps.ws.on('user_profile_changed', ({ data }) => this.updateUserProfile(data.user_id, data.display_name, data.avatar, data.header));
  }

  /** Told when a server's member list was loaded. */
  readonly hooks = { loaded: [] as ((serverId: string) => void)[] };

  async loadForServer(serverId: string): Promise<void> {
    try {
      this.members[serverId] = await this.deps.servers.getMembers(serverId);
    } catch (error) {
      console.error('Failed to load members:', error);
      return;
    }
    for (const hook of this.hooks.loaded) hook(serverId);
  }

  getMembers(serverId: string): ServerMember[] {
    return this.members[serverId] ?? [];
  }

  findMember(serverId: string, userId: string): ServerMember | null {
    return this.members[serverId]?.find((member) => member.id === userId) ?? null;
  }

  /** The member's role ids; null while the list or the member is not loaded. */
  roleIdsOf(serverId: string, userId: string): string[] | null {
    return this.findMember(serverId, userId)?.roles ?? null;
  }

  /** Sets the member's roles at once; a refusal puts the old ones back and passes the error on. */
  async updateRoles(serverId: string, userId: string, roleIds: string[]): Promise<void> {
    const before = this.roleIdsOf(serverId, userId);
    this.applyRoles(serverId, userId, roleIds);
    try {
      await this.deps.servers.updateMemberRoles(serverId, userId, roleIds);
    } catch (error) {
      if (before) this.applyRoles(serverId, userId, before);
      console.error('Failed to update roles:', error);
      throw error;
    }
  }

  async kick(serverId: string, userId: string): Promise<void> {
    await this.deps.servers.kickMember(serverId, userId);
    this.applyKicked(serverId, userId);
  }

  applyJoined(serverId: string, member: ServerMember): void {
    const list = this.members[serverId];
    if (list && !list.some((existing) => existing.id === member.id)) list.push(member);
  }

  applyKicked(serverId: string, userId: string): void {
    const list = this.members[serverId];
    if (list) this.members[serverId] = list.filter((member) => member.id !== userId);
  }

  applyRoles(serverId: string, userId: string, roleIds: string[]): void {
    const member = this.findMember(serverId, userId);
    if (member) member.roles = roleIds;
  }

  updateUserProfile(userId: string, displayName: string, avatar: string | null, header?: string | null): void {
    for (const list of Object.values(this.members)) {
      for (const member of list) {
        if (member.id !== userId) continue;
        member.display_name = displayName;
        member.avatar = avatar;
        if (header !== undefined) member.header = header;
      }
    }
  }

  clear(): void {
    this.members = {};
  }
}

export const memberStore = userScoped('members', new MemberStore());
authStore.hooks.profileChanged.push((user) => memberStore.updateUserProfile(user.id, user.display_name, user.avatar, user.header));
