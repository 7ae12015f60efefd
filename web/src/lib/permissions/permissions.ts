// The signed-in user's rights in a server, computed from the roles and members the client has loaded.
//
// The same fourteen bits as the chat server's permission engine. The chat server stays the authority:
// these only decide which controls to offer, and every action is checked again there.
//
// Usage:
//   const bits = serverPermissions(member?.roles ?? [], roles, server.owner_id === me);
//   if (has(bits, Permission.MANAGE_MESSAGES)) ...   // show "Pin"
//   const inChannel = channelPermissions(bits, member.roles, overrides, roles);
//   canActOn({ actorId, targetId, ownerId, bits, flag: Permission.KICK_MEMBERS, members, roles, excludeSelfAndOwner: true })

import type { ChannelOverride, Role } from '$lib/wire/generated';

export const Permission = {
  VIEW_CHANNEL: 1,
  MANAGE_CHANNELS: 2,
  MANAGE_MESSAGES: 4,
  KICK_MEMBERS: 8,
  MANAGE_ROLES: 16,
  MANAGE_SERVER: 32,
  ADMINISTRATOR: 64,
  SEND_MESSAGES: 128,
  CREATE_INVITE: 256,
  MOVE_MEMBERS: 512,
  MENTION_EVERYONE: 1024,
  CREATE_EVENTS: 2048,
  MANAGE_EVENTS: 4096,
  MANAGE_SOUNDBOARD: 8192
} as const;

export type PermissionFlag = (typeof Permission)[keyof typeof Permission];

export const ALL_PERMISSIONS = 16383;

type RoleBits = Pick<Role, 'id' | 'permissions' | 'position' | 'is_default'>;
type OverrideBits = Pick<ChannelOverride, 'role_id' | 'allow' | 'deny'>;

/** Whether the two bit sets share at least one bit. */
export function has(bits: number, flag: number): boolean {
  return (bits & flag) !== 0;
}

export function serverPermissions(memberRoleIds: readonly string[], roles: readonly RoleBits[], isOwner: boolean): number {
  if (isOwner) return ALL_PERMISSIONS;
  const defaultRole = roles.find((role) => role.is_default);
  let bits = defaultRole ? defaultRole.permissions : Permission.VIEW_CHANNEL;
  for (const id of memberRoleIds) {
    const role = roles.find((candidate) => candidate.id === id);
    if (role) bits |= role.permissions;
  }
  return has(bits, Permission.ADMINISTRATOR) ? ALL_PERMISSIONS : bits;
}

export function channelPermissions(
  serverBits: number,
  memberRoleIds: readonly string[],
  overrides: readonly OverrideBits[],
  roles: readonly RoleBits[]
): number {
  if (has(serverBits, Permission.ADMINISTRATOR)) return ALL_PERMISSIONS;
  if (overrides.length === 0) return serverBits;
  const held = new Set(memberRoleIds);
  const defaultRole = roles.find((role) => role.is_default);
  if (defaultRole) held.add(defaultRole.id);
  let allow = 0;
  let deny = 0;
  for (const override of overrides) {
    if (!held.has(override.role_id)) continue;
    allow |= override.allow;
    deny |= override.deny;
  }
  return (serverBits & ~deny) | allow;
}

/** The largest position among the member's roles that exist; 0 when none. */
export function highestPosition(memberRoleIds: readonly string[], roles: readonly RoleBits[]): number {
  let highest = 0;
  for (const id of memberRoleIds) {
    const role = roles.find((candidate) => candidate.id === id);
    if (role && role.position > highest) highest = role.position;
  }
  return highest;
}

/** The colour of the member's highest-positioned coloured role other than the default one. */
export function nameColor(
  memberRoleIds: readonly string[],
  roles: readonly Pick<Role, 'id' | 'position' | 'is_default' | 'color'>[]
): string | null {
  let best: { position: number; color: string } | null = null;
  for (const id of memberRoleIds) {
    const role = roles.find((candidate) => candidate.id === id);
    if (!role || role.is_default || !role.color) continue;
    if (!best || role.position > best.position) best = { position: role.position, color: role.color };
  }
  return best?.color ?? null;
}

export interface ActOnMember {
  actorId: string;
  targetId: string;
  ownerId: string;
  /** The actor's server permissions. */
  bits: number;
  flag: PermissionFlag;
  /** Loaded members: id to role ids. */
  members: ReadonlyMap<string, readonly string[]>;
  roles: readonly RoleBits[];
  /** Kicking and moving exclude oneself and the owner as targets; assigning roles does not. */
  excludeSelfAndOwner: boolean;
}

/** The ranking rule for acting on another member. */
export function canActOn(ask: ActOnMember): boolean {
  if (!has(ask.bits, ask.flag)) return false;
  const targetRoles = ask.members.get(ask.targetId);
  if (!targetRoles) return false;
  if (ask.excludeSelfAndOwner && (ask.targetId === ask.actorId || ask.targetId === ask.ownerId)) return false;
  if (ask.actorId === ask.ownerId) return true;
  const actorRoles = ask.members.get(ask.actorId) ?? [];
  return highestPosition(actorRoles, ask.roles) > highestPosition(targetRoles, ask.roles);
}

/** Whether a member shows in the member list of a channel. */
export function visibleInChannel(
  memberId: string,
  memberRoleIds: readonly string[],
  ownerId: string,
  overrides: readonly OverrideBits[],
  roles: readonly RoleBits[]
): boolean {
  if (memberId === ownerId || overrides.length === 0) return true;
  const bits = serverPermissions(memberRoleIds, roles, false);
  return has(channelPermissions(bits, memberRoleIds, overrides, roles), Permission.VIEW_CHANNEL);
}

/** Whether a sender's "@everyone" and role mentions count: the owner, or MENTION_EVERYONE. */
export function mayMentionEveryone(bits: number, isOwner: boolean): boolean {
  return isOwner || has(bits, Permission.MENTION_EVERYONE);
}

/** The composer suggests "@everyone" with MENTION_EVERYONE or ADMINISTRATOR. */
export function suggestsEveryone(bits: number): boolean {
  return has(bits, Permission.MENTION_EVERYONE | Permission.ADMINISTRATOR);
}

/** Whether the events entry of a server shows. */
export function showsEvents(eventsEnabled: boolean, bits: number, hasScheduledOrActiveEvent: boolean): boolean {
  return eventsEnabled && (has(bits, Permission.CREATE_EVENTS | Permission.MANAGE_EVENTS) || hasScheduledOrActiveEvent);
}
