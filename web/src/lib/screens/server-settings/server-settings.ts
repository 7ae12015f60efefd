// The server settings dialog's rules: which pages a user sees, what the Overview's save sends, the
// invite form and how an invite's lifetime reads, how long someone has been a member, and which
// controls the Members page offers for a member (by rank: the highest role position, the owner
// above everyone).
//
// Usage:
//   settingsPages(bits, isOwner)                     // [{ id: 'overview', label: 'Overview' }, ...]
//   overviewChanges(pending, server)                 // {} when nothing changed
//   inviteLifetime(invite, Date.now())               // "EXPIRED", "Never", "1d 1h", "59m"
//   memberControls({ viewerId, targetId, ownerId, bits, members, roles })

import { isExpired, isUsedUp } from '$lib/screens/dialogs/invites';
import { has, highestPosition, Permission } from '$lib/permissions/permissions';
import type { Invite, Role, Server } from '$lib/wire/generated';

export type PageId = 'overview' | 'roles' | 'soundboard' | 'invites' | 'members';

export function settingsPages(bits: number): { id: PageId; label: string }[] {
  const pages: { id: PageId; label: string }[] = [{ id: 'overview', label: 'Overview' }];
  if (has(bits, Permission.MANAGE_ROLES)) pages.push({ id: 'roles', label: 'Roles' });
  if (has(bits, Permission.MANAGE_SOUNDBOARD | Permission.MANAGE_SERVER)) pages.push({ id: 'soundboard', label: 'Soundboard' });
  pages.push({ id: 'invites', label: 'Invites' }, { id: 'members', label: 'Members' });
  return pages;
}

// ---- Overview ----------------------------------------------------------------------------------------

export interface OverviewDraft {
  name: string;
  icon: string | null;
  iconRemoved: boolean;
}

export function overviewDraft(server: Pick<Server, 'name' | 'icon'>): OverviewDraft {
  return { name: server.name, icon: server.icon, iconRemoved: false };
}

/** Only what changed: the name, the new icon, or icon null when it was removed. */
export function overviewChanges(draft: OverviewDraft, server: Pick<Server, 'name' | 'icon'>): { name?: string; icon?: string | null } {
  const fields: { name?: string; icon?: string | null } = {};
  if (draft.name !== server.name) fields.name = draft.name;
  if (draft.iconRemoved) {
    if (server.icon !== null) fields.icon = null;
  } else if (draft.icon !== server.icon) fields.icon = draft.icon;
  return fields;
}

export const AFK_CHOICES = [
  { value: 'off', label: 'Off' },
  { value: '5', label: '5 min' },
  { value: '10', label: '10 min' },
  { value: '15', label: '15 min' },
  { value: 'never', label: 'Never' }
] as const;

/** The server's AFK setting as one of the choices; "5" when unset or unknown. */
export function afkChoice(value: string | null | undefined): string {
  return AFK_CHOICES.some((choice) => choice.value === value) ? value! : '5';
}

// ---- Invites -----------------------------------------------------------------------------------------

export const EXPIRY_CHOICES = [
  { value: '1800', label: '30 minutes' },
  { value: '3600', label: '1 hour' },
  { value: '21600', label: '6 hours' },
  { value: '43200', label: '12 hours' },
  { value: '86400', label: '1 day' },
  { value: '604800', label: '7 days' },
  { value: 'never', label: 'Never' }
] as const;
export const DEFAULT_EXPIRY = '86400';

/** The invite request of the form: a positive use limit, and a lifetime unless "Never". */
export function inviteRequest(maxUses: string, expiry: string): { max_uses?: number; expires_after_seconds?: number } {
  const request: { max_uses?: number; expires_after_seconds?: number } = {};
  const uses = Math.floor(Number(maxUses));
  if (Number.isFinite(uses) && uses > 0) request.max_uses = uses;
  if (expiry !== 'never') request.expires_after_seconds = Number(expiry);
  return request;
}

type InviteLife = Pick<Invite, 'uses' | 'max_uses' | 'expires_at'>;

export function inviteExpired(invite: InviteLife, now: number): boolean {
  return isUsedUp(invite) || isExpired(invite, now);
}

/** "EXPIRED", "Never", or the time left: days and hours past 24 hours, hours and minutes past one. */
export function inviteLifetime(invite: InviteLife, now: number): string {
  if (inviteExpired(invite, now)) return 'EXPIRED';
  if (invite.expires_at === null) return 'Never';
  const minutes = Math.floor((Date.parse(invite.expires_at) - now) / 60_000);
  const hours = Math.floor(minutes / 60);
  if (hours > 24) return `${Math.floor(hours / 24)}d ${hours % 24}h`;
  if (hours >= 1) return `${hours}h ${minutes % 60}m`;
  return `${minutes}m`;
}

export function usesText(invite: Pick<Invite, 'uses' | 'max_uses'>): string {
  return `${invite.uses}/${invite.max_uses ?? '∞'} uses`;
}

// ---- Members -----------------------------------------------------------------------------------------

const DAY_MS = 86_400_000;

/** How long ago someone joined: "today", "12d ago", "3mo ago", "2y ago". */
export function membershipAge(joinedAt: string, now: number): string {
  const days = Math.floor((now - Date.parse(joinedAt)) / DAY_MS);
  if (!(days >= 1)) return 'today';
  if (days < 30) return `${days}d ago`;
  if (days < 365) return `${Math.floor(days / 30)}mo ago`;
  return `${Math.floor(days / 365)}y ago`;
}

/** US English with the month abbreviated ("Mar 4, 2025"); empty when unreadable. */
export function longDate(timestamp: string): string {
  const time = Date.parse(timestamp);
  if (Number.isNaN(time)) return '';
  return new Date(time).toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

export function matchesSearch(member: { username: string; display_name: string }, search: string): boolean {
  const needle = search.trim().toLowerCase();
  return needle === '' || member.username.toLowerCase().includes(needle) || member.display_name.toLowerCase().includes(needle);
}

type RankRole = Pick<Role, 'id' | 'permissions' | 'position' | 'is_default'>;

/** The highest position among the user's roles; the owner ranks above every role. */
export function rankOf(userId: string, ownerId: string, roleIds: readonly string[], roles: readonly RankRole[]): number {
  return userId === ownerId ? Infinity : highestPosition(roleIds, roles);
}

export interface MemberAsk<R extends RankRole = RankRole> {
  viewerId: string;
  targetId: string;
  ownerId: string;
  /** The viewer's server permissions. */
  bits: number;
  /** Loaded members: id to role ids. */
  members: ReadonlyMap<string, readonly string[]>;
  roles: readonly R[];
}

export interface MemberControls<R extends RankRole = RankRole> {
  /** The roles the viewer may tick or untick on the member (none: no boxes). */
  assignable: R[];
  kick: boolean;
}

export function memberControls<R extends RankRole>(ask: MemberAsk<R>): MemberControls<R> {
  const none = { assignable: [], kick: false };
  if (ask.targetId === ask.viewerId || ask.targetId === ask.ownerId) return none;
  const viewerRank = rankOf(ask.viewerId, ask.ownerId, ask.members.get(ask.viewerId) ?? [], ask.roles);
  const targetRank = rankOf(ask.targetId, ask.ownerId, ask.members.get(ask.targetId) ?? [], ask.roles);
  if (!(viewerRank > targetRank)) return none;
  const assignable = has(ask.bits, Permission.MANAGE_ROLES)
    ? ask.roles.filter((role) => !role.is_default && role.position < viewerRank)
    : [];
  return { assignable, kick: has(ask.bits, Permission.KICK_MEMBERS) };
}

/** The member's role list with the role ticked or unticked. */
export function toggledRoles(roleIds: readonly string[], roleId: string): string[] {
  return roleIds.includes(roleId) ? roleIds.filter((id) => id !== roleId) : [...roleIds, roleId];
}
