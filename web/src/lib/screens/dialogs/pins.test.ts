import { describe, expect, it } from 'vitest';
import { encodeGifContent } from '$lib/stores/messages/gif';
import { testGif } from '$lib/stores/messages/test-message';
import { pinnedText, pinTime } from './pins';

const gif = (title: string) => encodeGifContent(testGif({ title }));

describe('pinned message text', () => {
  const cases: [string, string, string][] = [
    ['a text of 250 characters shows its first 200 and "..."', 'x'.repeat(250), `${'x'.repeat(200)}...`],
    ['a text of exactly 200 characters stays whole', 'y'.repeat(200), 'y'.repeat(200)],
    ['a GIF shows its title', gif('Wave'), 'GIF: Wave'],
    ['a GIF without a title shows the provider', gif(''), 'GIF: GIPHY']
  ];
  it.each(cases)('%s', (_, content, shown) => {
    expect(pinnedText(content)).toBe(shown);
  });

  it('shows the time as month, day and 24-hour time', () => {
    const local = new Date(2025, 2, 5, 14, 7).toISOString();
    expect(pinTime(local)).toBe('Mar 5 14:07');
    expect(pinTime('not a time')).toBe('');
  });
});
