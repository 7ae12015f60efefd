// The rules behind the member context menu and the profile card: what the viewer may do to a member
// (by rank: the highest role position, the owner above everyone), the friendship with them, where
// the menu and the popout go on screen, the status note a save sends and the badges a card shows.
//
// Usage:
//   const rights = menuRights({ viewerId, targetId, ownerId, bits, members, roles, targetInVoice });
//   friendRelation(targetId, myId, friendStore)          // "self" | "friends" | "outgoing" | "incoming" | "none"
//   menuPosition(point, size, viewport);  popoutPosition(point, size, viewport)
//   noteChange(draft, stored)                             // undefined: nothing to send

import { canActOn, has, Permission, type PermissionFlag } from '$lib/permissions/permissions';
import { rankOf } from '$lib/screens/server-settings/server-settings';
import { findBadge, tierLook, tierNumeral } from '$lib/stores/badges/catalogue';
import type { Role } from '$lib/wire/generated';

export interface MenuAsk {
  viewerId: string;
  targetId: string;
  ownerId: string;
  /** The viewer's server permissions. */
  bits: number;
  /** Loaded members: id to role ids. */
  members: ReadonlyMap<string, readonly string[]>;
  roles: readonly Pick<Role, 'id' | 'permissions' | 'position' | 'is_default'>[];
  targetInVoice: boolean;
}

export interface MenuRights {
  manageRoles: boolean;
  kick: boolean;
  disconnect: boolean;
}

export function menuRights(ask: MenuAsk): MenuRights {
  const actOn = (flag: PermissionFlag) =>
    canActOn({ actorId: ask.viewerId, targetId: ask.targetId, ownerId: ask.ownerId, bits: ask.bits, flag, members: ask.members, roles: ask.roles, excludeSelfAndOwner: true });
  // Roles: the owner manages anyone's, himself included; others only those of members ranked below them.
  const rank = (id: string) => rankOf(id, ask.ownerId, ask.members.get(id) ?? [], ask.roles);
  const outranks = ask.viewerId === ask.ownerId || (ask.members.has(ask.targetId) && rank(ask.viewerId) > rank(ask.targetId));
  return {
    manageRoles: has(ask.bits, Permission.MANAGE_ROLES) && outranks,
    kick: actOn(Permission.KICK_MEMBERS),
    disconnect: ask.targetInVoice && actOn(Permission.MOVE_MEMBERS)
  };
}

export type FriendRelation = 'self' | 'friends' | 'outgoing' | 'incoming' | 'none';

interface FriendLists {
  isFriend(userId: string): boolean;
  hasOutgoing(userId: string): boolean;
  hasPending(userId: string): boolean;
}

export function friendRelation(targetId: string, selfId: string | undefined, friends: FriendLists): FriendRelation {
  if (targetId === selfId) return 'self';
  if (friends.isFriend(targetId)) return 'friends';
  if (friends.hasOutgoing(targetId)) return 'outgoing';
  if (friends.hasPending(targetId)) return 'incoming';
  return 'none';
}

export interface Point {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}

const MARGIN = 8;
const inside = (start: number, size: number, room: number) => Math.max(MARGIN, Math.min(start, room - size - MARGIN));

/** The menu opens at the pointer, moved left or up to stay inside the window. */
export function menuPosition(at: Point, size: Size, viewport: Size): Point {
  return { x: inside(at.x, size.width, viewport.width), y: inside(at.y, size.height, viewport.height) };
}

/** The popout opens left of the pointer, or right of it when there is no room on the left. */
export function popoutPosition(at: Point, size: Size, viewport: Size): Point {
  let x = at.x - size.width - MARGIN;
  if (x < MARGIN) x = Math.min(at.x + MARGIN, viewport.width - size.width - MARGIN);
  return { x, y: inside(at.y, size.height, viewport.height) };
}

/** The status note a save sends: the trimmed text, null when emptied, undefined when unchanged. */
export function noteChange(draft: string, stored: string | null): string | null | undefined {
  const note = draft.trim();
  if (note === (stored ?? '').trim()) return undefined;
  return note === '' ? null : note;
}

export interface TrailMarker {
  id: string;
  emoji: string;
  color: string | null;
  title: string;
  numeral: string;
}

/** The user's badges as the card shows them; badges this client does not know are left out. */
export function trailMarkers(held: readonly { badge_id: string; tier: number }[]): TrailMarker[] {
  const markers: TrailMarker[] = [];
  for (const entry of held) {
    const badge = findBadge(entry.badge_id);
    if (!badge) continue;
    const look = tierLook(badge, entry.tier);
    markers.push({ id: badge.id, emoji: look.emoji, color: look.color, title: look.title, numeral: tierNumeral(entry.tier) });
  }
  return markers;
}
