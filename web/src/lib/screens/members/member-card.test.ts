import { describe, expect, it } from 'vitest';
import { ALL_PERMISSIONS, Permission as P } from '$lib/permissions/permissions';
import { friendRelation, menuPosition, menuRights, noteChange, popoutPosition, trailMarkers } from './member-card';

describe('menu rights', () => {
  const roles = [
    { id: 'everyone', permissions: 0, position: 0, is_default: true },
    { id: 'mod', permissions: 0, position: 2, is_default: false },
    { id: 'admin', permissions: 0, position: 3, is_default: false }
  ];
  const members = new Map<string, string[]>([
    ['owner', []],
    ['mod', ['mod']],
    ['mod2', ['mod']],
    ['plain', []],
    ['admin', ['admin']]
  ]);
  const MOD = P.MANAGE_ROLES | P.KICK_MEMBERS | P.MOVE_MEMBERS;
  const rights = (viewerId: string, targetId: string, bits = MOD, targetInVoice = true) =>
    menuRights({ viewerId, targetId, ownerId: 'owner', bits, members, roles, targetInVoice });

  it.each([
    ['a moderator over a plain member', 'mod', 'plain', MOD, true, { manageRoles: true, kick: true, disconnect: true }],
    ['a moderator over an equal rank', 'mod', 'mod2', MOD, true, { manageRoles: false, kick: false, disconnect: false }],
    ['an admin over the owner', 'admin', 'owner', ALL_PERMISSIONS, true, { manageRoles: false, kick: false, disconnect: false }],
    ['the owner over anyone', 'owner', 'admin', ALL_PERMISSIONS, true, { manageRoles: true, kick: true, disconnect: true }],
    ['the owner over himself: roles only', 'owner', 'owner', ALL_PERMISSIONS, true, { manageRoles: true, kick: false, disconnect: false }],
    ['nobody disconnects someone out of voice', 'owner', 'plain', ALL_PERMISSIONS, false, { manageRoles: true, kick: true, disconnect: false }],
    ['rights follow the bits', 'mod', 'plain', P.KICK_MEMBERS, true, { manageRoles: false, kick: true, disconnect: false }],
    ['a target no longer a member', 'mod', 'gone', MOD, true, { manageRoles: false, kick: false, disconnect: false }]
  ])('%s', (_, viewer, target, bits, inVoice, expected) => {
    expect(rights(viewer, target, bits, inVoice)).toEqual(expected);
  });
});

describe('friendship', () => {
  const lists = {
    isFriend: (id: string) => id === 'f',
    hasOutgoing: (id: string) => id === 'o',
    hasPending: (id: string) => id === 'i'
  };
  it.each([
    ['me', 'self'],
    ['f', 'friends'],
    ['o', 'outgoing'],
    ['i', 'incoming'],
    ['x', 'none']
  ])('%s is %s', (id, relation) => {
    expect(friendRelation(id, 'me', lists)).toBe(relation);
  });
});

describe('placement', () => {
  const viewport = { width: 1280, height: 800 };
  const card = { width: 300, height: 260 };

  it.each([
    [{ x: 100, y: 100 }, { x: 108, y: 100 }],
    [{ x: 900, y: 100 }, { x: 592, y: 100 }],
    [{ x: 1270, y: 700 }, { x: 962, y: 532 }],
    [{ x: 5, y: 2 }, { x: 13, y: 8 }]
  ])('a popout opened at %j goes to %j', (at, place) => {
    expect(popoutPosition(at, card, viewport)).toEqual(place);
  });

  it.each([
    [{ x: 100, y: 100 }, { x: 100, y: 100 }],
    [{ x: 1200, y: 780 }, { x: 1072, y: 592 }],
    [{ x: -5, y: 3 }, { x: 8, y: 8 }]
  ])('a menu opened at %j goes to %j', (at, place) => {
    expect(menuPosition(at, { width: 200, height: 200 }, viewport)).toEqual(place);
  });
});

describe('the status note', () => {
  it.each([
    ['on a hike', 'on a hike', undefined],
    ['  on a hike ', 'on a hike', undefined],
    ['', 'on a hike', null],
    ['   ', null, undefined],
    [' back soon ', null, 'back soon']
  ])('draft %j over %j sends %j', (draft, stored, sent) => {
    expect(noteChange(draft, stored)).toBe(sent);
  });
});

describe('trail markers', () => {
  it('skip unknown badges and mark tiers two and three and above', () => {
    const markers = trailMarkers([
      { badge_id: 'bughunter', tier: 5 },
      { badge_id: 'no-such-badge', tier: 1 },
      { badge_id: 'bughunter', tier: 2 },
      { badge_id: 'lighthouse', tier: 1 }
    ]);
    expect(markers.map((marker) => [marker.id, marker.numeral])).toEqual([
      ['bughunter', 'III'],
      ['bughunter', 'II'],
      ['lighthouse', '']
    ]);
  });
});
