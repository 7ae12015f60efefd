import { describe, expect, it } from 'vitest';
import { QUICK_ACCESS, replaceShortcodes, searchEmoji } from './emoji';
import { gifFromResult } from './giphy';

describe('emoji', () => {
  it('search by shortcode across categories, or find nothing', () => {
    const found = searchEmoji('  HEART ');
    expect(found.map((category) => category.name)).toEqual(['Smileys', 'Symbols']);
    expect(found[0]!.entries.map((entry) => entry.code)).toEqual(['smiling_face_with_hearts', 'heart_eyes', 'kissing_heart']);
    expect(searchEmoji('zzz')).toEqual([]);
  });

  it.each([
    ['nice :fire: and :thumbsup:', 'nice 🔥 and 👍'],
    [':no_such_code: stays', ':no_such_code: stays'],
    ['time 10:30:00', 'time 10:30:00'],
    [':Fire: needs lower case', ':Fire: needs lower case']
  ])('replace shortcodes in %j', (text, replaced) => {
    expect(replaceShortcodes(text)).toBe(replaced);
  });

  it('quick access reuses category shortcodes', () => {
    expect(QUICK_ACCESS.every((entry) => entry.emoji)).toBe(true);
  });
});

describe('GIF results', () => {
  const media = (name: string) => `https://media1.giphy.com/media/x/${name}`;
  const full = {
    id: 42,
    title: 'Yes',
    url: 'https://giphy.com/gifs/yes-42',
    alt_text: 'a nod',
    images: {
      fixed_height: { url: media('200.gif'), mp4: media('200.mp4'), width: '356', height: '200' },
      original_mp4: { mp4: media('giphy.mp4') },
      preview_gif: { url: media('preview.gif') },
      fixed_height_still: { url: media('200_s.gif') }
    }
  };

  it('take the main rendition, its video, preview and still', () => {
    expect(gifFromResult(full)).toEqual({
      provider: 'giphy',
      version: 1,
      id: '42',
      title: 'Yes',
      mp4Url: media('200.mp4'),
      previewUrl: media('preview.gif'),
      stillUrl: media('200_s.gif'),
      pageUrl: 'https://giphy.com/gifs/yes-42',
      fullUrl: media('giphy.mp4'),
      width: 356,
      height: 200,
      altText: 'a nod'
    });
  });

  it.each([
    ['a missing still uses the preview', { ...full, images: { ...full.images, fixed_height_still: undefined } }, { stillUrl: media('preview.gif') }],
    ['a missing title and size get defaults', { ...full, title: '', images: { ...full.images, fixed_height: { url: media('200.gif'), mp4: media('200.mp4') } } }, { title: 'GIPHY GIF', width: 320, height: 240 }]
  ])('%s', (_name, result, expected) => {
    expect(gifFromResult(result)).toMatchObject(expected);
  });

  it.each([
    ['no video', { ...full, images: { preview_gif: { url: media('p.gif') } } }],
    ['media on another host', { ...full, images: { ...full.images, preview_gif: { url: 'https://cdn.example/p.gif' } } }],
    ['not an object', 'nope']
  ])('drop a result with %s', (_name, result) => {
    expect(gifFromResult(result)).toBeNull();
  });
});
