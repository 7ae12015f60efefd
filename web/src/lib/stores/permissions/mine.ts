// The permission helpers applied to what the stores hold: the owner from the server store, role ids
// from the member store, roles and overrides from the role store. Reactive where the callers are
// (templates and $derived read the stores' state through these).
//
// Usage:
//   has(myPermissions(serverId), Permission.MANAGE_MESSAGES)
//   senderMayMentionEveryone(serverId, message.author_id)
//   mayActOnMember(serverId, userId, Permission.MOVE_MEMBERS)

import { authStore } from '$lib/stores/auth/auth.svelte';
import { memberStore } from '$lib/stores/members/members.svelte';
import { roleStore } from '$lib/stores/roles/roles.svelte';
import { serverStore } from '$lib/stores/servers/servers.svelte';
import {
  canActOn,
  channelPermissions,
  has,
  mayMentionEveryone,
  Permission,
  serverPermissions,
  type PermissionFlag
} from '$lib/permissions/permissions';

function ownerOf(serverId: string): string | null {
  return serverStore.servers.find((server) => server.id === serverId)?.owner_id ?? null;
}

/** A user's server permissions as far as the client knows them; 0 for an unknown server. */
export function permissionsOf(serverId: string | null, userId: string | null): number {
  if (!serverId || !userId) return 0;
  const owner = ownerOf(serverId);
  if (owner === null) return 0;
  const roleIds = memberStore.roleIdsOf(serverId, userId) ?? [];
  return serverPermissions(roleIds, roleStore.roles[serverId] ?? [], owner === userId);
}

export function myPermissions(serverId: string | null): number {
  return permissionsOf(serverId, authStore.user?.id ?? null);
}

export function myChannelPermissions(serverId: string | null, channelId: string): number {
  const userId = authStore.user?.id ?? null;
  const bits = permissionsOf(serverId, userId);
  if (!serverId || !userId) return bits;
  const roleIds = memberStore.roleIdsOf(serverId, userId) ?? [];
  return channelPermissions(bits, roleIds, roleStore.getOverrides(channelId), roleStore.roles[serverId] ?? []);
}

/**
 * Whether the signed-in user is known not to be allowed to send in a server channel: only once the
 * owner, his roles and the server's roles are loaded (the channel's overrides count where they are
 * loaded); while anything is missing he is taken to be allowed, and the server decides.
 */
export function knownUnableToSend(serverId: string, channelId: string): boolean {
  const userId = authStore.user?.id;
  if (!userId || ownerOf(serverId) === null) return false;
  if (memberStore.roleIdsOf(serverId, userId) === null || roleStore.roles[serverId] === undefined) return false;
  return !has(myChannelPermissions(serverId, channelId), Permission.SEND_MESSAGES);
}

/** Whether a sender's "@everyone" and role mentions count; a sender not loaded as a member may not. */
export function senderMayMentionEveryone(serverId: string, senderId: string): boolean {
  const isOwner = ownerOf(serverId) === senderId;
  if (!isOwner && memberStore.roleIdsOf(serverId, senderId) === null) return false;
  return mayMentionEveryone(permissionsOf(serverId, senderId), isOwner);
}

/** The names of the signed-in user's roles in a server. */
export function myRoleNames(serverId: string): string[] {
  const userId = authStore.user?.id;
  if (!userId) return [];
  const roleIds = new Set(memberStore.roleIdsOf(serverId, userId) ?? []);
  return (roleStore.roles[serverId] ?? []).filter((role) => roleIds.has(role.id)).map((role) => role.name);
}

/** Whether the signed-in user may kick or move another member: the right, and a higher rank. */
export function mayActOnMember(serverId: string, targetId: string, flag: PermissionFlag): boolean {
  const actorId = authStore.user?.id;
  const ownerId = ownerOf(serverId);
  if (!actorId || ownerId === null) return false;
  return canActOn({
    actorId,
    targetId,
    ownerId,
    bits: myPermissions(serverId),
    flag,
    members: new Map(memberStore.getMembers(serverId).map((member) => [member.id, member.roles])),
    roles: roleStore.roles[serverId] ?? [],
    excludeSelfAndOwner: true
  });
}
