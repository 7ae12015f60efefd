import { describe, expect, it } from 'vitest';
import { eventIdIn, eventLink, inviteCodeIn, inviteLink, linkInAddress, linkPatterns, publicOriginFrom } from './links';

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

  it('point at the deployment they were made on, and are read back in every form', () => {
    const deployment = linkPatterns('https://chat.example:8443');
    const cases: [string | null, string][] = [
      ['https://chat.example:8443', 'https://chat.example:8443/invite/XyZ123'],
      [null, 'tovik://invite/XyZ123']
    ];
    for (const [origin, link] of cases) {
      expect(inviteLink('XyZ123', origin)).toBe(link);
      expect(inviteCodeIn(link, deployment)).toBe('XyZ123');
    }
    expect(inviteCodeIn('see https://tovik.app/invite/Old123', deployment)).toBe('Old123');
    expect(inviteCodeIn('https://elsewhere.example/invite/XyZ123', deployment)).toBeNull();
    expect(eventLink('abcdefghijklmnop', 'https://chat.example:8443')).toBe('https://chat.example:8443/event/abcdefghijklmnop');
    expect(eventIdIn('https://chat.example:8443/event/abcdefghijklmnop', deployment)).toBe('abcdefghijklmnop');
  });

  it.each([
    ['a built-in address wins', 'https://chat.example/', { protocol: 'http:', origin: 'http://localhost:5173' }, 'https://chat.example'],
    ["a browser page's own origin", undefined, { protocol: 'http:', origin: 'http://localhost:5173' }, 'http://localhost:5173'],
    ["the desktop host's pages: tovik:// links", undefined, { protocol: 'tovik:', origin: 'null' }, null]
  ])('public origin: %s', (_name, configured, page, expected) => {
    expect(publicOriginFrom(configured, page)).toBe(expected);
  });

  it.each([
    ['https://chat.example/invite/AbC123', { kind: 'invite', code: 'AbC123' }],
    ['https://chat.example/invite/AbC123/', { kind: 'invite', code: 'AbC123' }],
    ['tovik://invite/AbC123', { kind: 'invite', code: 'AbC123' }],
    ['https://tovik.app/event/abcdefghijklmnop', { kind: 'event', id: 'abcdefghijklmnop' }],
    ['https://chat.example/invite/AbC123/more', null],
    ['https://chat.example/channels/abc', null]
  ])('the address %s opens %j', (address, expected) => {
    expect(linkInAddress(address, linkPatterns('https://chat.example'))).toEqual(expected);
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
