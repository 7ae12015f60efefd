import { describe, expect, it, vi } from 'vitest';
import type { UpdateSettingsRequest, UserSettings } from '$lib/wire/generated';
import { DEFAULT_PRIVACY, PrivacyStore, readPrivacyCache } from './privacy.svelte';
import { userScopedStoreNames } from '$lib/stores/user-scope';

function setup(server: Partial<UserSettings> | Error = {}, cached?: string) {
  const local = new Map<string, string>();
  if (cached !== undefined) local.set('tovik:privacySettings', cached);
  const settings = {
    getMine: vi.fn(async () => {
      if (server instanceof Error) throw server;
      return { ...DEFAULT_PRIVACY, ...server };
    }),
    updateMine: vi.fn(async (partial: UpdateSettingsRequest) => {
      if (server instanceof Error) throw server;
      // The store sends only switches that it sets, never null.
      return { ...DEFAULT_PRIVACY, ...server, ...(partial as Partial<UserSettings>) };
    })
  };
  const store = new PrivacyStore({
    settings,
    storage: {
      get: (k) => local.get(k) ?? null,
      set: (k, v) => void local.set(k, v),
      remove: (k) => void local.delete(k)
    }
  });
  return { store, settings, local };
}

describe('the cached flags', () => {
  it.each([
    ['missing', null, null],
    ['broken', '{x', null],
    ['the assistant key missing reads as on', '{"badges_enabled":1}', { ...DEFAULT_PRIVACY, badges_enabled: true }],
    ['the assistant off only when exactly false', '{"ai_bot_enabled":0}', DEFAULT_PRIVACY],
    ['the assistant off', '{"ai_bot_enabled":false,"share_diagnostics":"yes"}', { ...DEFAULT_PRIVACY, ai_bot_enabled: false, share_diagnostics: true }]
  ])('%s', (_name, raw, expected) => {
    expect(readPrivacyCache(raw)).toEqual(expected);
  });
});

describe('privacyStore', () => {
  it('applies the cache, then the server, and asks for the prompt once per device', async () => {
    const { store, local } = setup({ badges_enabled: true }, '{"game_activity_enabled":true}');
    const init = store.init();
    expect(store.gameActivityEnabled).toBe(true);
    expect(store.showPrompt).toBe(true);
    await init;
    expect(store.loaded).toBe(true);
    expect(store.badgesEnabled).toBe(true);
    expect(store.gameActivityEnabled).toBe(false);
    expect(JSON.parse(local.get('tovik:privacySettings')!)).toEqual({ ...DEFAULT_PRIVACY, badges_enabled: true });
    store.dismissPrompt();
    expect(local.get('tovik:privacyPromptSeen')).toBe('1');
  });

  it('keeps a change made while the server is unreachable', async () => {
    const { store } = setup(new Error('offline'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await store.init();
    await store.set({ badges_enabled: true });
    expect(store.badgesEnabled).toBe(true);
    expect(warn).toHaveBeenCalledWith('[PRIVACY] settings save failed (will retry on next change):', expect.any(Error));
    warn.mockRestore();
  });

  it('runs the side effects of the flags it was given, and the badge reload only when badges switch on', async () => {
    const { store } = setup();
    const calls: string[] = [];
    store.effects.gameActivity = (on) => void calls.push(`game ${on}`);
    store.effects.aiBot = (on) => void calls.push(`ai ${on}`);
    store.effects.badgesSwitchedOn = () => void calls.push('badges');
    await store.set({ ai_bot_enabled: false, badges_enabled: true });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.sort()).toEqual(['ai false', 'badges', 'game false']);
  });

  it('sign-out resets the flags, drops the cache and loads again for the next account', async () => {
    const { store, settings, local } = setup({ share_diagnostics: true });
    await store.init();
    expect(store.shareDiagnostics).toBe(true);
    store.clear();
    expect(store.values).toEqual(DEFAULT_PRIVACY);
    expect(store.loaded).toBe(false);
    expect(local.has('tovik:privacySettings')).toBe(false);
    await store.init();
    expect(settings.getMine).toHaveBeenCalledTimes(2);
  });

  it('is emptied with the other user-scoped stores', () => {
    expect(userScopedStoreNames()).toContain('privacy');
  });
});
