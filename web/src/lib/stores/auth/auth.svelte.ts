// `authStore`: the signed-in user and the access token.
//
// It signs in (with an optional second factor), registers, restores a stored session at start,
// renews a token that expires within 10 days, and signs out. The user is kept in local storage
// ("tovik_user"); the token never is. Inside the desktop host the token lives in the keychain entry
// "access_token"; every new token, from here or assigned from elsewhere (`authStore.token = ...`),
// is written there. In a plain browser tab the token lives in memory, and the browser keeps the
// session in a cookie that no script can read and only the refresh route takes (HttpOnly,
// SameSite=Strict): every answer that hands out a token (sign-in, registration, second factor,
// password change, refresh) sets it, and at start a tab with a stored user asks the refresh route
// for a token by that cookie alone, so a reload and a second tab come back signed in until sign-out
// or the token's expiry. A client built for a chat server on another origin sends the cookie with the
// refresh and sign-out calls only; since the browser keeps no cookie from that server's other
// answers, every new token is handed to the refresh route once to store it. A refresh that the rate
// limit refuses is tried again after the time the server names, with `waiting` saying so meanwhile.
//
// Signing out, in order: leave voice and end a call, forget user and token (storage, keychain, the
// browser's cookie), stop activity tracking, close the WebSocket (its outbox is dropped), then empty
// every user-scoped store and the attested-AI configuration. The other tabs of the browser see the
// stored user go and sign out too.
//
// Other stores plug in through `hooks` (signed in, reconnected, leaving, server access ended, ...).
//
// Usage:
//   await authStore.login(username, password);      // sets pending2FA or signs in
//   await authStore.completeExternalSignIn(code, state, verifier);   // the same, after a provider
//   if (authStore.isAuthenticated) ...
//   await authStore.logout();

import { apiClient } from '$lib/api/client';
import { clearAttestedConfig, fetchAttestedConfig } from '$lib/api/attested';
import { ApiError, linkSession, messageOf } from '$lib/api/fetch';
import { retryWhenLimited, type LimitedWait } from '$lib/api/limited';
import { API_ORIGIN } from '$lib/config';
import { insideHost, secrets } from '$lib/host/host';
import { storage } from '$lib/storage';
import { clearUserScopedStores } from '$lib/stores/user-scope';
import type { LoginResponse, User } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export const USER_KEY = 'tovik_user';
export const TOKEN_SECRET = 'access_token';
/** A token that expires within this many seconds is renewed at start. */
export const RENEW_WITHIN_SECONDS = 864_000;

export interface AuthDeps {
  auth: Pick<
    typeof apiClient.auth,
    'login' | 'register' | 'verify2FA' | 'oauthExchange' | 'refresh' | 'forgetBrowserSession' | 'updateProfile'
  >;
  /**
   * A plain browser (no keychain): the session is kept in the refresh route's cookie; `crossOrigin`:
   * the chat server is on another origin than the page.
   */
  browser: { keepsSession: boolean; crossOrigin: boolean; onSignedOutElsewhere(callback: () => void): void };
  ws: Pick<WsClient, 'connect' | 'disconnect' | 'updateToken' | 'onReconnect' | 'onAuthError' | 'on'>;
  secrets: { get(name: 'access_token'): Promise<string | null>; set(name: 'access_token', value: string): Promise<void>; delete(name: 'access_token'): Promise<void> };
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  now: () => number;
  /** Waits out a rate limit before the next attempt. */
  wait: (ms: number) => Promise<void>;
  fetchAttestedConfig: () => Promise<unknown>;
  clearAttestedConfig: () => void;
  clearUserScoped: () => void;
}

/** Another tab of this browser removed the stored user: it signed out. */
function onSignedOutElsewhere(callback: () => void): void {
  if (typeof window === 'undefined') return;
  window.addEventListener('storage', (event) => {
    if (event.key === USER_KEY && event.newValue === null) callback();
  });
}

const defaultDeps = (): AuthDeps => ({
  auth: apiClient.auth,
  browser: {
    keepsSession: typeof window !== 'undefined' && !insideHost(),
    crossOrigin: typeof location !== 'undefined' && API_ORIGIN !== location.origin,
    onSignedOutElsewhere
  },
  ws: wsClient,
  secrets,
  storage,
  now: () => Date.now(),
  wait: (ms) => new Promise((done) => setTimeout(done, ms)),
  fetchAttestedConfig,
  clearAttestedConfig,
  clearUserScoped: clearUserScopedStores
});

/** Seconds until the token's "exp", or NaN when it cannot be read. */
export function secondsUntilExpiry(token: string, nowMs: number): number {
  try {
    const middle = token.split('.')[1];
    if (middle === undefined) return NaN;
    const base64 = middle.replace(/-/g, '+').replace(/_/g, '/');
    const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
    const claims = JSON.parse(atob(padded)) as { exp?: unknown };
    return typeof claims.exp === 'number' ? claims.exp - nowMs / 1000 : NaN;
  } catch {
    return NaN;
  }
}

export class AuthStore {
  user = $state<User | null>(null);
  isLoading = $state(false);
  error = $state<string | null>(null);
  pending2FA = $state<{ ticket: string } | null>(null);
  /** The stored session is being read (the keychain may take a moment). */
  restoring = $state(true);
  /** The start waits out the server's rate limit before asking again. */
  waiting = $state<LimitedWait | null>(null);

  /** Extension points for the stores that follow the session. */
  readonly hooks = {
    /** A user was adopted (sign-in, registration, restore, second factor). */
    signedIn: [] as ((user: User) => void)[],
    /** The WebSocket opened again after a drop: resend presence, rejoin voice, resubscribe. */
    reconnected: [] as (() => void)[],
    /** First step of signing out: leave the voice room, end a direct call. */
    leaving: [] as (() => void)[],
    /** After the credentials are gone: stop idle detection and other activity listeners. */
    stopped: [] as (() => void)[],
    /** The user was removed from a server (kicked). */
    serverAccessEnded: [] as ((serverId: string) => void)[],
    /** The own profile changed: update member lists and loaded messages. */
    profileChanged: [] as ((user: User) => void)[]
  };

  private tokenValue = $state<string | null>(null);
  private readonly deps: AuthDeps;
  /** Settles when the start-up restore is done. */
  readonly restored: Promise<void>;

  constructor(deps: AuthDeps = defaultDeps()) {
    this.deps = deps;
    linkSession({ token: () => this.tokenValue, signOut: () => void this.logout() });
    deps.ws.onReconnect(() => this.run(this.hooks.reconnected));
    deps.ws.onAuthError(() => {
      if (this.isAuthenticated) void this.logout();
    });
    deps.ws.on('user_status_changed', ({ data }) => {
      if (this.user && data.user_id === this.user.id) this.applyUser({ ...this.user, status_text: data.status_text });
    });
    // The user's own change made on another device.
    deps.ws.on('user_profile_changed', ({ data }) => {
      if (!this.user || data.user_id !== this.user.id) return;
      this.applyUser({ ...this.user, display_name: data.display_name, avatar: data.avatar, header: data.header });
    });
    deps.ws.on('member_kicked', ({ data }) => {
      if (this.user && data.user_id === this.user.id) this.run(this.hooks.serverAccessEnded, data.server_id);
    });
    deps.browser.onSignedOutElsewhere(() => {
      if (this.isAuthenticated) void this.logout();
    });
    this.restored = this.deps.browser.keepsSession ? this.resumeBrowserSession() : this.restore();
  }

  get token(): string | null {
    return this.tokenValue;
  }

  /** Takes a new token for the session and writes it to the keychain. */
  set token(value: string | null) {
    this.tokenValue = value;
    if (value === null) return;
    this.deps.ws.updateToken(value);
    this.deps.secrets.set(TOKEN_SECRET, value).catch((error) => {
      console.warn('[AUTH] Could not keep the session in the keychain:', messageOf(error, 'keychain error'));
    });
    void this.keepCrossOriginCookie();
  }

  /**
   * A chat server on another origin: the browser kept no cookie from the answer that gave the
   * session's token, so the refresh route, the one call that carries cookies, stores one. The token
   * it answers with is not needed (the presented one stays valid).
   */
  private async keepCrossOriginCookie(): Promise<void> {
    if (!this.deps.browser.keepsSession || !this.deps.browser.crossOrigin) return;
    const token = this.tokenValue;
    try {
      await retryWhenLimited(() => this.deps.auth.refresh(), {
        stillWanted: () => this.tokenValue === token,
        sleep: this.deps.wait
      });
    } catch (error) {
      console.warn('[AUTH] Could not keep the session for a reload:', messageOf(error, 'refresh failed'));
    }
  }

  get isAuthenticated(): boolean {
    return this.user !== null && this.tokenValue !== null;
  }

  // --- Start ---------------------------------------------------------------------------------------

  private async restore(): Promise<void> {
    try {
      const raw = this.deps.storage.get(USER_KEY);
      let token: string | null = null;
      try {
        token = await this.deps.secrets.get(TOKEN_SECRET);
      } catch {
        return; // an unreadable keychain: start signed out
      }
      if (raw === null || !token) return;
      let user: User;
      try {
        user = JSON.parse(raw) as User;
        if (typeof user !== 'object' || user === null || typeof user.id !== 'string') throw new Error('not a user');
      } catch {
        this.deps.storage.remove(USER_KEY);
        await this.deps.secrets.delete(TOKEN_SECRET).catch(() => {});
        return;
      }
      this.user = user;
      this.tokenValue = token;
      this.startSession(user, token);
      void this.deps.fetchAttestedConfig();
      await this.refreshTokenIfAging(token);
    } finally {
      this.restoring = false;
    }
  }

  /** A plain browser: the stored user, with a token the refresh route gives for the browser's cookie. */
  private async resumeBrowserSession(): Promise<void> {
    try {
      const user = this.storedUser();
      if (!user) return;
      let token: string | undefined;
      try {
        const answer = await retryWhenLimited(() => this.deps.auth.refresh(), {
          onWait: (wait) => (this.waiting = wait),
          stillWanted: () => this.tokenValue === null,
          sleep: this.deps.wait
        });
        token = answer?.token;
      } catch (error) {
        // No session any more (signed out, expired, revoked): forget the user too. Any other failure
        // leaves him stored, so the next start tries again.
        if (error instanceof ApiError && error.status === 401) this.deps.storage.remove(USER_KEY);
        return;
      }
      if (!token || this.tokenValue !== null) return;
      this.user = user;
      this.tokenValue = token;
      this.startSession(user, token);
      void this.deps.fetchAttestedConfig();
    } finally {
      this.restoring = false;
    }
  }

  /** The user of "tovik_user"; a stored text that is not a user is removed. */
  private storedUser(): User | null {
    const raw = this.deps.storage.get(USER_KEY);
    if (raw === null) return null;
    try {
      const user = JSON.parse(raw) as User;
      if (typeof user !== 'object' || user === null || typeof user.id !== 'string') throw new Error('not a user');
      return user;
    } catch {
      this.deps.storage.remove(USER_KEY);
      return null;
    }
  }

  /** Renews a token that expires within 10 days; every failure is ignored and the old token stays. */
  async refreshTokenIfAging(token: string): Promise<void> {
    const remaining = secondsUntilExpiry(token, this.deps.now());
    if (!Number.isFinite(remaining) || remaining > RENEW_WITHIN_SECONDS) return;
    try {
      const answer = await this.deps.auth.refresh();
      if (answer?.token && this.tokenValue === token) this.token = answer.token;
    } catch {
      // The old token is used until the server refuses it.
    }
  }

  // --- Signing in ----------------------------------------------------------------------------------

  async login(username: string, password: string): Promise<void> {
    this.isLoading = true;
    this.error = null;
    try {
      this.takeSignIn(await this.deps.auth.login(username, password));
    } catch (error) {
      this.error = messageOf(error, 'Login failed');
      throw error;
    } finally {
      this.isLoading = false;
    }
  }

  /** Finishes an external sign-in with the code handed to this window's browser (external-sign-in.ts). */
  async completeExternalSignIn(code: string, state: string, verifier: string): Promise<void> {
    this.isLoading = true;
    this.error = null;
    try {
      this.takeSignIn(await this.deps.auth.oauthExchange(code, state, verifier));
    } catch (error) {
      this.error = messageOf(error, 'Login failed');
      throw error;
    } finally {
      this.isLoading = false;
    }
  }

  /** A sign-in answer: the session, or the second factor's ticket. */
  private takeSignIn(answer: LoginResponse): void {
    if (answer.status === 'pending_2fa') {
      this.pending2FA = { ticket: answer.ticket };
      return;
    }
    this.pending2FA = null;
    this.takeSession(answer.user, answer.token);
  }

  async verify2FA(code: string, kind: 'totp' | 'recovery'): Promise<void> {
    const pending = this.pending2FA;
    if (!pending) return;
    this.isLoading = true;
    this.error = null;
    try {
      const answer = await this.deps.auth.verify2FA(pending.ticket, code, kind);
      this.pending2FA = null;
      if (answer.status !== 'ok') throw new Error('Verification failed');
      this.adoptSession({ user: answer.user, token: answer.token });
    } catch (error) {
      // The ticket is used up by the attempt: the sign-in starts again from the password.
      this.pending2FA = null;
      this.error = messageOf(error, 'Verification failed');
      throw error;
    } finally {
      this.isLoading = false;
    }
  }

  async register(username: string, displayName: string, password: string, email: string): Promise<void> {
    this.isLoading = true;
    this.error = null;
    try {
      const answer = await this.deps.auth.register(username, password, displayName, email);
      this.takeSession(answer.user, answer.token);
    } catch (error) {
      this.error = messageOf(error, 'Registration failed');
      throw error;
    } finally {
      this.isLoading = false;
    }
  }

  /** Takes a session handed over by another operation (second factor, password change). */
  adoptSession({ user, token }: { user: User; token: string }): void {
    this.takeSession(user, token);
    void this.deps.fetchAttestedConfig();
  }

  applyUser(user: User): void {
    this.user = user;
    this.deps.storage.set(USER_KEY, JSON.stringify(user));
  }

  async updateProfile(fields: Parameters<AuthDeps['auth']['updateProfile']>[0]): Promise<User> {
    const user = await this.deps.auth.updateProfile(fields);
    this.applyUser(user);
    this.run(this.hooks.profileChanged, user);
    return user;
  }

  private takeSession(user: User, token: string): void {
    this.applyUser(user);
    this.token = token;
    this.startSession(user, token);
  }

  private startSession(user: User, token: string): void {
    this.run(this.hooks.signedIn, user);
    this.deps.ws.connect(token);
  }

  // --- Signing out ---------------------------------------------------------------------------------

  async logout(): Promise<void> {
    this.run(this.hooks.leaving);
    this.user = null;
    this.tokenValue = null;
    this.pending2FA = null;
    this.deps.storage.remove(USER_KEY);
    const forgotten = Promise.all([
      this.deps.secrets.delete(TOKEN_SECRET).catch(() => {}),
      this.deps.browser.keepsSession ? this.deps.auth.forgetBrowserSession().catch(() => {}) : undefined
    ]);
    this.run(this.hooks.stopped);
    this.deps.ws.disconnect();
    this.deps.clearUserScoped();
    this.deps.clearAttestedConfig();
    await forgotten;
  }

  private run<A extends unknown[]>(list: ((...args: A) => void)[], ...args: A): void {
    for (const hook of list) {
      try {
        hook(...args);
      } catch (error) {
        console.error('[AUTH] session hook failed:', error);
      }
    }
  }
}

export const authStore = new AuthStore();
