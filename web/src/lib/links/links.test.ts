import { describe, expect, it } from 'vitest';
import { eventIdIn, inviteCodeIn, inviteLink } from './links';

describe('invite links', () => {
  it.each([
    ['https://tovik.app/invite/AbC_12-x', 'AbC_12-x'],
    ['join me: tovik.app/invite/abcd now', 'abcd'],
    ['HTTP://TOVIK.APP/INVITE/Code1', 'Code1'],
    ['https://tovik.app/invite/abc', null],
    [`https://tovik.app/invite/${'a'.repeat(65)}`, null],
    ['https://nottovik.app/invite/abcd', null],
    ['abcd1234', null]
  ])('%s gives %s', (text, code) => {
    expect(inviteCodeIn(text)).toBe(code);
  });

  it('are built on the product domain', () => {
    expect(inviteLink('XyZ123')).toBe('https://tovik.app/invite/XyZ123');
    expect(inviteCodeIn(inviteLink('XyZ123'))).toBe('XyZ123');
  });
});

describe('event links', () => {
  it.each([
    ['tovik://event/abcdefghijklmnop', 'abcdefghijklmnop'],
    ['https://www.tovik.app/event/ABCDEFGHIJKLMNOP/', 'ABCDEFGHIJKLMNOP'],
    ['https://tovik.app/event/short', null],
    ['ftp://tovik.app/event/abcdefghijklmnop', null]
  ])('%s gives %s', (text, id) => {
    expect(eventIdIn(text)).toBe(id);
  });
});
