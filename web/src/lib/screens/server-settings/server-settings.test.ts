import { describe, expect, it } from 'vitest';
import { ALL_PERMISSIONS, Permission as P } from '$lib/permissions/permissions';
import {
  afkChoice,
  inviteLifetime,
  inviteRequest,
  memberControls,
  membershipAge,
  overviewChanges,
  overviewDraft,
  settingsPages,
  toggledRoles
} from './server-settings';

const NOW = Date.UTC(2025, 5, 1, 12);
const at = (ms: number) => new Date(NOW + ms).toISOString();
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

describe('pages', () => {
  it.each([
    [0, ['overview', 'invites', 'members']],
    [P.MANAGE_ROLES, ['overview', 'roles', 'invites', 'members']],
    [P.MANAGE_SERVER, ['overview', 'soundboard', 'invites', 'members']],
    [ALL_PERMISSIONS, ['overview', 'roles', 'soundboard', 'invites', 'members']]
  ])('bits %i show %j', (bits, pages) => {
    expect(settingsPages(bits).map((page) => page.id)).toEqual(pages);
  });
});

describe('the Overview save', () => {
  const server = { name: 'Trail Crew', icon: 'data:image/jpeg;base64,AAA' };

  it('sends only what changed, a removed icon as null, and nothing once the name is typed back', () => {
    const draft = overviewDraft(server);
    expect(overviewChanges(draft, server)).toEqual({});
    expect(overviewChanges({ ...draft, name: 'Trail Crew 2' }, server)).toEqual({ name: 'Trail Crew 2' });
    expect(overviewChanges({ ...draft, icon: null, iconRemoved: true }, server)).toEqual({ icon: null });
    expect(overviewChanges({ ...draft, icon: 'data:image/jpeg;base64,BBB' }, server)).toEqual({ icon: 'data:image/jpeg;base64,BBB' });
    expect(overviewChanges({ ...draft, name: 'Trail Crew' }, server)).toEqual({});
  });

  it('reads an unset or unknown AFK timeout as five minutes', () => {
    expect(['off', '15', 'never', '', 'bogus'].map(afkChoice)).toEqual(['off', '15', 'never', '5', '5']);
  });
});

describe('invites', () => {
  it.each([
    [{ uses: 3, max_uses: 3, expires_at: null }, 'EXPIRED'],
    [{ uses: 0, max_uses: null, expires_at: at(-MIN) }, 'EXPIRED'],
    [{ uses: 0, max_uses: null, expires_at: null }, 'Never'],
    [{ uses: 2, max_uses: 3, expires_at: at(25 * HOUR) }, '1d 1h'],
    [{ uses: 0, max_uses: null, expires_at: at(24 * HOUR) }, '24h 0m'],
    [{ uses: 0, max_uses: null, expires_at: at(90 * MIN) }, '1h 30m'],
    [{ uses: 0, max_uses: null, expires_at: at(59 * MIN + 30_000) }, '59m'],
    [{ uses: 0, max_uses: null, expires_at: at(7 * DAY) }, '7d 0h']
  ])('%j reads %s', (invite, text) => {
    expect(inviteLifetime(invite, NOW)).toBe(text);
  });

  it.each([
    ['', '86400', { expires_after_seconds: 86400 }],
    ['0', 'never', {}],
    ['5', '1800', { max_uses: 5, expires_after_seconds: 1800 }],
    ['-2', 'never', {}],
    ['abc', '3600', { expires_after_seconds: 3600 }]
  ])('form max uses %j and expiry %s send %j', (uses, expiry, request) => {
    expect(inviteRequest(uses, expiry)).toEqual(request);
  });
});

describe('members', () => {
  it.each([
    [0, 'today'],
    [DAY - 1, 'today'],
    [DAY, '1d ago'],
    [29 * DAY, '29d ago'],
    [30 * DAY, '1mo ago'],
    [364 * DAY, '12mo ago'],
    [365 * DAY, '1y ago'],
    [800 * DAY, '2y ago']
  ])('joined %i ms ago: %s', (ago, text) => {
    expect(membershipAge(at(-ago), NOW)).toBe(text);
  });

  const roles = [
    { id: 'everyone', permissions: 0, position: 0, is_default: true },
    { id: 'helper', permissions: 0, position: 1, is_default: false },
    { id: 'mod', permissions: P.MANAGE_ROLES | P.KICK_MEMBERS, position: 2, is_default: false },
    { id: 'admin', permissions: P.ADMINISTRATOR, position: 3, is_default: false }
  ];
  const members = new Map<string, string[]>([
    ['owner', []],
    ['mod', ['mod']],
    ['mod2', ['mod', 'helper']],
    ['helper', ['helper']],
    ['plain', []],
    ['admin', ['admin']]
  ]);
  const ask = (viewerId: string, targetId: string, bits: number) => {
    const controls = memberControls({ viewerId, targetId, ownerId: 'owner', bits, members, roles });
    return { roles: controls.assignable.map((role) => role.id), kick: controls.kick };
  };
  const MOD = P.MANAGE_ROLES | P.KICK_MEMBERS;

  it.each([
    ['a moderator ticks only roles below his own and kicks lower members', 'mod', 'helper', MOD, { roles: ['helper'], kick: true }],
    ['nothing on an equal rank', 'mod', 'mod2', MOD, { roles: [], kick: false }],
    ['nothing on a higher rank', 'mod', 'admin', ALL_PERMISSIONS, { roles: [], kick: false }],
    ['nothing on the owner', 'admin', 'owner', ALL_PERMISSIONS, { roles: [], kick: false }],
    ['nothing on oneself', 'owner', 'owner', ALL_PERMISSIONS, { roles: [], kick: false }],
    ['the owner ticks every role but the default', 'owner', 'admin', ALL_PERMISSIONS, { roles: ['helper', 'mod', 'admin'], kick: true }],
    ['kicking without role rights', 'mod', 'plain', P.KICK_MEMBERS, { roles: [], kick: true }],
    ['roles without kicking', 'mod', 'plain', P.MANAGE_ROLES, { roles: ['helper'], kick: false }]
  ])('%s', (_, viewer, target, bits, expected) => {
    expect(ask(viewer, target, bits)).toEqual(expected);
  });

  it('a tick adds the role and a second one takes it away', () => {
    expect(toggledRoles(['a'], 'b')).toEqual(['a', 'b']);
    expect(toggledRoles(['a', 'b'], 'a')).toEqual(['b']);
  });
});
