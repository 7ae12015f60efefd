import { describe, expect, it } from 'vitest';
import { testGif, testMessage } from '$lib/stores/messages/test-message';
import { encodeGifContent } from '$lib/stores/messages/gif';
import type { Message } from '$lib/wire/generated';
import { bodyParts, plainText } from './body-parts';

const gif = encodeGifContent(testGif());
const poll = { question: 'q', options: [], allow_multiple: false, closes_at: null, total_voters: 0, my_votes: [] };
const file = { id: 'f1', filename: 'map.png', content_type: 'image/png', size: 10, width: 1, height: 1, encrypted: false };

describe('message body parts', () => {
  it.each<[string, Partial<Message>, string | null]>([
    ['a text that is its own HTML', { content: 'the spring is past the second fork' }, 'the spring is past the second fork'],
    ['blanks tidied as the body shows them', { content: '  over   the ridge  ' }, 'over the ridge'],
    ['a slash that is no link', { content: 'north/south trail, 3/4 done' }, 'north/south trail, 3/4 done'],
    ['Markdown', { content: 'a **bold** step' }, null],
    ['a character the renderer escapes', { content: 'salt & pepper' }, null],
    ['a mention', { content: 'ask @bob' }, null],
    ['a web link (a card follows)', { content: 'see https://example.com/map' }, null],
    ['an invite link (a card follows)', { content: 'join tovik.app/invite/AbC123' }, null],
    ['emoji alone (drawn large)', { content: '👍👍' }, null],
    ['an attachment after the text', { content: 'the map', attachments: [file] }, null],
    ['a poll', { content: 'where next?', poll }, null],
    ['a GIF', { content: gif }, null],
    ['an empty text', { content: '' }, null]
  ])('%s', (_name, extra, expected) => {
    expect(plainText(testMessage(1, extra))).toBe(expected);
  });

  it('finds the cards of a text and what follows it', () => {
    const parts = bodyParts(testMessage(1, { content: 'see https://example.com/map and tovik.app/invite/AbC123' }));
    expect(parts.embeds).toEqual({ invite: 'AbC123', eventId: null, link: 'https://example.com/map', video: null });
    expect(parts.extras).toBe(true);
    expect(bodyParts(testMessage(2, { content: gif })).gif?.title).toBe('Dancing cat');
  });

  it('is worked out again for the message that replaces an edited one', () => {
    const message = testMessage(1, { content: 'plain words' });
    expect(plainText(message)).toBe('plain words');
    expect(plainText({ ...message, content: 'now **bold**' })).toBeNull();
    expect(bodyParts(message)).toBe(bodyParts(message));
  });
});
