// `privacyStore`: the user's four privacy settings, kept in step with the chat server and cached in
// local storage ("tovik:privacySettings"), and the privacy prompt shown once per device.
//
// The settings belong to the signed-in user: signing out resets them and drops the cache, and the
// next sign-in loads them again.
//
// Usage:
//   privacyStore.init();                         // when a session becomes authenticated
//   await privacyStore.set({ badges_enabled: true });
//   privacyStore.dismissPrompt();

import { apiClient } from '$lib/api/client';
import type { UserSettings } from '$lib/wire/generated';
import { storage } from '$lib/storage';
import { userScoped } from '$lib/stores/user-scope';

export const PRIVACY_CACHE_KEY = 'tovik:privacySettings';
export const PRIVACY_PROMPT_KEY = 'tovik:privacyPromptSeen';

export const DEFAULT_PRIVACY: UserSettings = {
  share_diagnostics: false,
  badges_enabled: false,
  game_activity_enabled: false,
  ai_bot_enabled: true
};

/** The cached flags: the first three count only when truthy, the assistant unless exactly false. */
export function readPrivacyCache(raw: string | null): UserSettings | null {
  if (raw === null) return null;
  try {
    const cached = JSON.parse(raw) as Record<string, unknown> | null;
    if (typeof cached !== 'object' || cached === null) return null;
    return {
      share_diagnostics: Boolean(cached.share_diagnostics),
      badges_enabled: Boolean(cached.badges_enabled),
      game_activity_enabled: Boolean(cached.game_activity_enabled),
      ai_bot_enabled: cached.ai_bot_enabled !== false
    };
  } catch {
    return null;
  }
}

export interface PrivacyDeps {
  settings: Pick<typeof apiClient.settings, 'getMine' | 'updateMine'>;
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
}

export class PrivacyStore {
  shareDiagnostics = $state(DEFAULT_PRIVACY.share_diagnostics);
  badgesEnabled = $state(DEFAULT_PRIVACY.badges_enabled);
  gameActivityEnabled = $state(DEFAULT_PRIVACY.game_activity_enabled);
  aiBotEnabled = $state(DEFAULT_PRIVACY.ai_bot_enabled);
  loaded = $state(false);
  showPrompt = $state(false);

  /** Side effects of two flags, set by the stores that own them. */
  readonly effects = {
    gameActivity: (_enabled: boolean): void | Promise<void> => {},
    aiBot: (_enabled: boolean): void | Promise<void> => {},
    badgesSwitchedOn: (): void | Promise<void> => {}
  };

  private initialised = false;
  private generation = 0;

  constructor(private readonly deps: PrivacyDeps = { settings: apiClient.settings, storage }) {}

  get values(): UserSettings {
    return {
      share_diagnostics: this.shareDiagnostics,
      badges_enabled: this.badgesEnabled,
      game_activity_enabled: this.gameActivityEnabled,
      ai_bot_enabled: this.aiBotEnabled
    };
  }

  /** Once per signed-in session: the cache first, then the server's values. */
  init(): Promise<void> {
    if (this.initialised) return Promise.resolve();
    this.initialised = true;
    const cached = readPrivacyCache(this.deps.storage.get(PRIVACY_CACHE_KEY));
    if (cached) this.take(cached);
    if (this.deps.storage.get(PRIVACY_PROMPT_KEY) === null) this.showPrompt = true;
    return this.refresh();
  }

  async refresh(): Promise<void> {
    const generation = this.generation;
    try {
      const settings = await this.deps.settings.getMine();
      if (generation !== this.generation) return;
      this.apply(settings);
      this.loaded = true;
    } catch {
      // Keeps the cached values.
    }
  }

  async set(partial: Partial<UserSettings>): Promise<void> {
    const generation = this.generation;
    this.take({ ...this.values, ...partial });
    this.writeCache();
    if (partial.game_activity_enabled !== undefined) this.applyGameActivity(partial.game_activity_enabled);
    if (partial.ai_bot_enabled !== undefined) this.applyAiBot(partial.ai_bot_enabled);
    try {
      const saved = await this.deps.settings.updateMine(partial);
      if (generation !== this.generation) return;
      this.apply(saved);
      if (partial.badges_enabled === true) await this.effects.badgesSwitchedOn();
    } catch (error) {
      console.warn('[PRIVACY] settings save failed (will retry on next change):', error);
    }
  }

  dismissPrompt(): void {
    this.showPrompt = false;
    this.deps.storage.set(PRIVACY_PROMPT_KEY, '1');
  }

  /** Sign-out: back to the defaults, the cache dropped, ready to load for the next account. */
  clear(): void {
    this.generation += 1;
    this.initialised = false;
    this.take(DEFAULT_PRIVACY);
    this.loaded = false;
    this.showPrompt = false;
    this.deps.storage.remove(PRIVACY_CACHE_KEY);
  }

  private apply(settings: UserSettings): void {
    this.take(settings);
    this.writeCache();
    this.applyGameActivity(settings.game_activity_enabled);
  }

  private take(settings: UserSettings): void {
    this.shareDiagnostics = settings.share_diagnostics;
    this.badgesEnabled = settings.badges_enabled;
    this.gameActivityEnabled = settings.game_activity_enabled;
    this.aiBotEnabled = settings.ai_bot_enabled;
  }

  private writeCache(): void {
    this.deps.storage.set(PRIVACY_CACHE_KEY, JSON.stringify(this.values));
  }

  private applyGameActivity(enabled: boolean): void {
    Promise.resolve()
      .then(() => this.effects.gameActivity(enabled))
      .catch((error) => console.warn('[ACTIVITY] failed to apply game-activity toggle:', error));
  }

  private applyAiBot(enabled: boolean): void {
    Promise.resolve()
      .then(() => this.effects.aiBot(enabled))
      .catch((error) => console.warn('[AI BOT] failed to apply presence change:', error));
  }
}

export const privacyStore = userScoped('privacy', new PrivacyStore());
