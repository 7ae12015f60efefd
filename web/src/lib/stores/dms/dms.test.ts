import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deriveChannelKey, encryptText } from '$lib/crypto/encryption';
import type { DmChannelResponse } from '$lib/wire/generated';
import { DmStore, type DmDeps } from './dms.svelte';

const KEY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=';

function dm(id: string, other: string, extra: Partial<DmChannelResponse> = {}): DmChannelResponse {
  return {
    id,
    other_user: { id: other, username: other, display_name: other.toUpperCase(), avatar: null, created_at: '2025-01-01T00:00:00Z' },
    last_message: null,
    encryption_key: null,
    created_at: '2025-01-01T00:00:00Z',
    status: 'accepted',
    requester_id: null,
    last_sequence: null,
    ...extra
  };
}

const request = (id: string, from: string, extra: Partial<DmChannelResponse> = {}) => dm(id, from, { status: 'pending', requester_id: from, ...extra });

function setup(options: { open?: DmChannelResponse[]; requests?: DmChannelResponse[]; assistant?: boolean } = {}) {
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const seeded: [string, number][] = [];
  const calls: string[] = [];
  let assistant = options.assistant ?? false;
  const deps: DmDeps = {
    dms: {
      list: vi.fn(async () => options.open ?? []),
      requests: vi.fn(async () => options.requests ?? []),
      create: vi.fn(async (userId: string) => dm(`dm-${userId}`, userId)),
      accept: vi.fn(async (id: string) => dm(id, 'stranger')),
      reportSpam: vi.fn(async () => undefined),
      blocked: vi.fn(async () => [dm('b1', 'pest', { status: 'blocked' })]),
      unblock: vi.fn(async (id: string) => dm(id, 'pest'))
    },
    ws: { on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as DmDeps['ws']['on'] },
    readStatus: {
      seedLatest: (id: string, sequence: number) => void seeded.push([id, sequence]),
      setActive: (id: string | null) => void calls.push(`read-active:${id}`),
      markAsRead: (id: string) => void calls.push(`read:${id}`)
    },
    channels: { deselect: () => void calls.push('deselect-channel') },
    ui: {
      switchToHome: () => void calls.push('home'),
      setHomeSection: (section: string) => void calls.push(`section:${section}`),
      viewVoiceChannel: (id: string | null) => void calls.push(`voice-view:${id}`)
    },
    assistantEnabled: () => assistant,
    keyFor: (id: string) => deriveChannelKey(KEY, id)
  };
  const store = new DmStore(deps);
  const frame = (type: string, data: unknown) => handlers.get(type)!({ data });
  return { store, deps, frame, seeded, calls, setAssistant: (on: boolean) => (assistant = on) };
}

const ids = (list: readonly { id: string }[]) => list.map((entry) => entry.id);

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe('conversation frames', () => {
  const cases: {
    name: string;
    open?: DmChannelResponse[];
    requests?: DmChannelResponse[];
    frames: [string, unknown][];
    dms: string[];
    requested: string[];
  }[] = [
    {
      name: 'a request from another user goes to the front of requests, not into dms',
      open: [dm('a', 'ann')],
      frames: [['dm_channel_created', request('r', 'rex')]],
      dms: ['a'],
      requested: ['r']
    },
    {
      name: 'the user\'s own pending request and an accepted conversation go to the front of dms',
      open: [dm('a', 'ann')],
      frames: [
        ['dm_channel_created', dm('mine', 'zed', { status: 'pending', requester_id: 'me' })],
        ['dm_channel_created', dm('b', 'bea')]
      ],
      dms: ['b', 'mine', 'a'],
      requested: []
    },
    {
      name: 'an accepted copy of a request leaves requests for dms; a newer copy replaces the older',
      requests: [request('r', 'rex'), request('q', 'quin')],
      frames: [
        ['dm_channel_created', dm('r', 'rex')],
        ['dm_channel_created', request('q', 'quin', { last_sequence: 4 })]
      ],
      dms: ['r'],
      requested: ['q']
    },
    {
      name: 'a message bumps its conversation within its own list',
      open: [dm('a', 'ann'), dm('b', 'bea')],
      requests: [request('r', 'rex'), request('q', 'quin')],
      frames: [
        ['new_message', { id: 'm1', channel_id: 'b', author_id: 'bea', content: 'hi', nonce: '', sequence: 1, created_at: 't' }],
        ['new_message', { id: 'm2', channel_id: 'q', author_id: 'quin', content: 'yo', nonce: '', sequence: 1, created_at: 't' }],
        ['new_message', { id: 'm3', channel_id: 'server-channel', author_id: 'x', content: 'no', nonce: '', sequence: 9, created_at: 't' }]
      ],
      dms: ['b', 'a'],
      requested: ['q', 'r']
    },
    {
      name: 'removal takes a conversation out of either list',
      open: [dm('a', 'ann'), dm('b', 'bea')],
      requests: [request('r', 'rex')],
      frames: [
        ['dm_channel_removed', { dm_channel_id: 'a' }],
        ['dm_channel_removed', { dm_channel_id: 'r' }],
        ['dm_channel_removed', { dm_channel_id: 'unknown' }]
      ],
      dms: ['b'],
      requested: []
    },
    {
      name: 'the assistant\'s conversation is ignored while the assistant is off',
      open: [dm('a', 'ann')],
      frames: [['dm_channel_created', dm('bot', 'system-tovik')]],
      dms: ['a'],
      requested: []
    }
  ];

  it.each(cases)('$name', async ({ open, requests, frames, dms, requested }) => {
    const { store, frame } = setup({ open, requests });
    await store.load();
    for (const [type, data] of frames) frame(type, data);
    expect(ids(store.dms)).toEqual(dms);
    expect(ids(store.requests)).toEqual(requested);
    expect(store.requestCount).toBe(requested.length);
  });

  it('keeps keys and seeds read status for everything but incoming requests', () => {
    const { store, frame, seeded } = setup();
    frame('dm_channel_created', dm('a', 'ann', { encryption_key: KEY, last_sequence: 7 }));
    frame('dm_channel_created', request('r', 'rex', { encryption_key: 'UkVR', last_sequence: 3 }));
    frame('dm_channel_created', dm('z', 'zed', { last_sequence: 0 }));
    expect(store.encryptionKeys).toEqual({ a: KEY, r: 'UkVR' });
    expect(seeded).toEqual([['a', 7]]);
    frame('dm_channel_removed', { dm_channel_id: 'a' });
    expect(store.getKey('a')).toBeUndefined();
  });

  it('normalises a record without status or requester as an accepted conversation', () => {
    const { store, frame } = setup();
    const bare = { ...dm('a', 'ann') } as Partial<DmChannelResponse>;
    delete bare.status;
    delete bare.requester_id;
    frame('dm_channel_created', bare);
    expect(store.dms[0]).toMatchObject({ status: 'accepted', requester_id: null });
  });

  it('previews the opened text of live messages and edits; a listed sealed preview shows nothing', async () => {
    const key = deriveChannelKey(KEY, 'a');
    const { store, frame } = setup({ open: [dm('a', 'ann', { encryption_key: KEY, last_message: { message_id: 'm0', content: 'c2VhbGVk', author_id: 'ann', created_at: 't' } })] });
    await store.load();
    expect(store.dms[0]!.last_message!.content).toBe('');
    const sealed = encryptText('meet at the trailhead', key);
    frame('new_message', { id: 'm1', channel_id: 'a', author_id: 'ann', ...sealed, sequence: 2, created_at: '2025-02-01T10:00:00Z' });
    expect(store.dms[0]!.last_message).toEqual({ message_id: 'm1', content: 'meet at the trailhead', author_id: 'ann', created_at: '2025-02-01T10:00:00Z' });
    frame('message_edited', { message_id: 'other', channel_id: 'a', ...encryptText('ignored', key), edited_at: 't' });
    frame('message_edited', { message_id: 'm1', channel_id: 'a', ...encryptText('meet at noon', key), edited_at: 't' });
    expect(store.dms[0]!.last_message!.content).toBe('meet at noon');
  });

  it('reloads both lists once, 250 ms after the last of quick deletions of last messages', async () => {
    vi.useFakeTimers();
    try {
      const { store, frame, deps } = setup({ open: [dm('a', 'ann', { last_message: { message_id: 'm9', content: 'x', author_id: 'ann', created_at: 't' } })] });
      await store.load();
      expect(deps.dms.list).toHaveBeenCalledTimes(1);
      frame('message_deleted', { message_id: 'not-last', channel_id: 'a' });
      frame('message_deleted', { message_id: 'm9', channel_id: 'a' });
      await vi.advanceTimersByTimeAsync(200);
      frame('message_deleted', { message_id: 'm9', channel_id: 'a' });
      await vi.advanceTimersByTimeAsync(200);
      expect(deps.dms.list).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(60);
      expect(deps.dms.list).toHaveBeenCalledTimes(2);
      expect(deps.dms.requests).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('loading and the assistant', () => {
  it('hides the assistant\'s conversation while off and seeds it once while on', async () => {
    const off = setup({ open: [dm('bot', 'system-tovik'), dm('a', 'ann')] });
    await off.store.load();
    expect(ids(off.store.dms)).toEqual(['a']);
    expect(off.deps.dms.create).not.toHaveBeenCalled();

    const on = setup({ open: [dm('a', 'ann')], assistant: true });
    await on.store.load();
    expect(on.deps.dms.create).toHaveBeenCalledWith('system-tovik');
    expect(ids(on.store.dms)).toEqual(['dm-system-tovik', 'a']);
    on.store.dropAssistant();
    expect(ids(on.store.dms)).toEqual(['a']);

    const listed = setup({ open: [dm('a', 'ann'), dm('bot', 'system-tovik')], assistant: true });
    await listed.store.load();
    expect(listed.deps.dms.create).not.toHaveBeenCalled();
    expect(ids(listed.store.dms)).toEqual(['a', 'bot']);
  });

  it('keeps the lists when a load fails', async () => {
    const { store, deps } = setup({ open: [dm('a', 'ann')] });
    await store.load();
    vi.mocked(deps.dms.requests).mockRejectedValueOnce(new Error('down'));
    await store.load();
    expect(ids(store.dms)).toEqual(['a']);
    expect(console.error).toHaveBeenCalledWith('Failed to load DMs:', expect.any(Error));
  });
});

describe('actions', () => {
  it('opening selects the conversation, leaves the channel and shows the friends section', async () => {
    const { store, calls } = setup();
    const opened = await store.openDm('ann');
    expect(opened?.id).toBe('dm-ann');
    expect(store.activeDm?.id).toBe('dm-ann');
    expect(calls).toEqual(['deselect-channel', 'read-active:dm-ann', 'read:dm-ann', 'voice-view:null', 'home', 'section:friends']);
  });

  it('a failed open keeps its text in lastOpenError and answers null', async () => {
    const { store, deps } = setup();
    vi.mocked(deps.dms.create).mockRejectedValueOnce(new Error('This user is not accepting messages'));
    expect(await store.openDm('pest')).toBeNull();
    expect(store.lastOpenError).toBe('This user is not accepting messages');
    vi.mocked(deps.dms.create).mockRejectedValueOnce('no text');
    await store.openDm('pest');
    expect(store.lastOpenError).toBe('Failed to open DM');
    await store.openDm('ann');
    expect(store.lastOpenError).toBeNull();
  });

  it('accepting a request moves it to the front of dms and selects it', async () => {
    const { store, calls } = setup({ open: [dm('a', 'ann')], requests: [request('r', 'stranger')] });
    await store.load();
    await store.acceptRequest('r');
    expect(ids(store.dms)).toEqual(['r', 'a']);
    expect(store.requests).toEqual([]);
    expect(store.activeDmId).toBe('r');
    expect(calls).toContain('section:friends');
  });

  it('a request reported as spam leaves the lists even when the call fails', async () => {
    const { store, deps } = setup({ requests: [request('r', 'rex'), request('q', 'quin')] });
    await store.load();
    await store.reportSpam('r');
    vi.mocked(deps.dms.reportSpam).mockRejectedValueOnce(new Error('down'));
    await store.reportSpam('q');
    expect(store.requests).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('Failed to report DM spam:', expect.any(Error));
  });

  it('unblocking moves the conversation from blocked into dms; a failure keeps it blocked', async () => {
    const { store, deps } = setup();
    await store.loadBlocked();
    expect(store.blockedCount).toBe(1);
    vi.mocked(deps.dms.unblock).mockRejectedValueOnce(new Error('down'));
    expect(await store.unblock('b1')).toBeNull();
    expect(store.blockedCount).toBe(1);
    await store.unblock('b1');
    expect(store.blocked).toEqual([]);
    expect(ids(store.dms)).toEqual(['b1']);
  });

  it('clearing empties lists, keys, selection and a pending reload', async () => {
    vi.useFakeTimers();
    try {
      const { store, frame, deps } = setup({ open: [dm('a', 'ann', { encryption_key: KEY, last_message: { message_id: 'm', content: '', author_id: 'ann', created_at: 't' } })] });
      await store.load();
      store.setActive('a');
      frame('message_deleted', { message_id: 'm', channel_id: 'a' });
      store.clear();
      await vi.advanceTimersByTimeAsync(500);
      expect(deps.dms.list).toHaveBeenCalledTimes(1);
      expect([store.dms, store.encryptionKeys, store.activeDmId]).toEqual([[], {}, null]);
    } finally {
      vi.useRealTimers();
    }
  });
});
