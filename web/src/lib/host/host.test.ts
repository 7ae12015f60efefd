import { afterEach, describe, expect, it, vi } from 'vitest';
import { insideHost, invokeHost, listenHost, NotInsideHostError, secrets, type HostBridge } from './host';

function fakeBridge(answer: (command: string, args?: Record<string, unknown>) => Promise<unknown>): HostBridge {
  return { invoke: vi.fn(answer), listen: vi.fn(() => () => {}) };
}

function stubWindow(bridge: HostBridge | undefined, topFrame = true) {
  const self = {} as Record<string, unknown>;
  self.self = self;
  self.top = topFrame ? self : {};
  self.__TOVIK_HOST__ = bridge;
  vi.stubGlobal('window', self);
}

afterEach(() => vi.unstubAllGlobals());

describe('the host bridge', () => {
  it('a plain browser tab has no host: no keychain, writes do nothing, commands refuse', async () => {
    stubWindow(undefined);
    expect(insideHost()).toBe(false);
    await expect(secrets.get('access_token')).resolves.toBeNull();
    await expect(secrets.set('access_token', 'x')).resolves.toBeUndefined();
    await expect(invokeHost('focus_main_window')).rejects.toBeInstanceOf(NotInsideHostError);
    expect(listenHost('tovik://toast', () => {})).toBeTypeOf('function');
  });

  it('a frame inside the page never reaches the host, even when it can see the object', async () => {
    const bridge = fakeBridge(async () => 'secret');
    stubWindow(bridge, false);
    expect(insideHost()).toBe(false);
    await expect(secrets.get('access_token')).resolves.toBeNull();
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it('passes commands with camelCase arguments and reads the keychain answer', async () => {
    const bridge = fakeBridge(async (command) => (command === 'get_secret' ? 'tok' : null));
    stubWindow(bridge);
    await expect(secrets.get('access_token')).resolves.toBe('tok');
    await secrets.set('access_token', 'new');
    expect(vi.mocked(bridge.invoke).mock.calls).toEqual([
      ['get_secret', { name: 'access_token' }],
      ['set_secret', { name: 'access_token', value: 'new' }]
    ]);
  });

  it.each([
    ['an Error', new Error('keychain locked'), 'keychain locked'],
    ['a bare text', 'keychain locked', 'keychain locked']
  ])('a command rejected with %s rejects with an Error of its text', async (_name, reason, message) => {
    stubWindow(fakeBridge(async () => Promise.reject(reason)));
    await expect(invokeHost('get_secret', { name: 'access_token' })).rejects.toThrow(message);
  });

  it('a non-text keychain answer reads as no secret', async () => {
    stubWindow(fakeBridge(async () => 42));
    await expect(secrets.get('access_token')).resolves.toBeNull();
  });
});
