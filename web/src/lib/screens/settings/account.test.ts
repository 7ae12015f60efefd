import { describe, expect, it } from 'vitest';
import { deletionConfirmed, isDirty, maskEmail, passwordProblem, profileChanges, profileDraft, recoveryCodesText } from './account';

const user = { display_name: 'Ana', status_text: 'hiking', avatar: 'data:image/png;base64,AAA', header: null };

describe('the profile draft', () => {
  it.each([
    ['untouched', {}, {}],
    ['a new name', { displayName: 'Ana B' }, { display_name: 'Ana B' }],
    ['a status with spaces is trimmed', { statusText: '  camping ' }, { status_text: 'camping' }],
    ['an emptied status is null', { statusText: '   ' }, { status_text: null }],
    ['a removed avatar is null', { avatar: null, avatarRemoved: true }, { avatar: null }],
    ['a new banner', { header: 'data:image/jpeg;base64,BBB' }, { header: 'data:image/jpeg;base64,BBB' }]
  ])('%s', (_name, change, expected) => {
    expect(profileChanges({ ...profileDraft(user), ...change }, user)).toEqual(expected);
  });

  it('is dirty while anything differs or a picture was removed, and clean again when a value returns', () => {
    const draft = profileDraft(user);
    expect(isDirty(draft, user)).toBe(false);
    expect(isDirty({ ...draft, displayName: 'X' }, user)).toBe(true);
    expect(isDirty({ ...draft, displayName: 'Ana' }, user)).toBe(false);
    expect(isDirty({ ...draft, headerRemoved: true }, user)).toBe(true);
  });
});

describe('account texts and checks', () => {
  it.each([
    ['ana@example.test', '*****@example.test'],
    ['no-at-sign', '*****']
  ])('masks %s', (email, shown) => expect(maskEmail(email)).toBe(shown));

  it.each([
    ['seven c', 'seven c', 'New password must be at least 8 characters'],
    ['long enough', 'long enougH', 'New passwords do not match'],
    ['long enough', 'long enough', null]
  ])('a new password %j confirmed as %j', (next, confirmation, problem) => {
    expect(passwordProblem(next, confirmation)).toBe(problem);
  });

  it('writes the recovery file and needs the exact username to delete', () => {
    expect(recoveryCodesText('ana', ['a1', 'b2'])).toBe('Tovik 2FA recovery codes — ana\na1\nb2\n\nEach code works once. Store these somewhere safe.');
    expect(deletionConfirmed('Ana', 'ana')).toBe(false);
    expect(deletionConfirmed('ana', 'ana')).toBe(true);
  });
});
