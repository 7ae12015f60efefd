import { describe, expect, it, vi } from 'vitest';
import { DeepLinks, parseDeepLink, type DeepLinkDeps } from './deep-links.svelte';

const code = (n: number) => 'a'.repeat(n);

describe('deep-link patterns', () => {
  it.each([
    ['tovik://invite/AbC123', { kind: 'invite', code: 'AbC123' }],
    ['TOVIK://INVITE/ABCD/', { kind: 'invite', code: 'ABCD' }],
    [`tovik://invite/${code(64)}`, { kind: 'invite', code: code(64) }],
    [`tovik://invite/${code(3)}`, null],
    [`tovik://invite/${code(65)}`, null],
    ['tovik://invite/ab cd', null],
    ['tovik://invite/abcd/extra', null],
    [`tovik://event/${code(16)}`, { kind: 'event', id: code(16) }],
    [`https://tovik.app/event/${code(20)}/`, { kind: 'event', id: code(20) }],
    [`http://www.tovik.app/event/${code(20)}`, { kind: 'event', id: code(20) }],
    [`https://evil.example/event/${code(20)}`, null],
    [`https://tovik.app.evil.example/event/${code(20)}`, null],
    [`tovik://event/${code(15)}`, null],
    ['tovik://settings', null]
  ])('%s', (url, expected) => expect(parseDeepLink(url)).toEqual(expected));
});

function setup({ start = [] as unknown, host = true, page = null as string | null } = {}) {
  const local = new Map<string, string>();
  let later: ((payload: unknown) => void) | null = null;
  const deps: DeepLinkDeps = {
    insideHost: () => host,
    startLinks: async () => start,
    subscribe: (handler) => {
      later = handler;
      return () => {};
    },
    storage: { get: (k) => local.get(k) ?? null, set: (k, v) => void local.set(k, v), remove: (k) => void local.delete(k) },
    offerInvite: vi.fn(),
    openEvent: vi.fn(async () => {}),
    takePageLink: () => page
  };
  const links = new DeepLinks(deps);
  return { links, deps, local, emit: (payload: unknown) => later?.(payload) };
}

describe('holding links until the workspace is ready', () => {
  it("a browser page opened on an invite address offers the join dialog with its code, never joining by itself", async () => {
    const { links, deps } = setup({ host: false, page: 'tovik://invite/Page123' });
    await links.init();
    expect(deps.offerInvite).not.toHaveBeenCalled();
    links.setReady(true);
    expect(deps.offerInvite).toHaveBeenCalledExactlyOnceWith('Page123');
  });

  it('holds start links, replaces an earlier invite, and offers it after the boot', async () => {
    const { links, deps, local } = setup({ start: ['tovik://invite/first1', 'tovik://invite/second2'] });
    await links.init();
    expect(deps.offerInvite).not.toHaveBeenCalled();
    expect(local.get('tovik:pendingInvite')).toBe('second2');
    links.setReady(true);
    expect(deps.offerInvite).toHaveBeenCalledExactlyOnceWith('second2');
    expect(local.has('tovik:pendingInvite')).toBe(false);
  });

  it('opens an event at once while ready', async () => {
    const { links, deps } = setup();
    await links.init();
    links.setReady(true);
    const id = 'e'.repeat(20);
    links.handle(`tovik://event/${id}`);
    expect(deps.openEvent).toHaveBeenCalledWith(id);
  });

  it('follows links the host sends later and ignores unknown ones with a warning', async () => {
    const { links, deps, emit } = setup();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await links.init();
    links.setReady(true);
    emit(['tovik://invite/later1']);
    emit('tovik://nothing');
    expect(deps.offerInvite).toHaveBeenCalledWith('later1');
    expect(warn).toHaveBeenCalledWith('[deep-link] Ignoring unrecognized deep link:', 'tovik://nothing');
  });

  it('drops a held value that no longer passes the pattern, and reads nothing outside the host', async () => {
    const { links, deps, local } = setup();
    local.set('tovik:pendingInvite', 'x/../../y');
    links.setReady(true);
    expect(deps.offerInvite).not.toHaveBeenCalled();
    expect(local.has('tovik:pendingInvite')).toBe(false);

    const browser = setup({ host: false, start: ['tovik://invite/abcd'] });
    await browser.links.init();
    expect(browser.local.size).toBe(0);
  });
});
