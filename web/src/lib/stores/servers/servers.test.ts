import { describe, expect, it, vi } from 'vitest';
import type { LayoutItem, ServerLayout } from '$lib/wire/generated';
import type { Server } from '$lib/wire/generated';
import { ServerStore, type ServerDeps } from './servers.svelte';

const server = (id: string, key = ''): Server => ({
  id,
  name: id.toUpperCase(),
  owner_id: 'owner',
  icon: null,
  encryption_key: key,
  created_at: '2025-01-01T00:00:00Z',
  afk_channel_id: null,
  afk_timeout: 'off',
  patch_notes_channel_id: null,
  events_enabled: false
});

function setup(options: { servers?: Server[]; layout?: ServerLayout; stored?: string } = {}) {
  const local = new Map<string, string>();
  if (options.stored) local.set('tovik:activeServerId', options.stored);
  const views: string[] = [];
  const removed: string[] = [];
  const saves: LayoutItem[][] = [];
  const handlers = new Map<string, (frame: { data: any }) => void>();
  let saveAnswer: (items: LayoutItem[]) => Promise<ServerLayout> = async (items) => ({
    folders: items.flatMap((item, position) => (item.kind === 'folder' ? [{ id: item.folder_id ?? `f${position}`, name: item.name ?? null, position }] : [])),
    memberships: items.flatMap((item, position): ServerLayout['memberships'] =>
      item.kind === 'folder' ? item.server_ids.map((id) => ({ server_id: id, position, folder_id: item.folder_id ?? `f${position}` })) : [{ server_id: item.server_id, position, folder_id: null }]
    )
  });
  const deps: ServerDeps = {
    servers: {
      list: vi.fn(async () => options.servers ?? []),
      getLayout: vi.fn(async () => options.layout ?? { folders: [], memberships: [] }),
      saveLayout: vi.fn((items: LayoutItem[]) => {
        saves.push(items);
        return saveAnswer(items);
      }),
      create: vi.fn(async (name: string) => server(name)),
      join: vi.fn(async (code: string) => ({
        server: server(code === 'again' ? 'a' : code),
        encryption_key: 'a2V5',
        already_member: false,
        ...(code === 'warn' ? { sync_warning: 'Server updated, but real-time sync is delayed.' } : {})
      })),
      update: vi.fn(async (id: string, fields: object) => ({ ...server(id), ...fields })),
      leave: vi.fn(async () => undefined),
      delete: vi.fn(async () => undefined),
      reorder: vi.fn(async () => undefined)
    },
    storage: { get: (k) => local.get(k) ?? null, set: (k, v) => void local.set(k, v), remove: (k) => void local.delete(k) },
    channels: { removeServer: (id: string) => void removed.push(id) },
    ui: { switchToHome: () => void views.push('home'), switchToServers: () => void views.push('servers') },
    ws: { on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as ServerDeps['ws']['on'] },
    now: () => 1700
  };
  const store = new ServerStore(deps);
  const frame = (type: string, data: unknown) => handlers.get(type)!({ data });
  return { store, deps, local, views, removed, saves, frame, answerSavesWith: (f: typeof saveAnswer) => (saveAnswer = f) };
}

const rail = (store: ServerStore) =>
  store.railItems.map((item) => (item.kind === 'server' ? item.server.id : `${item.folder.id}[${item.servers.map((s) => s.id).join(',')}]`));

describe('loading', () => {
  it('selects the stored server when listed, else the first, and keeps non-empty keys', async () => {
    const listed = setup({ servers: [server('a'), server('b', 'S2V5')], stored: 'b' });
    await listed.store.load();
    expect(listed.store.activeServerId).toBe('b');
    expect(listed.store.encryptionKeys).toEqual({ b: 'S2V5' });
    const left = setup({ servers: [server('a'), server('b')], stored: 'gone' });
    await left.store.load();
    expect(left.store.activeServerId).toBe('a');
    expect(left.local.get('tovik:activeServerId')).toBe('gone');
  });

  it('derives the rail: each folder once, at its first server, with its servers in order', async () => {
    const { store } = setup({
      servers: [server('a'), server('b'), server('c'), server('d')],
      layout: { folders: [{ id: 'f', name: 'F', position: 0 }], memberships: [{ server_id: 'b', position: 1, folder_id: 'f' }, { server_id: 'd', position: 3, folder_id: 'f' }, { server_id: 'c', position: 2, folder_id: 'missing' }] }
    });
    await store.load();
    expect(rail(store)).toEqual(['a', 'f[b,d]', 'c']);
  });
});

describe('settings changes', () => {
  it('"server_updated" replaces a known server\'s settings and keeps its key; an unknown server is ignored', async () => {
    const { store, frame } = setup({ servers: [server('a', 'S2V5'), server('b')] });
    await store.load();
    frame('server_updated', { ...server('a'), encryption_key: null, name: 'Summit', icon: 'https://cdn.example/a.jpg', events_enabled: true });
    frame('server_updated', { ...server('z'), name: 'Stranger' });
    expect(store.servers.map((s) => [s.id, s.name, s.events_enabled, s.encryption_key])).toEqual([
      ['a', 'Summit', true, 'S2V5'],
      ['b', 'B', false, '']
    ]);
    expect(store.servers[0]!.icon).toBe('https://cdn.example/a.jpg');
    expect(store.getKey('a')).toBe('S2V5');
  });
});

describe('layout saves', () => {
  it('show a new folder under a local id while saving, then the server id', async () => {
    const { store, saves, answerSavesWith } = setup({ servers: [server('a'), server('b'), server('c')] });
    await store.load();
    let release!: () => void;
    answerSavesWith(
      () =>
        new Promise((resolve) => {
          release = () =>
            resolve({ folders: [{ id: 'srv-folder', name: null, position: 0 }], memberships: [{ server_id: 'b', position: 0, folder_id: 'srv-folder' }, { server_id: 'a', position: 1, folder_id: 'srv-folder' }, { server_id: 'c', position: 2, folder_id: null }] });
        })
    );
    const saving = store.saveLayout([
      { kind: 'folder', folder_id: null, name: null, server_ids: ['b', 'a'] },
      { kind: 'server', server_id: 'c' }
    ]);
    expect(rail(store)).toEqual(['local-0-1700[b,a]', 'c']);
    expect(saves[0]).toEqual([{ kind: 'folder', folder_id: null, name: null, server_ids: ['b', 'a'] }, { kind: 'server', server_id: 'c' }]);
    release();
    await saving;
    expect(rail(store)).toEqual(['srv-folder[b,a]', 'c']);
  });

  it('save a folder of one server as a plain server, and reload the layout when saving fails', async () => {
    const { store, saves, deps, answerSavesWith } = setup({ servers: [server('a'), server('b')] });
    await store.load();
    await store.saveLayout([{ kind: 'folder', folder_id: 'f1', name: 'x', server_ids: ['b'] }, { kind: 'server', server_id: 'a' }]);
    expect(saves[0]).toEqual([{ kind: 'server', server_id: 'b' }, { kind: 'server', server_id: 'a' }]);
    expect(store.servers.map((s) => s.id)).toEqual(['b', 'a']);
    answerSavesWith(async () => {
      throw new Error('Database error');
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.saveLayout([{ kind: 'folder', folder_id: null, name: null, server_ids: ['a', 'b'] }]);
    expect(error).toHaveBeenCalledWith('Failed to save server layout:', expect.any(Error));
    expect(deps.servers.getLayout).toHaveBeenCalledTimes(2);
    expect(rail(store)).toEqual(['a', 'b']);
    error.mockRestore();
  });
});

describe('membership', () => {
  it('joins once, selects the server and passes the sync warning on', async () => {
    const { store } = setup({ servers: [server('a'), server('b')] });
    await store.load();
    expect(await store.join('again')).toBeNull();
    expect(store.servers.map((s) => s.id)).toEqual(['a', 'b']);
    expect(store.activeServerId).toBe('a');
    expect(await store.join('warn')).toBe('Server updated, but real-time sync is delayed.');
    expect(store.activeServerId).toBe('warn');
    expect(store.getKey('warn')).toBe('a2V5');
  });

  it('switches to home when the selected and last server goes, else to the next server', async () => {
    const { store, views, removed } = setup({ servers: [server('a'), server('b')] });
    await store.load();
    await store.leave('a');
    expect(store.activeServerId).toBe('b');
    expect(views).toEqual(['servers']);
    store.handleServerRemoved('b');
    expect(store.activeServerId).toBeNull();
    expect(views).toEqual(['servers', 'home']);
    expect(removed).toEqual(['a', 'b']);
  });

  it('changes nothing when leaving fails', async () => {
    const { store, deps } = setup({ servers: [server('a')] });
    await store.load();
    vi.mocked(deps.servers.leave).mockRejectedValueOnce(new Error('Owner cannot leave'));
    await expect(store.leave('a')).rejects.toThrow('Owner cannot leave');
    expect(store.servers.map((s) => s.id)).toEqual(['a']);
  });
});

describe('reorderServer', () => {
  it.each([
    ['clamps a large position to the end', 'a', 99, ['b', 'c', 'a'], 2],
    ['clamps a negative position to the start', 'c', -4, ['c', 'a', 'b'], 0],
    ['does nothing for the same place', 'b', 1, ['a', 'b', 'c'], null]
  ])('%s', async (_name, id, position, expected, sent) => {
    const { store, deps } = setup({ servers: [server('a'), server('b'), server('c')] });
    await store.load();
    await store.reorderServer(id, position);
    expect(store.servers.map((s) => s.id)).toEqual(expected);
    if (sent === null) expect(deps.servers.reorder).not.toHaveBeenCalled();
    else expect(deps.servers.reorder).toHaveBeenCalledWith(id, sent);
  });

  it('restores the order when the request fails', async () => {
    const { store, deps } = setup({ servers: [server('a'), server('b')] });
    await store.load();
    vi.mocked(deps.servers.reorder).mockRejectedValueOnce(new Error('x'));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.reorderServer('a', 1);
    expect(store.servers.map((s) => s.id)).toEqual(['a', 'b']);
    error.mockRestore();
  });
});
