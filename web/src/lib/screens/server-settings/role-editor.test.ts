import { describe, expect, it } from 'vitest';
import { Permission as P } from '$lib/permissions/permissions';
import { customColor, GRANT_REFUSAL, mayEditRole, memberCount, roleDraft, roleSave } from './role-editor';

describe('custom colours', () => {
  it.each([
    ['7DF9FF', '#7df9ff'],
    ['  #ABC ', '#abc'],
    ['#1a2b3c', '#1a2b3c'],
    ['12345', null],
    ['#12g', null],
    ['', null],
    ['##abc', null]
  ])('%j becomes %j', (typed, color) => {
    expect(customColor(typed)).toBe(color);
  });
});

describe('editing roles', () => {
  it('a user whose highest role is at 5 edits roles 1 to 4; the owner edits all', () => {
    expect([1, 4, 5, 6].map((position) => mayEditRole({ position }, 5))).toEqual([true, true, false, false]);
    expect(mayEditRole({ position: 99 }, Infinity)).toBe(true);
  });

  const stored = { name: 'Helpers', color: null, permissions: P.SEND_MESSAGES | P.MANAGE_SERVER, hoist: false };
  const held = P.SEND_MESSAGES | P.MANAGE_MESSAGES | P.MANAGE_ROLES;

  it.each([
    ['nothing changed sends nothing', {}, { fields: {} }],
    ['the changed fields only', { name: 'Crew', color: '#3498db', hoist: true }, { fields: { name: 'Crew', color: '#3498db', hoist: true } }],
    [
      'a held bit may change while an unheld stored bit stays',
      { permissions: stored.permissions | P.MANAGE_MESSAGES },
      { fields: { permissions: stored.permissions | P.MANAGE_MESSAGES } }
    ],
    ['an unheld stored bit cannot be taken away', { permissions: P.SEND_MESSAGES }, { refusal: GRANT_REFUSAL }],
    ['an unheld bit cannot be granted', { permissions: stored.permissions | P.KICK_MEMBERS }, { refusal: GRANT_REFUSAL }]
  ])('%s', (_, change, result) => {
    expect(roleSave({ ...roleDraft(stored), ...change }, stored, held)).toEqual(result);
  });

  it('counts everybody for the default role and holders for the others', () => {
    const members = [{ roles: ['a'] }, { roles: ['a', 'b'] }, { roles: [] }];
    expect(memberCount({ id: 'x', is_default: true }, members)).toBe(3);
    expect(memberCount({ id: 'a', is_default: false }, members)).toBe(2);
  });
});
