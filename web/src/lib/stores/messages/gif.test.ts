import { describe, expect, it } from 'vitest';
import { encodeGifContent, messageLabel, parseGifContent } from './gif';
import { testGif } from './test-message';

const gif = testGif();

describe('GIF messages', () => {
  it.each([
    ['a complete GIF', encodeGifContent(gif), true],
    ['an optional full address', encodeGifContent({ ...gif, fullUrl: 'https://media.giphy.com/full.mp4' }), true],
    ['a video address over http', encodeGifContent({ ...gif, mp4Url: 'http://media.giphy.com/a.mp4' }), false],
    ['a full address that is not https', encodeGifContent({ ...gif, fullUrl: 'javascript:alert(1)' }), false],
    ['an address on another host', encodeGifContent({ ...gif, previewUrl: 'https://tracker.example/a.gif' }), false],
    ['a host that only ends like the provider', encodeGifContent({ ...gif, stillUrl: 'https://evilgiphy.com/a.gif' }), false],
    ['another version', encodeGifContent({ ...gif, version: 2 as 1 }), false],
    ['a zero width', encodeGifContent({ ...gif, width: 0 }), false],
    ['a title that is not text', encodeGifContent({ ...gif, title: 5 as unknown as string }), false],
    ['broken JSON', 'tovik:giphy:v1:{nope', false],
    ['an ordinary text', 'hello', false]
  ])('%s: %s', (_name, content, isGif) => {
    expect(parseGifContent(content) !== null).toBe(isGif);
    expect(messageLabel(content)).toBe(isGif ? 'GIF: Dancing cat' : content);
  });

  it('labels a GIF without a title as GIPHY', () => {
    expect(messageLabel(encodeGifContent({ ...gif, title: '' }))).toBe('GIF: GIPHY');
  });
});
