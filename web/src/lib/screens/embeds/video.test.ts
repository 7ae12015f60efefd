import { describe, expect, it } from 'vitest';
import { autoplayUrl, videoOf } from './video';

describe('video links', () => {
  const cases: [string, string | null, string | null, boolean | null, boolean | null][] = [
    // address, provider, id, playable, vertical
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ', 'youtube', 'dQw4w9WgXcQ', true, false],
    ['https://youtu.be/dQw4w9WgXcQ?t=3', 'youtube', 'dQw4w9WgXcQ', true, false],
    ['https://m.youtube.com/shorts/dQw4w9WgXcQ', 'youtube', 'dQw4w9WgXcQ', true, true],
    ['https://www.youtube.com/embed/dQw4w9WgXcQ', 'youtube', 'dQw4w9WgXcQ', true, false],
    ['https://www.youtube.com/watch?v=short', null, null, null, null],
    ['https://www.tiktok.com/@trail/video/7234567890123456789', 'tiktok', '7234567890123456789', true, true],
    ['https://vm.tiktok.com/video/7234567890123', null, null, null, null],
    ['https://www.instagram.com/reel/Cx_Ab-12/', 'instagram', 'Cx_Ab-12', false, true],
    ['https://www.facebook.com/watch?v=123456789', 'facebook', '123456789', false, false],
    ['https://www.facebook.com/trail/videos/987654321/', 'facebook', '987654321', false, false],
    ['https://fb.watch/abcDEF_1/', 'facebook', 'abcDEF_1', false, false],
    ['ftp://youtube.com/watch?v=dQw4w9WgXcQ', null, null, null, null],
    ['https://notyoutube.com/watch?v=dQw4w9WgXcQ', null, null, null, null],
    ['https://example.com/video/1234567', null, null, null, null]
  ];
  it.each(cases)('%s', (address, provider, id, playable, vertical) => {
    const video = videoOf(address);
    expect(video ? [video.provider, video.id, video.playable, video.vertical] : [null, null, null, null]).toEqual([provider, id, playable, vertical]);
  });

  it('embeds YouTube through its privacy-enhanced address with autoplay on click', () => {
    const video = videoOf('https://youtu.be/dQw4w9WgXcQ')!;
    expect(video.embedUrl).toBe('https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ');
    expect(video.thumbnailUrl).toBe('https://i.ytimg.com/vi/dQw4w9WgXcQ/maxresdefault.jpg');
    expect(autoplayUrl(video.embedUrl!)).toBe('https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1');
  });
});
