// Signing in with Google, GitHub or Steam. The sign-in runs in a browser: this window's own tab in
// a plain browser, the system browser beside the desktop host. Once the provider has vouched for the
// person, the chat server hands a one-time code only to the browser that finished the sign-in: as
// the link "tovik://sign-in?code=...&state=..." that the desktop host passes on, or in the fragment
// of this client's own address ("#sign_in_code=...&state=..."). The code is exchanged once, with the
// state and a verifier that never left this window; a code from a sign-in this window did not start
// is ignored here and would be refused by the server.
//
// Usage:
//   externalSignIn.start('github');          // from the sign-in screen
//   externalSignIn.takeFromAddress();        // once at start, in a plain browser
//   externalSignIn.listen();                 // once at start, inside the desktop host

import { sha256 } from '@noble/hashes/sha2.js';
import { routePath } from '$lib/api/call';
import { API_BASE, SIGN_IN_PROVIDERS, type SignInProvider } from '$lib/config';
import { insideHost, listenHost, openExternal } from '$lib/host/host';
import { authStore } from './auth.svelte';

export const PENDING_SIGN_IN_KEY = 'tovik:externalSignIn';
export const PROVIDER_LABELS: Record<SignInProvider, string> = { google: 'GOOGLE', github: 'GITHUB', steam: 'STEAM' };

const SIGN_IN_LINK = /^tovik:\/\/sign-in\?code=([A-Za-z0-9_-]{43})&state=([A-Za-z0-9_-]{22,256})$/i;
const CODE = /^[A-Za-z0-9_-]{43}$/;

interface PendingSignIn {
  state: string;
  verifier: string;
}

export interface ExternalSignInDeps {
  /** Storage of this window only (the tab's session storage). */
  session: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  randomBytes(count: number): Uint8Array;
  insideHost(): boolean;
  /** This page's origin, where a plain browser is sent back. */
  origin(): string;
  /** Opens the start address: in the system browser beside the host, else in this tab. */
  open(url: string): void;
  /** Exchanges the code for the session (or its second-factor step). */
  exchange(code: string, state: string, verifier: string): Promise<void>;
  /** The host's deep links opened while the app runs. */
  listenLinks(handler: (payload: unknown) => void): () => void;
  /** This page's fragment, and a way to drop it from the address. */
  hash(): string;
  clearHash(): void;
}

export function base64url(bytes: Uint8Array): string {
  let text = '';
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The S256 challenge of a verifier, as the server checks it. */
export function challengeOf(verifier: string): string {
  return base64url(sha256(new TextEncoder().encode(verifier)));
}

/** The code and state of a "tovik://sign-in" link, or null for any other link. */
export function parseSignInLink(url: string): { code: string; state: string } | null {
  const match = SIGN_IN_LINK.exec(url.trim());
  return match ? { code: match[1]!, state: match[2]! } : null;
}

export class ExternalSignIn {
  constructor(private readonly deps: ExternalSignInDeps) {}

  readonly providers: readonly SignInProvider[] = SIGN_IN_PROVIDERS;

  /** Starts a sign-in with the provider; the way back is this window. */
  start(provider: SignInProvider): void {
    const pending: PendingSignIn = {
      state: base64url(this.deps.randomBytes(32)),
      verifier: base64url(this.deps.randomBytes(32))
    };
    this.deps.session.set(PENDING_SIGN_IN_KEY, JSON.stringify(pending));
    const query = new URLSearchParams({ state: pending.state, challenge: challengeOf(pending.verifier) });
    if (!this.deps.insideHost()) query.set('return_to', this.deps.origin());
    this.deps.open(`${API_BASE}${routePath('auth.oauthStart', { provider })}?${query.toString()}`);
  }

  /** In a plain browser: finishes a sign-in whose code came back in this page's fragment. */
  takeFromAddress(): void {
    const params = new URLSearchParams(this.deps.hash().replace(/^#/, ''));
    const code = params.get('sign_in_code');
    const state = params.get('state');
    if (code === null) return;
    this.deps.clearHash();
    if (state !== null) void this.complete(code, state);
  }

  /** Inside the desktop host: finishes a sign-in whose code came back as a "tovik://sign-in" link. */
  listen(): () => void {
    return this.deps.listenLinks((payload) => {
      for (const link of Array.isArray(payload) ? payload : [payload]) {
        const signIn = typeof link === 'string' ? parseSignInLink(link) : null;
        if (signIn) void this.complete(signIn.code, signIn.state);
      }
    });
  }

  /** Exchanges a handed-over code, only for the sign-in this window started last; once. */
  async complete(code: string, state: string): Promise<void> {
    const pending = this.pending();
    if (!pending || pending.state !== state || !CODE.test(code)) {
      console.warn('[sign-in] Ignoring a sign-in this window did not start');
      return;
    }
    this.deps.session.remove(PENDING_SIGN_IN_KEY);
    try {
      await this.deps.exchange(code, state, pending.verifier);
    } catch {
      // The session store shows the failure on the sign-in screen.
    }
  }

  private pending(): PendingSignIn | null {
    try {
      const value = JSON.parse(this.deps.session.get(PENDING_SIGN_IN_KEY) ?? 'null') as Partial<PendingSignIn> | null;
      return typeof value?.state === 'string' && typeof value.verifier === 'string'
        ? { state: value.state, verifier: value.verifier }
        : null;
    } catch {
      return null;
    }
  }
}

function tabSession(): ExternalSignInDeps['session'] {
  const backing = (): Storage | null => {
    try {
      return typeof sessionStorage === 'undefined' ? null : sessionStorage;
    } catch {
      return null;
    }
  };
  return {
    get: (key) => {
      try {
        return backing()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set: (key, value) => {
      try {
        backing()?.setItem(key, value);
      } catch {
        // Without session storage the way back finds nothing pending and is ignored.
      }
    },
    remove: (key) => {
      try {
        backing()?.removeItem(key);
      } catch {
        // Nothing to remove.
      }
    }
  };
}

export const externalSignIn = new ExternalSignIn({
  session: tabSession(),
  randomBytes: (count) => crypto.getRandomValues(new Uint8Array(count)),
  insideHost,
  origin: () => location.origin,
  open: (url) => (insideHost() ? openExternal(url) : location.assign(url)),
  exchange: (code, state, verifier) => authStore.completeExternalSignIn(code, state, verifier),
  listenLinks: (handler) => listenHost('deep-link://new-url', handler),
  hash: () => location.hash,
  clearHash: () => history.replaceState(history.state, '', location.pathname + location.search)
});
