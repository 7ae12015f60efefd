import { describe, expect, it, vi } from 'vitest';
import { bytesToBase64, deriveChannelKey, displayText, encryptText } from '$lib/crypto/encryption';
import type { Message } from '$lib/wire/generated';
import { ApiError } from '$lib/api/fetch';
import { CATCH_UP_PAGES, MessageStore, TOO_LONG, TOO_LONG_ENCODED, withReaction, type MessageDeps } from './messages.svelte';
import { testMessage } from './test-message';

const DM_KEY = deriveChannelKey(bytesToBase64(new Uint8Array(32).fill(7)), 'dm1');

let nextId = 0;
function message(channel_id: string, sequence: number, extra: Partial<Message> = {}): Message {
  nextId += 1;
  return testMessage(sequence, { id: `m${sequence}-${nextId}`, channel_id, ...extra });
}

/** A channel's history on the "server": sequences 1..count, paged like the real route. */
function history(channelId: string, count: number): Message[] {
  return Array.from({ length: count }, (_, i) => message(channelId, i + 1, { id: `${channelId}-${i + 1}` }));
}

function setup(options: { stored?: Record<string, Message[]>; servers?: Record<string, string>; active?: string | null } = {}) {
  const stored = options.stored ?? {};
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const readStatus = { initFromMessages: vi.fn(), addMention: vi.fn() };
  const sent: { channelId: string; content: string; nonce: string; replyTo: string | null }[] = [];
  let sendAnswer: (channelId: string, content: string, nonce: string, replyTo: string | null) => Promise<Message> = async (
    channelId,
    content,
    nonce,
    replyTo
  ) => message(channelId, 1000 + sent.length, { id: `sent-${sent.length}`, author_id: 'me', content, nonce, reply_to_id: replyTo });
  const deps: MessageDeps = {
    api: {
      messages: {
        list: vi.fn(async (channelId: string, before?: number, limit = 50) => {
          const all = stored[channelId] ?? [];
          const older = before === undefined ? all : all.filter((m) => m.sequence < before);
          return older.slice(Math.max(0, older.length - limit));
        }),
        send: vi.fn(async (channelId: string, content: string, nonce: string, replyTo: string | null) => {
          sent.push({ channelId, content, nonce, replyTo });
          return sendAnswer(channelId, content, nonce, replyTo);
        }),
        edit: vi.fn(async () => undefined),
        delete: vi.fn(async () => undefined),
        pin: vi.fn(async () => undefined),
        unpin: vi.fn(async () => undefined),
        listPinned: vi.fn(async () => [])
      },
      polls: {
        create: vi.fn(async (channelId: string, poll: { content: string; nonce: string }) => message(channelId, 500, { content: poll.content, nonce: poll.nonce })),
        vote: vi.fn(),
        close: vi.fn()
      },
      reactions: { toggle: vi.fn(async () => [{ emoji: '👍', count: 1, users: ['me'] }]) },
      attachments: { upload: vi.fn() }
    },
    ws: { on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as MessageDeps['ws']['on'] },
    readStatus,
    keyFor: (channelId) => (channelId === 'dm1' ? DM_KEY : null),
    prepare: (channelId, text) => (channelId === 'dm1' ? encryptText(text, DM_KEY) : { content: text, nonce: '' }),
    me: () => ({ id: 'me', username: 'bob' }),
    serverOf: (channelId) => options.servers?.[channelId] ?? null,
    activeChannelId: () => options.active ?? null,
    myRoleNames: () => ['Mods'],
    senderMayMentionEveryone: (_serverId, senderId) => senderId === 'owner',
    files: { read: async (file) => new Uint8Array(await file.arrayBuffer()), measure: async () => ({ width: 4, height: 3 }) },
    now: () => new Date('2025-02-02T10:00:00Z')
  };
  const store = new MessageStore(deps);
  return {
    store,
    deps,
    sent,
    readStatus,
    answerSendsWith: (f: typeof sendAnswer) => (sendAnswer = f),
    frame: (type: string, data: unknown) => handlers.get(type)!({ data })
  };
}

const sequences = (store: MessageStore, channelId: string) => store.getMessagesForChannel(channelId).map((m) => m.sequence);

describe('history', () => {
  it('reports older history until a page of older messages comes back empty', async () => {
    const { store } = setup({ stored: { c1: history('c1', 50) } });
    await store.loadForChannel('c1');
    expect(store.getHistoryState('c1')).toEqual({ hasOlder: true, loaded: true, loadingInitial: false, loadingOlder: false });
    expect(await store.loadOlderForChannel('c1')).toBe(0);
    expect(store.getHistoryState('c1').hasOlder).toBe(false);
    expect(await store.loadOlderForChannel('c1')).toBe(0);
  });

  it('pages back 50 at a time, oldest first, and tells the read status', async () => {
    const { store, readStatus } = setup({ stored: { c1: history('c1', 120) } });
    await store.loadForChannel('c1');
    expect(sequences(store, 'c1')).toEqual(Array.from({ length: 50 }, (_, i) => 71 + i));
    expect(await store.loadOlderForChannel('c1')).toBe(50);
    expect(await store.loadOlderForChannel('c1')).toBe(20);
    expect(sequences(store, 'c1')).toEqual(Array.from({ length: 120 }, (_, i) => i + 1));
    expect(store.getHistoryState('c1').hasOlder).toBe(false);
    expect(readStatus.initFromMessages).toHaveBeenCalledTimes(3);
  });

  it('shows the pages of a sealed conversation opened, reply quotes and pins too', async () => {
    const sealed = (sequence: number, text: string, extra: Partial<Message> = {}) =>
      message('dm1', sequence, { id: `dm1-${sequence}`, ...encryptText(text, DM_KEY), ...extra });
    const first = sealed(1, 'first');
    const stored = [first, ...Array.from({ length: 50 }, (_, i) => sealed(i + 2, `line ${i + 2}`))];
    stored[50] = sealed(51, 'answer', { reply_preview: { message_id: first.id, author_id: 'alice', author_name: 'Alice', content: first.content, nonce: first.nonce } });
    const { store, deps } = setup({ stored: { dm1: stored } });
    vi.mocked(deps.api.messages.listPinned).mockResolvedValueOnce([first]);
    await store.loadForChannel('dm1');
    await store.loadOlderForChannel('dm1');
    await store.loadPinned('dm1');
    const shown = store.getMessagesForChannel('dm1');
    expect([shown[0]!.content, shown[1]!.content, shown.at(-1)!.content, shown.at(-1)!.reply_preview?.content]).toEqual(['first', 'line 2', 'answer', 'first']);
    expect(store.getPinnedMessages('dm1').map((m) => m.content)).toEqual(['first']);
  });

  it('keeps what arrived live during the first load and drops older pages on a reload', async () => {
    const { store, deps, frame } = setup({ stored: { c1: history('c1', 120) } });
    await store.loadForChannel('c1');
    await store.loadOlderForChannel('c1');
    let release!: () => void;
    vi.mocked(deps.api.messages.list).mockImplementationOnce(
      (channelId) => new Promise((resolve) => (release = () => resolve(history(channelId, 120).slice(70))))
    );
    const loading = store.loadForChannel('c1');
    expect(await store.loadOlderForChannel('c1')).toBe(0);
    frame('new_message', message('c1', 121, { id: 'live' }));
    release();
    await loading;
    expect(sequences(store, 'c1')).toEqual([...Array.from({ length: 50 }, (_, i) => 71 + i), 121]);
  });

  it('after a reconnection reads back everything after the last held sequence, and only for loaded conversations', async () => {
    const stored = { c1: history('c1', 60), c2: history('c2', 10), c3: history('c3', 5) };
    const { store, deps, frame } = setup({ stored });
    await store.loadForChannel('c1');
    await store.loadForChannel('c2');
    frame('new_message', message('c3', 1, { id: 'c3-1' })); // held live, never loaded
    // While the connection was down (or closed for falling behind): 130 more in c1, none in c2.
    stored.c1 = history('c1', 190);
    vi.mocked(deps.api.messages.list).mockClear();
    const catchingUp = store.catchUpAfterReconnect();
    frame('new_message', stored.c1[185]!); // live again on the new connection meanwhile
    await catchingUp;
    expect(sequences(store, 'c1')).toEqual(Array.from({ length: 50 + 130 }, (_, i) => 11 + i));
    expect(sequences(store, 'c2')).toEqual(Array.from({ length: 10 }, (_, i) => i + 1));
    expect(sequences(store, 'c3')).toEqual([1]);
    const asked = vi.mocked(deps.api.messages.list).mock.calls.map(([channelId, before]) => `${channelId}:${before ?? '-'}`);
    expect(asked.sort()).toEqual(['c1:-', 'c1:141', 'c1:91', 'c2:-']);
  });

  it('shows the newest pages instead of a gap when too much was missed', async () => {
    const stored = { c1: history('c1', 10) };
    const { store } = setup({ stored });
    await store.loadForChannel('c1');
    stored.c1 = history('c1', 10 + 50 * CATCH_UP_PAGES + 5);
    await store.catchUpAfterReconnect();
    const shown = sequences(store, 'c1');
    expect(shown.length).toBe(50 * CATCH_UP_PAGES);
    expect(shown[0]).toBe(16);
    expect(shown.at(-1)).toBe(10 + 50 * CATCH_UP_PAGES + 5);
    expect(store.getHistoryState('c1').hasOlder).toBe(true);
  });

  it('finds a replied-to message by paging back, one search for concurrent asks', async () => {
    const { store, deps } = setup({ stored: { c1: history('c1', 130) } });
    const [a, b] = await Promise.all([store.ensureMessageLoaded('c1', 'c1-5'), store.ensureMessageLoaded('c1', 'c1-5')]);
    expect([a, b]).toEqual([true, true]);
    expect(deps.api.messages.list).toHaveBeenCalledTimes(3);
    expect(await store.ensureMessageLoaded('c1', 'gone')).toBe(false);
  });
});

describe('own messages', () => {
  it.each([
    ['the answer before the echo', false],
    ['the echo before the answer', true]
  ])('appear once when %s arrives first', async (_name, echoFirst) => {
    const { store, frame, answerSendsWith } = setup();
    answerSendsWith(async (channelId, content, nonce) => {
      const stored = message(channelId, 9, { id: 'mine', author_id: 'me', content, nonce });
      if (echoFirst) frame('new_message', stored);
      return stored;
    });
    expect(await store.sendMessage('dm1', 'hello there')).toBe(true);
    if (!echoFirst) frame('new_message', { ...store.getMessagesForChannel('dm1')[0]!, content: 'sealed', nonce: 'x' });
    const list = store.getMessagesForChannel('dm1');
    expect(list.map((m) => m.id)).toEqual(['mine']);
    expect(list[0]!.content).toBe('hello there');
  });

  it('travel sealed in a conversation with a key and in plain text elsewhere', async () => {
    const { store, sent } = setup();
    await store.sendMessage('dm1', 'secret');
    await store.sendMessage('c1', 'open');
    expect(displayText(sent[0]!.content, sent[0]!.nonce, DM_KEY)).toBe('secret');
    expect(sent[1]).toMatchObject({ content: 'open', nonce: '' });
  });

  it.each([
    ['8000 characters go out', 'c1', 'x'.repeat(8000), null],
    ['8001 characters are refused before any request', 'c1', 'x'.repeat(8001), TOO_LONG],
    ['8000 emoji count as 8000 characters', 'c1', '😀'.repeat(3000), null],
    ['text over the server limit once encoded is refused before any request', 'c1', 'é'.repeat(6001), TOO_LONG_ENCODED],
    ['the same text goes out in plain text', 'c1', 'é'.repeat(4500), null],
    ['sealing counts towards the limit', 'dm1', 'é'.repeat(4500), TOO_LONG_ENCODED],
    ['sealed text just within the limit goes out', 'dm1', 'é'.repeat(4484), null]
  ])('%s', async (_name, channelId, text, error) => {
    const { store, sent } = setup();
    expect(await store.sendMessage(channelId, text)).toBe(error === null);
    expect(store.uploadError).toBe(error);
    expect(sent.length).toBe(error === null ? 1 : 0);
  });

  it.each([
    ['a refusal', new ApiError('Missing permission', 403), 'Missing permission'],
    ['a rate limit', new ApiError('Too many requests. Please try again later.', 429, 30), 'Too many requests. Please try again later.'],
    ['a dropped connection', new TypeError('Failed to fetch'), 'Could not reach the server']
  ])('show %s as "Message not sent", keeping the reply for the next attempt and adding nothing', async (_name, failure, text) => {
    const { store, answerSendsWith, frame } = setup();
    const target = message('c1', 1, { id: 'target' });
    frame('new_message', target);
    store.setReplyingTo(store.getMessagesForChannel('c1')[0]!);
    answerSendsWith(async () => {
      throw failure;
    });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await store.sendMessage('c1', 'hi')).toBe(false);
    expect(store.composerError).toEqual({ heading: 'Message not sent', text });
    expect(store.replyingTo?.id).toBe('target');
    expect(store.getMessagesForChannel('c1').map((m) => m.id)).toEqual(['target']);
    logged.mockRestore();
  });

  it('an upload that fails names it, one cancelled shows nothing, and both keep the reply', async () => {
    const { store, deps, frame } = setup();
    frame('new_message', message('c1', 1, { id: 'target' }));
    const file = new File(['bytes'], 'notes.txt', { type: 'text/plain' });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    for (const [failure, shown] of [
      [new ApiError('File too large', 413), { heading: 'Upload failed', text: 'File too large' }],
      [new DOMException('The upload was cancelled', 'AbortError'), null]
    ] as const) {
      store.setReplyingTo(store.getMessagesForChannel('c1')[0]!);
      vi.mocked(deps.api.attachments.upload).mockRejectedValueOnce(failure);
      expect(await store.sendMessageWithAttachment('c1', file, 'caption')).toBe(false);
      expect(store.composerError).toEqual(shown);
      expect(store.replyingTo?.id).toBe('target');
    }
    logged.mockRestore();
  });

  it('carry the shown text of the replied-to message, even when it failed to decrypt', async () => {
    const broken = message('dm1', 3, { id: 'broken', content: 'AAAA', nonce: bytesToBase64(new Uint8Array(24)) });
    const { store, frame, sent } = setup();
    frame('new_message', broken);
    const target = store.getMessagesForChannel('dm1')[0]!;
    expect(target.content).toBe('[decryption failed]');
    store.setReplyingTo(target);
    await store.sendMessage('dm1', 'what?');
    expect(sent[0]!.replyTo).toBe('broken');
    expect(store.replyingTo).toBeNull();
    const reply = store.getMessagesForChannel('dm1').find((m) => m.id !== 'broken')!;
    expect(reply.reply_preview).toMatchObject({ message_id: 'broken', content: '[decryption failed]', author_name: 'Alice' });
  });
});

describe('incoming messages', () => {
  const servers = { c1: 's1', c2: 's1' };
  it.each([
    ['the own username', 'alice', 'hey @bob!', true],
    ['the own username in capitals', 'alice', '@BOB look', true],
    ['a longer name continuing with "-"', 'alice', '@bob-x hi', false],
    ['an at sign right after a letter', 'alice', 'mail me at x@bob', false],
    ['everyone in capitals from a member without the right', 'alice', '@EVERYONE now', false],
    ['everyone in capitals from the owner', 'owner', '@EVERYONE now', true],
    ['a role of mine from a member without the right', 'alice', '@mods please', false],
    ['a role of mine from the owner', 'owner', '@mods please', true],
    ['someone else', 'owner', '@carol hi', false]
  ])('count a mention of %s: %s', (_name, author, content, counted) => {
    const { store, frame, readStatus } = setup({ servers, active: 'c2' });
    const incoming = vi.fn();
    store.hooks.incoming.push(incoming);
    frame('new_message', message('c1', 1, { author_id: author, content }));
    expect(readStatus.addMention).toHaveBeenCalledTimes(counted ? 1 : 0);
    expect(incoming).toHaveBeenCalledWith(expect.objectContaining({ mentionsMe: counted, onScreen: false }));
  });

  it('do not count a mention in the channel on screen, nor in a direct conversation, nor its own', () => {
    const { store, frame, readStatus } = setup({ servers, active: 'c1' });
    const incoming = vi.fn();
    store.hooks.incoming.push(incoming);
    frame('new_message', message('c1', 1, { content: '@bob' }));
    frame('new_message', message('dm1', 2, { ...encryptText('@bob', DM_KEY) }));
    frame('new_message', message('c2', 3, { author_id: 'me', content: '@bob' }));
    expect(readStatus.addMention).not.toHaveBeenCalled();
    expect(incoming.mock.calls.map(([call]) => [call.message.content, call.mentionsMe, call.onScreen])).toEqual([
      ['@bob', true, true],
      ['@bob', false, false]
    ]);
  });

  it('apply edits decoded, deletions, pins and poll results keeping the own votes', () => {
    const { store, frame } = setup();
    frame('new_message', message('dm1', 1, { id: 'a', ...encryptText('first', DM_KEY) }));
    const poll = { question: 'q', options: [], allow_multiple: false, closes_at: null, total_voters: 1, my_votes: ['o1'] };
    frame('new_message', message('dm1', 2, { id: 'p', poll }));
    frame('message_edited', { message_id: 'a', channel_id: 'dm1', ...encryptText('second', DM_KEY), edited_at: 'later' });
    frame('poll_vote_updated', { message_id: 'p', channel_id: 'dm1', poll: { ...poll, total_voters: 2, my_votes: ['o2'] } });
    frame('message_pinned', { channel_id: 'dm1', message_id: 'a', pinned_by: 'x' });
    const [a, p] = store.getMessagesForChannel('dm1');
    expect(a).toMatchObject({ content: 'second', edited_at: 'later', pinned_at: '2025-02-02T10:00:00.000Z', pinned_by: 'x' });
    expect(p!.poll).toMatchObject({ total_voters: 2, my_votes: ['o1'] });
    frame('message_deleted', { message_id: 'a', channel_id: 'dm1' });
    expect(store.getMessagesForChannel('dm1').map((m) => m.id)).toEqual(['p']);
  });
});

describe('optimistic changes', () => {
  it('show an edit at once and restore the old text when it fails', async () => {
    const { store, frame, deps } = setup();
    frame('new_message', message('c1', 1, { id: 'a', author_id: 'me', content: 'old' }));
    vi.mocked(deps.api.messages.edit).mockImplementationOnce(async () => {
      expect(store.getMessagesForChannel('c1')[0]).toMatchObject({ content: 'new', edited_at: '2025-02-02T10:00:00.000Z' });
      throw new Error('x');
    });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.editMessage('c1', 'a', 'new');
    expect(store.getMessagesForChannel('c1')[0]).toMatchObject({ content: 'old', edited_at: null });
    logged.mockRestore();
  });

  it('put a message whose deletion failed back where it was', async () => {
    const { store, frame, deps } = setup();
    for (const sequence of [1, 2, 3]) frame('new_message', message('c1', sequence, { id: `m${sequence}` }));
    vi.mocked(deps.api.messages.delete).mockRejectedValueOnce(new Error('x'));
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.deleteMessage('c1', 'm2');
    expect(store.getMessagesForChannel('c1').map((m) => m.id)).toEqual(['m1', 'm2', 'm3']);
    logged.mockRestore();
  });

  it('toggle a reaction at once, take the answer, and undo it when the request fails', async () => {
    const { store, frame, deps } = setup();
    frame('new_message', message('c1', 1, { id: 'a', reactions: [{ emoji: '🔥', count: 1, users: ['carol'] }] }));
    await store.toggleReaction('c1', 'a', '👍', 'me');
    expect(store.getMessagesForChannel('c1')[0]!.reactions).toEqual([{ emoji: '👍', count: 1, users: ['me'] }]);
    vi.mocked(deps.api.reactions.toggle).mockRejectedValueOnce(new Error('x'));
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.toggleReaction('c1', 'a', '👍', 'me');
    expect(store.getMessagesForChannel('c1')[0]!.reactions).toEqual([{ emoji: '👍', count: 1, users: ['me'] }]);
    logged.mockRestore();
  });

  it.each([
    ['adds a new emoji at the end', [{ emoji: 'a', count: 1, users: ['x'] }], 'b', true, [{ emoji: 'a', count: 1, users: ['x'] }, { emoji: 'b', count: 1, users: ['me'] }]],
    ['adds to an existing emoji', [{ emoji: 'a', count: 1, users: ['x'] }], 'a', true, [{ emoji: 'a', count: 2, users: ['x', 'me'] }]],
    ['does nothing when already listed', [{ emoji: 'a', count: 1, users: ['me'] }], 'a', true, [{ emoji: 'a', count: 1, users: ['me'] }]],
    ['removes and drops an emoji left at 0', [{ emoji: 'a', count: 1, users: ['me'] }], 'a', false, []],
    ['counts the users that remain', [{ emoji: 'a', count: 5, users: ['me', 'x'] }], 'a', false, [{ emoji: 'a', count: 1, users: ['x'] }]]
  ])('a reaction change %s', (_name, reactions, emoji, add, expected) => {
    expect(withReaction(reactions, emoji, 'me', add)).toEqual(expected);
  });
});
