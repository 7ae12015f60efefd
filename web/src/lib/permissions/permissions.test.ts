import { describe, expect, it } from 'vitest';
import {
  ALL_PERMISSIONS,
  Permission as P,
  canActOn,
  channelPermissions,
  has,
  highestPosition,
  nameColor,
  serverPermissions,
  showsEvents,
  suggestsEveryone,
  visibleInChannel
} from './permissions';

const role = (id: string, permissions: number, position: number, extra: { is_default?: boolean; color?: string | null } = {}) => ({
  id,
  permissions,
  position,
  is_default: extra.is_default ?? false,
  color: extra.color ?? null
});

const everyone = role('everyone', P.VIEW_CHANNEL | P.SEND_MESSAGES, 0, { is_default: true });
const mod = role('mod', P.MANAGE_MESSAGES | P.KICK_MEMBERS | P.MOVE_MEMBERS, 5, { color: '#ff0000' });
const helper = role('helper', P.CREATE_INVITE, 3, { color: '#00ff00' });
const admin = role('admin', P.ADMINISTRATOR, 1);
const plain = role('plain', P.MENTION_EVERYONE, 9);
const roles = [everyone, mod, helper, admin, plain];

describe('serverPermissions', () => {
  it.each([
    ['the owner holds every bit', [], roles, true, ALL_PERMISSIONS],
    ['no roles: the default role', [], roles, false, P.VIEW_CHANNEL | P.SEND_MESSAGES],
    ['roles add their bits', ['mod', 'helper'], roles, false, P.VIEW_CHANNEL | P.SEND_MESSAGES | P.MANAGE_MESSAGES | P.KICK_MEMBERS | P.MOVE_MEMBERS | P.CREATE_INVITE],
    ['unknown role ids are skipped', ['gone'], roles, false, P.VIEW_CHANNEL | P.SEND_MESSAGES],
    ['ADMINISTRATOR means every bit', ['admin'], roles, false, ALL_PERMISSIONS],
    ['roles not loaded yet: VIEW_CHANNEL only', ['mod'], [], false, P.VIEW_CHANNEL]
  ])('%s', (_name, memberRoles, serverRoles, isOwner, bits) => {
    expect(serverPermissions(memberRoles, serverRoles, isOwner)).toBe(bits);
  });
});

describe('channelPermissions', () => {
  const base = serverPermissions(['helper'], roles, false);
  it.each([
    ['no overrides keep the server bits', base, ['helper'], [], base],
    ['a deny on the default role removes a bit', base, ['helper'], [{ role_id: 'everyone', allow: 0, deny: P.SEND_MESSAGES }], base & ~P.SEND_MESSAGES],
    ['an allow on a held role wins over a deny', base, ['helper'], [
      { role_id: 'everyone', allow: 0, deny: P.VIEW_CHANNEL },
      { role_id: 'helper', allow: P.VIEW_CHANNEL, deny: 0 }
    ], base],
    ['an override for a role not held changes nothing', base, ['helper'], [{ role_id: 'mod', allow: P.MANAGE_CHANNELS, deny: P.CREATE_INVITE }], base],
    ['ADMINISTRATOR holds every bit whatever is denied', serverPermissions(['admin'], roles, false), ['admin'], [
      { role_id: 'everyone', allow: 0, deny: ALL_PERMISSIONS },
      { role_id: 'admin', allow: 0, deny: ALL_PERMISSIONS }
    ], ALL_PERMISSIONS]
  ])('%s', (_name, serverBits, memberRoles, overrides, bits) => {
    expect(channelPermissions(serverBits, memberRoles, overrides, roles)).toBe(bits);
  });
});

describe('ranking', () => {
  const members = new Map<string, string[]>([
    ['owner', []],
    ['alice', ['mod']],
    ['bob', ['mod']],
    ['carol', ['helper']],
    ['dave', []]
  ]);
  const ask = (actorId: string, targetId: string, flag: number, excludeSelfAndOwner = true) => {
    const bits = serverPermissions(members.get(actorId) ?? [], roles, actorId === 'owner');
    return canActOn({ actorId, targetId, ownerId: 'owner', bits, flag: flag as never, members, roles, excludeSelfAndOwner });
  };

  it.each([
    ['a higher role may kick a lower one', 'alice', 'carol', P.KICK_MEMBERS, true, true],
    ['equal highest positions cannot kick each other', 'alice', 'bob', P.KICK_MEMBERS, true, false],
    ['the owner may act on anyone ranked', 'owner', 'alice', P.KICK_MEMBERS, true, true],
    ['nobody kicks the owner', 'alice', 'owner', P.KICK_MEMBERS, true, false],
    ['nobody kicks themselves', 'alice', 'alice', P.KICK_MEMBERS, true, false],
    ['the bit is needed first', 'carol', 'dave', P.KICK_MEMBERS, true, false],
    ['a target that is not loaded is refused', 'owner', 'stranger', P.KICK_MEMBERS, true, false],
    ['assigning roles has no self exclusion but still ranks', 'owner', 'owner', P.MANAGE_ROLES, false, true],
    ['moving members ranks like kicking', 'alice', 'dave', P.MOVE_MEMBERS, true, true]
  ])('%s', (_name, actor, target, flag, exclude, allowed) => {
    expect(ask(actor, target, flag, exclude)).toBe(allowed);
  });

  it('takes the highest existing role position and the top coloured non-default role', () => {
    expect(highestPosition(['helper', 'mod', 'gone'], roles)).toBe(5);
    expect(highestPosition([], roles)).toBe(0);
    expect(nameColor(['helper', 'mod', 'plain'], roles)).toBe('#ff0000');
    expect(nameColor(['helper'], roles)).toBe('#00ff00');
    expect(nameColor(['plain'], roles)).toBeNull();
  });
});

describe('gates', () => {
  it('show a member in a channel unless the channel hides it from all their roles', () => {
    const hidden = [{ role_id: 'everyone', allow: 0, deny: P.VIEW_CHANNEL }];
    expect(visibleInChannel('dave', [], 'owner', hidden, roles)).toBe(false);
    expect(visibleInChannel('owner', [], 'owner', hidden, roles)).toBe(true);
    expect(visibleInChannel('dave', [], 'owner', [], roles)).toBe(true);
    const allowHelpers = [...hidden, { role_id: 'helper', allow: P.VIEW_CHANNEL, deny: 0 }];
    expect(visibleInChannel('carol', ['helper'], 'owner', allowHelpers, roles)).toBe(true);
  });

  it('the events entry and the "@everyone" suggestion by their bits', () => {
    expect(showsEvents(false, ALL_PERMISSIONS, true)).toBe(false);
    expect(showsEvents(true, P.VIEW_CHANNEL, false)).toBe(false);
    expect(showsEvents(true, P.VIEW_CHANNEL, true)).toBe(true);
    expect(showsEvents(true, P.MANAGE_EVENTS, false)).toBe(true);
    expect(suggestsEveryone(P.ADMINISTRATOR)).toBe(true);
    expect(suggestsEveryone(P.SEND_MESSAGES)).toBe(false);
    expect(has(P.MANAGE_MESSAGES | P.VIEW_CHANNEL, P.MANAGE_MESSAGES)).toBe(true);
  });
});
