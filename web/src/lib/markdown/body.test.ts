import { describe, expect, it } from 'vitest';
import { isJumboEmoji, linkEmbedAddress, shownText } from './body';

describe('shownText', () => {
  it.each([
    ['blanks tidied, ends trimmed', '  a   b \t c  \n   d  ', 'a b c\nd'],
    ['event links removed', 'come https://www.tovik.app/event/abcdefghijklmnop1/ tonight', 'come tonight'],
    ['fenced code keeps its indentation', 'see:\n```py\ndef f():\n    return  1\n```', 'see:\n```py\ndef f():\n    return  1\n```'],
    ['an app event link', 'x tovik://event/ABCDEFGHIJKLMNOPQRST y', 'x y']
  ])('%s', (_name, content, shown) => {
    expect(shownText(content)).toBe(shown);
  });
});

describe('isJumboEmoji', () => {
  it.each([
    ['👍', true],
    ['👍🏽', true],
    [' 🎉  🔥 ', true],
    ['👨‍👩‍👧', true],
    ['🇩🇪', true],
    ['❤️', true],
    ['👍 nice', false],
    ['123', false],
    ['', false],
    ['😀'.repeat(16), false]
  ])('%j: %s', (text, jumbo) => {
    expect(isJumboEmoji(text)).toBe(jumbo);
  });
});

describe('linkEmbedAddress', () => {
  it.each([
    ['the first address', 'look https://a.example/x?y=1) and https://b.example', 'https://a.example/x?y=1'],
    ['not inside code', '`https://code.example` ```\nhttps://block.example\n``` http://after.example', 'http://after.example'],
    ['none for an invite link first, even with others after', 'join https://tovik.app/invite/abcd1234 https://other.example', null],
    ['none without an address', 'nothing here', null]
  ])('%s', (_name, content, address) => {
    expect(linkEmbedAddress(content)).toBe(address);
  });
});
