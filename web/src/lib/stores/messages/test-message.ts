// Records for tests: message `sequence` by Alice in channel "c1", and a complete GIF, each with
// `extra` laid over it.

import type { Message } from '$lib/wire/generated';
import type { Gif } from './gif';

export function testMessage(sequence: number, extra: Partial<Message> = {}): Message {
  return {
    id: `m${sequence}`,
    channel_id: 'c1',
    author_id: 'alice',
    author_name: 'Alice',
    author_avatar: null,
    content: `text ${sequence}`,
    nonce: '',
    sequence,
    created_at: '2025-01-01T00:00:00Z',
    edited_at: null,
    reply_to_id: null,
    reply_preview: null,
    attachments: [],
    reactions: [],
    pinned_at: null,
    pinned_by: null,
    is_system: false,
    ...extra
  };
}

export function testGif(extra: Partial<Gif> = {}): Gif {
  return {
    provider: 'giphy',
    version: 1,
    id: 'abc',
    title: 'Dancing cat',
    mp4Url: 'https://media.giphy.com/a.mp4',
    previewUrl: 'https://media.giphy.com/a.gif',
    stillUrl: 'https://media.giphy.com/a_s.gif',
    pageUrl: 'https://giphy.com/gifs/abc',
    width: 480,
    height: 270,
    ...extra
  };
}
