// The one chat-server origin of this client: VITE_API_ORIGIN when the client was built with one;
// otherwise the page's own origin when the page came over HTTP(S) (run.sh and a production reverse
// proxy serve the client and the API under one origin), and the local chat server for the desktop
// host's own pages ("tovik://localhost"). Every HTTP request goes to API_BASE and the one WebSocket
// to WS_URL. The external sign-in providers that the deployment's chat server is configured for
// are named in VITE_SIGN_IN_PROVIDERS ("google,github,steam"); none by default.

const DEFAULT_API_ORIGIN = 'http://127.0.0.1:3001';

/** The origin without a trailing slash. */
export function apiOriginFrom(value: string | undefined, page?: { protocol: string; origin: string }): string {
  const configured = (value ?? '').trim();
  if (configured) return configured.replace(/\/+$/, '');
  if (page && (page.protocol === 'http:' || page.protocol === 'https:')) return page.origin;
  return DEFAULT_API_ORIGIN;
}

/** The gateway address: the origin with http replaced by ws (https by wss), then "/api/v1/ws". */
export function wsUrlFor(apiOrigin: string): string {
  return apiOrigin.replace(/^http/, 'ws') + '/api/v1/ws';
}

export const API_ORIGIN = apiOriginFrom(
  import.meta.env.VITE_API_ORIGIN,
  typeof location === 'undefined' ? undefined : location
);
export const API_BASE = `${API_ORIGIN}/api/v1`;
export const WS_URL = wsUrlFor(API_ORIGIN);

export type SignInProvider = 'google' | 'github' | 'steam';

/** The providers named in the setting, in its order, without repeats or unknown names. */
export function signInProvidersFrom(value: string | undefined): SignInProvider[] {
  const known: SignInProvider[] = ['google', 'github', 'steam'];
  const named = (value ?? '').split(',').map((name) => name.trim().toLowerCase());
  return [...new Set(named)].filter((name): name is SignInProvider => (known as string[]).includes(name));
}

export const SIGN_IN_PROVIDERS = signInProvidersFrom(import.meta.env.VITE_SIGN_IN_PROVIDERS);
