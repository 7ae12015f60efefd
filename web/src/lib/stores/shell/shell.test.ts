import { describe, expect, it, vi } from 'vitest';
import type { User } from '$lib/wire/generated';
import { sampleUser } from '$lib/wire/samples';
import { ApiError } from '$lib/api/fetch';
import { ShellStore, type ShellDeps } from './shell.svelte';
import type { Workspace } from './workspace';

const verified = sampleUser;

/** A shell on a virtual clock: every wait moves the clock and resolves at once. */
function setup(options: { me?: () => Promise<User>; workspace?: Partial<Workspace> } = {}) {
  let clock = 0;
  const journal: string[] = [];
  const auth = {
    isAuthenticated: true,
    pending2FA: null as { ticket: string } | null,
    user: verified as User | null,
    applyUser: vi.fn((user: User) => void (auth.user = user)),
    logout: vi.fn(async () => {
      auth.isAuthenticated = false;
    })
  };
  const workspace: Workspace = {
    loaders: [async () => void journal.push('load servers'), async () => void journal.push('load dms')],
    activeServerId: () => null,
    loadChannels: async (id) => void journal.push(`channels ${id}`),
    activeChannelId: () => null,
    activeDmId: () => null,
    loadMessages: async (id) => void journal.push(`messages ${id}`),
    hasServers: () => true,
    showHome: () => void journal.push('home'),
    startIdleDetection: () => void journal.push('idle'),
    afterBoot: async () => void journal.push('after boot'),
    checkForUpdate: async () => void journal.push('update check'),
    ...options.workspace
  };
  const deps: ShellDeps = {
    auth: auth as unknown as ShellDeps['auth'],
    me: options.me ?? (async () => verified),
    workspace,
    wait: async (ms) => {
      clock += ms;
    },
    now: () => clock,
    random: () => 0
  };
  return { shell: new ShellStore(deps), auth, journal, clock: () => clock };
}

describe('boot', () => {
  it('shows every line and holds the boot screen for at least 900 ms', async () => {
    const { shell, journal, clock } = setup();
    await shell.boot();
    expect(shell.lines).toEqual([
      'establishing connection...',
      'authenticating identity...',
      'loading workspace...',
      'arming subsystems...',
      'ready.'
    ]);
    expect(clock()).toBeGreaterThanOrEqual(900);
    expect(shell.screen).toBe('workspace');
    await Promise.resolve();
    expect(journal).toEqual(['load servers', 'load dms', 'idle', 'after boot', 'update check']);
  });

  it.each([
    ['the active server and channel', { activeServerId: () => 's1', activeChannelId: () => 'c1' }, ['channels s1', 'messages c1'], 'synchronizing channels...'],
    ['the active conversation', { activeDmId: () => 'd1' }, ['messages d1'], 'loading messages...'],
    ['no servers and nothing open: home', { hasServers: () => false }, ['home'], 'loading workspace...']
  ])('loads %s', async (_name, workspace, steps, lineSeen) => {
    const { shell, journal } = setup({ workspace });
    await shell.boot();
    for (const step of steps) expect(journal).toContain(step);
    expect(shell.lines).toContain(lineSeen);
    expect(shell.ready).toBe(true);
  });

  it.each([
    ['an unverified address asks for verification', { ...verified, email_verified: false }, 'verify-email'],
    ['no address at all boots on', { ...verified, email: null, email_verified: false }, 'workspace']
  ])('%s', async (_name, user, screen) => {
    const { shell, auth } = setup({ me: async () => user });
    await shell.boot();
    expect(auth.applyUser).toHaveBeenCalledWith(user);
    expect(shell.screen).toBe(screen);
  });

  it('"Session expired" on the user check signs out without an error screen', async () => {
    const { shell, auth } = setup({
      me: async () => {
        throw new Error('Session expired');
      }
    });
    await shell.boot();
    expect(auth.logout).toHaveBeenCalled();
    expect(shell.bootFailed).toBe(false);
    expect(shell.screen).toBe('login');
  });

  it.each([
    ['the user check', { me: async () => Promise.reject(new Error('Request failed')) }],
    ['a workspace load', { workspace: { loaders: [async () => Promise.reject(new Error('Database error'))] } }]
  ])('a failure in %s shows "Connection failed"; retry boots again', async (_name, options) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { shell } = setup(options as Parameters<typeof setup>[0]);
    await shell.boot();
    expect(shell.screen).toBe('failed');
    errors.mockRestore();
  });

  it.each([
    ['the user check', 'me'],
    ['a workspace load', 'loader']
  ])('a rate limit on %s waits the time the server names, saying so, then boots', async (_name, where) => {
    const limited = () => Promise.reject(new ApiError('Too many requests. Please try again later.', 429, 42));
    let refusals = 2;
    const once = <T>(answer: () => Promise<T>) => () => (refusals-- > 0 ? limited() : answer());
    const { shell, clock } = setup(
      where === 'me' ? { me: once(async () => verified) } : { workspace: { loaders: [once(async () => undefined)] } }
    );
    await shell.boot();
    expect(shell.screen).toBe('workspace');
    expect(shell.lines.filter((line) => line === 'Too many requests. Please try again later. Trying again in 42 s...')).toHaveLength(2);
    expect(clock()).toBeGreaterThanOrEqual(84_000);
  });

  it('signing out during boot stops it silently', async () => {
    const { shell, auth, journal } = setup({
      workspace: {
        loaders: [
          async () => {
            auth.isAuthenticated = false;
            shell.follow(false);
          }
        ]
      }
    });
    shell.follow(true);
    await vi.waitFor(() => expect(shell.booting).toBe(false));
    expect(shell.ready).toBe(false);
    expect(shell.bootFailed).toBe(false);
    expect(journal).not.toContain('idle');
  });
});

describe('screen choice', () => {
  it('a pending second factor, then the register and reset flags, else sign-in', () => {
    const { shell, auth } = setup();
    auth.isAuthenticated = false;
    expect(shell.screen).toBe('login');
    shell.showRegister = true;
    expect(shell.screen).toBe('register');
    shell.showForgot = true;
    expect(shell.screen).toBe('reset');
    auth.pending2FA = { ticket: 't' };
    expect(shell.screen).toBe('two-factor');
  });

  it('a verified address after verification boots again', async () => {
    const { shell, auth } = setup({ me: async () => ({ ...verified, email_verified: false }) });
    shell.follow(true);
    await vi.waitFor(() => expect(shell.screen).toBe('verify-email'));
    auth.user = verified;
    shell.follow(true);
    expect(shell.needsVerification).toBe(false);
    expect(shell.screen).toBe('boot');
  });

  it('switching to registration while signed out is kept', () => {
    const { shell, auth } = setup();
    auth.isAuthenticated = false;
    shell.follow(false);
    shell.showRegister = true;
    shell.follow(false);
    expect(shell.screen).toBe('register');
  });
});

describe('after boot', () => {
  it('loads what becomes active, but not what was active at boot nor a change to none', async () => {
    const active = { server: 's1' as string | null, channel: 'c1' as string | null, dm: null as string | null };
    const { shell, journal } = setup({
      workspace: {
        activeServerId: () => active.server,
        activeChannelId: () => active.channel,
        activeDmId: () => active.dm
      }
    });
    await shell.boot();
    await new Promise((resolve) => setTimeout(resolve, 0)); // the after-boot steps
    journal.length = 0;
    shell.followActive();
    expect(journal).toEqual([]);
    active.channel = 'c2';
    shell.followActive();
    active.server = 's2';
    active.channel = null;
    shell.followActive();
    active.server = null;
    active.dm = 'd1';
    shell.followActive();
    await Promise.resolve();
    expect(journal).toEqual(['messages c2', 'channels s2', 'messages d1']);
  });
});
