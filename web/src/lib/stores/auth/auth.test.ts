import { describe, expect, it, vi } from 'vitest';
import { sampleUser } from '$lib/wire/samples';
import { ApiError } from '$lib/api/fetch';
import { AuthStore, secondsUntilExpiry, type AuthDeps } from './auth.svelte';

const NOW = Date.UTC(2025, 0, 1);
const DAY = 86_400;

function tokenExpiringIn(seconds: number): string {
  const claims = btoa(JSON.stringify({ sub: 'u1', exp: NOW / 1000 + seconds }))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '');
  return `eyJhbGciOiJIUzI1NiJ9.${claims}.sig`;
}

const user = sampleUser;

/** A store over fakes that write every step they see into one journal. */
function setup(
  stored: {
    user?: string | null;
    token?: string | null;
    keychainFails?: boolean;
    browser?: boolean;
    crossOrigin?: boolean;
    refreshFails?: Error;
    /** The first refreshes the rate limit refuses. */
    refreshRefusals?: number;
  } = {}
) {
  let refusals = stored.refreshRefusals ?? 0;
  let made: AuthStore | null = null;
  const journal: string[] = [];
  const local = new Map<string, string>();
  if (stored.user !== undefined && stored.user !== null) local.set('tovik_user', stored.user);
  const keychain = new Map<string, string>();
  if (stored.token) keychain.set('access_token', stored.token);
  const handlers = new Map<string, (frame: { data: any }) => void>();
  let reconnect = () => {};
  let authError = () => {};
  let signedOutElsewhere = () => {};
  const deps: AuthDeps = {
    browser: {
      keepsSession: stored.browser ?? false,
      crossOrigin: stored.crossOrigin ?? false,
      onSignedOutElsewhere: (cb) => void (signedOutElsewhere = cb)
    },
    auth: {
      login: vi.fn(async () => ({ status: 'ok' as const, token: 'fresh', user })),
      register: vi.fn(async () => ({ token: 'fresh', user })),
      verify2FA: vi.fn(async () => ({ status: 'ok' as const, token: 'fresh', user })),
      oauthExchange: vi.fn(async () => ({ status: 'ok' as const, token: 'fresh', user })),
      refresh: vi.fn(async () => {
        journal.push('refresh');
        if (refusals-- > 0) throw new ApiError('Too many requests. Please try again later.', 429, 30);
        if (stored.refreshFails) throw stored.refreshFails;
        return { token: 'renewed' };
      }),
      forgetBrowserSession: vi.fn(async () => void journal.push('cookie.forget')),
      updateProfile: vi.fn(async () => user)
    },
    ws: {
      connect: (token: string) => void journal.push(`ws.connect ${token}`),
      disconnect: () => void journal.push('ws.disconnect'),
      updateToken: (token: string) => void journal.push(`ws.updateToken ${token}`),
      onReconnect: (cb: () => void) => void (reconnect = cb),
      onAuthError: (cb: () => void) => void (authError = cb),
      on: ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as AuthDeps['ws']['on']
    },
    secrets: {
      get: async (name) => {
        if (stored.keychainFails) throw new Error('locked');
        return keychain.get(name) ?? null;
      },
      set: async (name, value) => {
        journal.push(`keychain.set ${value}`);
        keychain.set(name, value);
      },
      delete: async (name) => {
        journal.push('keychain.delete');
        keychain.delete(name);
      }
    },
    storage: {
      get: (key) => local.get(key) ?? null,
      set: (key, value) => void local.set(key, value),
      remove: (key) => {
        journal.push(`storage.remove ${key}`);
        local.delete(key);
      }
    },
    now: () => NOW,
    wait: async (ms) => {
      journal.push(`wait ${Math.floor(ms / 1000)}: ${made?.waiting?.text} (${made?.waiting?.seconds} s)`);
    },
    fetchAttestedConfig: async () => void journal.push('attested.fetch'),
    clearAttestedConfig: () => void journal.push('attested.clear'),
    clearUserScoped: () => void journal.push('stores.clear')
  };
  const store = new AuthStore(deps);
  made = store;
  return {
    store,
    deps,
    journal,
    local,
    keychain,
    handlers,
    reconnect: () => reconnect(),
    authError: () => authError(),
    signedOutElsewhere: () => signedOutElsewhere()
  };
}

describe('token expiry', () => {
  it.each([
    ['a readable token', tokenExpiringIn(5 * DAY), 5 * DAY],
    ['a middle part that is not JSON', 'a.bm90IGpzb24.c', NaN],
    ['no middle part', 'opaque', NaN],
    ['no exp claim', `a.${btoa('{"sub":"u"}')}.c`, NaN]
  ])('%s', (_name, token, expected) => {
    expect(secondsUntilExpiry(token, NOW)).toBe(expected);
  });
});

describe('restoring a stored session', () => {
  it('adopts user and token, connects, fetches the attested configuration', async () => {
    const { store, journal } = setup({ user: JSON.stringify(user), token: tokenExpiringIn(11 * DAY) });
    await store.restored;
    expect(store.isAuthenticated).toBe(true);
    expect(store.restoring).toBe(false);
    expect(journal).toEqual([`ws.connect ${tokenExpiringIn(11 * DAY)}`, 'attested.fetch']);
  });

  it.each([
    ['11 days left: kept', 11 * DAY, false],
    ['9 days left: renewed once', 9 * DAY, true],
    ['already expired: renewed', -DAY, true]
  ])('%s', async (_name, left, renewed) => {
    const { store, journal, keychain } = setup({ user: JSON.stringify(user), token: tokenExpiringIn(left) });
    await store.restored;
    expect(journal.filter((line) => line === 'refresh')).toHaveLength(renewed ? 1 : 0);
    expect(store.token).toBe(renewed ? 'renewed' : tokenExpiringIn(left));
    if (renewed) {
      expect(keychain.get('access_token')).toBe('renewed');
      expect(journal).toContain('ws.updateToken renewed');
    }
  });

  it('a token whose middle part is not JSON is never renewed and stays in use', async () => {
    const { store, journal } = setup({ user: JSON.stringify(user), token: 'a.b.c' });
    await store.restored;
    expect(journal).not.toContain('refresh');
    expect(store.token).toBe('a.b.c');
  });

  it('a failed renewal keeps the old token', async () => {
    const { store, deps } = setup({ user: JSON.stringify(user), token: tokenExpiringIn(DAY) });
    vi.mocked(deps.auth.refresh).mockRejectedValue(new Error('offline'));
    await store.restored;
    expect(store.token).toBe(tokenExpiringIn(DAY));
  });

  it.each([
    ['no stored user', { token: 't' }],
    ['no token in the keychain', { user: JSON.stringify(user) }],
    ['an unreadable keychain', { user: JSON.stringify(user), token: 't', keychainFails: true }]
  ])('%s: signed out, nothing connected', async (_name, stored) => {
    const { store, journal } = setup(stored);
    await store.restored;
    expect(store.isAuthenticated).toBe(false);
    expect(journal).toEqual([]);
  });

  it('a broken stored user is removed with the keychain entry', async () => {
    const { store, journal, keychain, local } = setup({ user: '{not json', token: 't' });
    await store.restored;
    expect(store.isAuthenticated).toBe(false);
    expect(journal).toEqual(['storage.remove tovik_user', 'keychain.delete']);
    expect(keychain.size).toBe(0);
    expect(local.has('tovik_user')).toBe(false);
  });
});

describe('a plain browser keeps the session in the refresh route\'s cookie', () => {
  it('a tab with a stored user resumes with the token the cookie gives, never reading the keychain', async () => {
    const { store, journal, deps } = setup({ user: JSON.stringify(user), token: 'in-keychain', browser: true });
    await store.restored;
    expect(store.isAuthenticated).toBe(true);
    expect(store.token).toBe('renewed');
    expect(journal).toEqual(['refresh', 'ws.connect renewed', 'attested.fetch']);
    expect(deps.auth.refresh).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['no stored user', null, undefined, false, []],
    ['a refused cookie forgets the stored user', JSON.stringify(user), new ApiError('Invalid token', 401), false, ['refresh', 'storage.remove tovik_user']],
    ['an unreachable server keeps him for the next start', JSON.stringify(user), new Error('offline'), true, ['refresh']]
  ])('%s', async (_name, storedUser, failure, keptUser, steps) => {
    const { store, journal, local } = setup({ user: storedUser, browser: true, refreshFails: failure });
    await store.restored;
    expect(store.isAuthenticated).toBe(false);
    expect(store.restoring).toBe(false);
    expect(journal).toEqual(steps);
    expect(local.has('tovik_user')).toBe(keptUser);
  });

  it('a refresh the rate limit refuses is tried again after the time the server names, saying so', async () => {
    const { store, journal } = setup({ user: JSON.stringify(user), browser: true, refreshRefusals: 2 });
    await store.restored;
    const wait = 'wait 30: Too many requests. Please try again later. (30 s)';
    expect(journal).toEqual(['refresh', wait, 'refresh', wait, 'refresh', 'ws.connect renewed', 'attested.fetch']);
    expect(store.isAuthenticated).toBe(true);
    expect(store.waiting).toBeNull();
  });

  it('a chat server on another origin gets every new token once at the refresh route, which stores the cookie', async () => {
    const { store, journal } = setup({ browser: true, crossOrigin: true });
    await store.restored;
    await store.login('ada', 'pw');
    await vi.waitFor(() => expect(journal).toContain('refresh'));
    expect(store.token).toBe('fresh');
    expect(journal).toEqual(['ws.updateToken fresh', 'keychain.set fresh', 'refresh', 'ws.connect fresh']);
  });

  it('a sign-in takes its own answer\'s token, which the answer has already stored in the cookie', async () => {
    const { store, journal } = setup({ browser: true });
    await store.restored;
    await store.login('ada', 'pw');
    expect(store.token).toBe('fresh');
    expect(journal).toEqual(['ws.updateToken fresh', 'keychain.set fresh', 'ws.connect fresh']);
  });

  it('signing out removes the cookie, and a sign-out in another tab signs this one out', async () => {
    const first = setup({ user: JSON.stringify(user), browser: true });
    await first.store.restored;
    await first.store.logout();
    expect(first.journal).toContain('cookie.forget');

    const other = setup({ user: JSON.stringify(user), browser: true });
    await other.store.restored;
    other.signedOutElsewhere();
    await vi.waitFor(() => expect(other.store.isAuthenticated).toBe(false));
    expect(other.journal).toContain('ws.disconnect');
  });

  it('inside the host the cookie is never asked for', async () => {
    const { store, journal } = setup({ user: JSON.stringify(user), token: tokenExpiringIn(20 * DAY) });
    await store.restored;
    await store.logout();
    expect(journal).not.toContain('refresh');
    expect(journal).not.toContain('cookie.forget');
  });
});

describe('signing in', () => {
  it('a password sign-in keeps the user and the token, connects, and does not fetch the attested configuration', async () => {
    const { store, journal, local } = setup();
    await store.restored;
    await store.login('ada', ' pw ');
    expect(store.isAuthenticated).toBe(true);
    expect(JSON.parse(local.get('tovik_user')!)).toEqual(user);
    expect(journal).toEqual(['ws.updateToken fresh', 'keychain.set fresh', 'ws.connect fresh']);
  });

  it('a pending second factor keeps its ticket; a wrong code drops it, so the next try needs the password', async () => {
    const { store, deps } = setup();
    await store.restored;
    vi.mocked(deps.auth.login).mockResolvedValue({ status: 'pending_2fa', ticket: 'tk' });
    await store.login('ada', 'pw');
    expect(store.pending2FA).toEqual({ ticket: 'tk' });
    expect(store.isAuthenticated).toBe(false);
    vi.mocked(deps.auth.verify2FA).mockRejectedValue(new Error('Invalid code'));
    await expect(store.verify2FA('000000', 'totp')).rejects.toThrow('Invalid code');
    expect(store.pending2FA).toBeNull();
    expect(store.error).toBe('Invalid code');
    await store.verify2FA('123456', 'totp');
    expect(deps.auth.verify2FA).toHaveBeenCalledTimes(1);
  });

  it('an external sign-in takes its answer like a password sign-in, second factor included', async () => {
    const { store, deps, journal } = setup();
    await store.restored;
    await store.completeExternalSignIn('code', 'state', 'verifier');
    expect(deps.auth.oauthExchange).toHaveBeenCalledWith('code', 'state', 'verifier');
    expect(store.isAuthenticated).toBe(true);
    expect(journal).toEqual(['ws.updateToken fresh', 'keychain.set fresh', 'ws.connect fresh']);

    await store.logout();
    vi.mocked(deps.auth.oauthExchange).mockResolvedValue({ status: 'pending_2fa', ticket: 'tk' });
    await store.completeExternalSignIn('code', 'state', 'verifier');
    expect(store.pending2FA).toEqual({ ticket: 'tk' });
    expect(store.isAuthenticated).toBe(false);

    vi.mocked(deps.auth.oauthExchange).mockRejectedValue(new Error('Invalid or expired sign-in code'));
    await expect(store.completeExternalSignIn('code', 'state', 'verifier')).rejects.toThrow();
    expect(store.error).toBe('Invalid or expired sign-in code');
    expect(store.isLoading).toBe(false);
  });

  it.each([
    ['login', (s: AuthStore) => s.login('a', 'b'), 'Login failed'],
    ['register', (s: AuthStore) => s.register('a', 'A', 'b', 'a@x'), 'Registration failed']
  ])('%s without a server text falls back to its own', async (name, call, fallback) => {
    const { store, deps } = setup();
    await store.restored;
    const failing = vi.fn(async () => {
      throw new Error('');
    });
    if (name === 'login') deps.auth.login = failing;
    else deps.auth.register = failing;
    await expect(call(store)).rejects.toThrow();
    expect(store.error).toBe(fallback);
    expect(store.isLoading).toBe(false);
  });

  it('a token assigned from elsewhere goes to the keychain', async () => {
    const { store, keychain } = setup();
    await store.restored;
    await store.login('a', 'b');
    store.token = 'after-2fa-change';
    await Promise.resolve();
    expect(keychain.get('access_token')).toBe('after-2fa-change');
  });
});

describe('signing out', () => {
  it('runs its steps in order', async () => {
    const { store, journal } = setup({ user: JSON.stringify(user), token: tokenExpiringIn(20 * DAY) });
    await store.restored;
    store.hooks.leaving.push(() => void journal.push('voice.leave'));
    store.hooks.stopped.push(() => void journal.push('idle.stop'));
    journal.length = 0;
    await store.logout();
    expect(journal).toEqual([
      'voice.leave',
      'storage.remove tovik_user',
      'keychain.delete',
      'idle.stop',
      'ws.disconnect',
      'stores.clear',
      'attested.clear'
    ]);
    expect(store.isAuthenticated).toBe(false);
  });

  it('a refused WebSocket signs out only while signed in', async () => {
    const { store, journal, authError } = setup({ user: JSON.stringify(user), token: 't' });
    await store.restored;
    authError();
    await Promise.resolve();
    expect(store.isAuthenticated).toBe(false);
    const count = journal.filter((l) => l === 'ws.disconnect').length;
    authError();
    expect(journal.filter((l) => l === 'ws.disconnect').length).toBe(count);
  });
});

describe('frames about the own user', () => {
  it('takes the own new status text and ignores other users', async () => {
    const { store, handlers, local } = setup({ user: JSON.stringify(user), token: 't' });
    await store.restored;
    handlers.get('user_status_changed')!({ data: { user_id: 'other', status_text: 'x' } });
    expect(store.user?.status_text).toBeNull();
    handlers.get('user_status_changed')!({ data: { user_id: 'u1', status_text: 'brb' } });
    expect(store.user?.status_text).toBe('brb');
    expect(JSON.parse(local.get('tovik_user')!).status_text).toBe('brb');
  });

  it('tells the stores that follow the session when the own user is kicked', async () => {
    const { store, handlers } = setup({ user: JSON.stringify(user), token: 't' });
    await store.restored;
    const ended: string[] = [];
    store.hooks.serverAccessEnded.push((id) => void ended.push(id));
    handlers.get('member_kicked')!({ data: { server_id: 's1', user_id: 'other' } });
    handlers.get('member_kicked')!({ data: { server_id: 's2', user_id: 'u1' } });
    expect(ended).toEqual(['s2']);
  });
});
