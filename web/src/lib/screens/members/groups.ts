// How the member list groups a server's members for the open channel: only those who may view it;
// online members under their first hoisted role (in role order), the other online ones under
// "ONLINE", everybody offline under "OFFLINE"; each group by status, then display name.
//
// Usage:
//   const groups = memberGroups({ members, roles, ownerId, overrides, statusOf });
//   for (const group of groups) group.label, group.members

import { visibleInChannel } from '$lib/permissions/permissions';
import type { ChannelOverride, Role, ServerMember } from '$lib/wire/generated';

export interface MemberGroup {
  key: string;
  /** "SCOUTS — 2", "ONLINE — 5", "OFFLINE — 1". */
  label: string;
  members: ServerMember[];
}

export interface GroupInput {
  members: readonly ServerMember[];
  /** The server's roles in the role store's order (highest first). */
  roles: readonly Role[];
  ownerId: string;
  overrides: readonly ChannelOverride[];
  statusOf: (userId: string) => string;
}

/** "online" first, then "away" and "busy", then the rest. */
export function statusRank(status: string): number {
  if (status === 'online') return 0;
  if (status === 'away' || status === 'busy') return 1;
  return 2;
}

export function memberGroups({ members, roles, ownerId, overrides, statusOf }: GroupInput): MemberGroup[] {
  const shown = members.filter((member) => visibleInChannel(member.id, member.roles, ownerId, overrides, roles));
  const hoisted = roles.filter((role) => role.hoist && !role.is_default);
  const byRole = new Map<string, ServerMember[]>(hoisted.map((role) => [role.id, []]));
  const online: ServerMember[] = [];
  const offline: ServerMember[] = [];
  for (const member of shown) {
    if (statusOf(member.id) === 'offline') {
      offline.push(member);
      continue;
    }
    const first = hoisted.find((role) => member.roles.includes(role.id));
    if (first) byRole.get(first.id)!.push(member);
    else online.push(member);
  }
  const sorted = (list: ServerMember[]) =>
    [...list].sort((a, b) => statusRank(statusOf(a.id)) - statusRank(statusOf(b.id)) || a.display_name.localeCompare(b.display_name));
  const groups: MemberGroup[] = [];
  const add = (key: string, name: string, list: ServerMember[]) => {
    if (list.length > 0) groups.push({ key, label: `${name} — ${list.length}`, members: sorted(list) });
  };
  for (const role of hoisted) add(`role:${role.id}`, role.name.toUpperCase(), byRole.get(role.id)!);
  add('online', 'ONLINE', online);
  add('offline', 'OFFLINE', offline);
  return groups;
}

/** How many members the list shows for the channel. */
export function shownCount(groups: readonly MemberGroup[]): number {
  return groups.reduce((sum, group) => sum + group.members.length, 0);
}
