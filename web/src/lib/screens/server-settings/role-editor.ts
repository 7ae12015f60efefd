// The role editor's rules: the palette and the permission rows, the colour test and the custom
// colour, which roles the user may edit, and what saving a role sends.
//
// Usage:
//   customColor('7DF9FF')                                    // "#7df9ff"; null when not a colour
//   mayEditRole(role, rank)                                  // rank: rankOf(...) of the user
//   const result = roleSave(draft, role, heldBits);          // { fields } or { refusal }

import { Permission } from '$lib/permissions/permissions';
import type { Role } from '$lib/wire/generated';

export const PALETTE = ['#e74c3c', '#e67e22', '#f1c40f', '#2ecc71', '#1abc9c', '#3498db', '#9b59b6', '#e91e63'] as const;

export const PERMISSION_ROWS = [
  { flag: Permission.VIEW_CHANNEL, label: 'VIEW CHANNELS', hint: 'See channels and read message history' },
  { flag: Permission.SEND_MESSAGES, label: 'SEND MESSAGES', hint: 'Post messages in text channels' },
  {
    flag: Permission.MENTION_EVERYONE,
    label: 'Mention @everyone & roles',
    hint: 'Allow members with this role to notify everyone (or a whole role) with @everyone / @role in a message.'
  },
  { flag: Permission.CREATE_INVITE, label: 'CREATE INVITE', hint: 'Create invite links to this server' },
  { flag: Permission.MANAGE_CHANNELS, label: 'MANAGE CHANNELS', hint: 'Create, edit, and delete channels' },
  { flag: Permission.MANAGE_MESSAGES, label: 'MANAGE MESSAGES', hint: "Delete and pin other members' messages" },
  { flag: Permission.MOVE_MEMBERS, label: 'MOVE MEMBERS', hint: 'Move or disconnect members in voice channels' },
  { flag: Permission.KICK_MEMBERS, label: 'KICK MEMBERS', hint: 'Remove members from the server' },
  { flag: Permission.MANAGE_ROLES, label: 'MANAGE ROLES', hint: 'Create and edit roles ranked below their own' },
  { flag: Permission.MANAGE_SERVER, label: 'MANAGE SERVER', hint: 'Edit server name, icon, and invites' },
  { flag: Permission.CREATE_EVENTS, label: 'CREATE EVENTS', hint: 'Create scheduled events and manage ones they created' },
  { flag: Permission.MANAGE_EVENTS, label: 'MANAGE EVENTS', hint: "Edit, start, and cancel any member's scheduled events" },
  { flag: Permission.MANAGE_SOUNDBOARD, label: 'MANAGE SOUNDBOARD', hint: 'Add, edit, and delete soundboard sounds' },
  { flag: Permission.ADMINISTRATOR, label: 'ADMINISTRATOR', hint: 'Every permission, bypasses channel overrides' }
] as const;

export const GRANT_REFUSAL = 'You can only change permissions you hold yourself.';

export function isRoleColor(text: string): boolean {
  return /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(text);
}

/** A typed colour with or without "#", in lower case; null when it is not one. */
export function customColor(text: string): string | null {
  const trimmed = text.trim();
  const candidate = trimmed.startsWith('#') ? trimmed : `#${trimmed}`;
  return isRoleColor(candidate) ? candidate.toLowerCase() : null;
}

/** The owner (rank Infinity) edits every role, anyone else only roles below their highest one. */
export function mayEditRole(role: Pick<Role, 'position'>, rank: number): boolean {
  return role.position < rank;
}

export interface RoleDraft {
  name: string;
  color: string | null;
  permissions: number;
  hoist: boolean;
}

type StoredRole = Pick<Role, 'name' | 'color' | 'permissions' | 'hoist'>;

export function roleDraft(role: StoredRole): RoleDraft {
  return { name: role.name, color: role.color, permissions: role.permissions, hoist: role.hoist };
}

export type RoleFields = Partial<RoleDraft>;

/** What saving sends: the changed fields, or a refusal when a changed bit is one the user lacks. */
export function roleSave(draft: RoleDraft, role: StoredRole, held: number): { fields: RoleFields } | { refusal: string } {
  const fields: RoleFields = {};
  if (draft.name !== role.name) fields.name = draft.name;
  if (draft.color !== role.color) fields.color = draft.color;
  if (draft.hoist !== role.hoist) fields.hoist = draft.hoist;
  if (draft.permissions !== role.permissions) {
    if ((draft.permissions ^ role.permissions) & ~held) return { refusal: GRANT_REFUSAL };
    fields.permissions = draft.permissions;
  }
  return { fields };
}

/** How many members hold the role; everyone holds the default one. */
export function memberCount(role: Pick<Role, 'id' | 'is_default'>, members: readonly { roles: readonly string[] }[]): number {
  return role.is_default ? members.length : members.filter((member) => member.roles.includes(role.id)).length;
}
