// The one way the client speaks HTTP to the chat server.
//
// `authenticatedFetch` resolves a path against the API base of the build, attaches the session's
// bearer token, refuses to send it to any other address, and turns a refused token (401) into a
// sign-out. `request` is the JSON helper on top: the parsed answer (the chat server's image addresses
// resolved, image-addresses.ts), nothing for 204 or an empty body, and an `ApiError` whose message
// is the server's "error" text (or "Request failed") and whose status is the answer's.
//
// Usage:
//   const user = await request<User>('/auth/me');
//   const bytes = await (await authenticatedFetch(`/attachments/${id}`)).arrayBuffer();
//
// The session store connects itself with `linkSession` when it is created.

import { API_BASE } from '$lib/config';
import { parseWithImages } from './image-addresses';

export interface SessionLink {
  token(): string | null;
  signOut(): void;
}

let session: SessionLink = { token: () => null, signOut: () => {} };

export function linkSession(link: SessionLink): void {
  session = link;
}

export const REFUSED_URL_ERROR = 'authenticatedFetch: refusing to send credentials to non-API URL';
export const SESSION_EXPIRED = 'Session expired';
export const REQUEST_FAILED = 'Request failed';

/**
 * Paths whose 401 is an ordinary answer (a wrong password or code), not a dead session. Changing the
 * password is among them, so a wrong current password shows its error instead of signing out.
 */
export const SIGN_OUT_EXEMPT_PATHS = [
  '/auth/register',
  '/auth/login',
  '/auth/2fa/verify',
  '/auth/request-reset',
  '/auth/reset-password',
  '/auth/oauth/exchange',
  '/auth/change-password'
] as const;

export function isSignOutExempt(url: string, apiBase: string = API_BASE): boolean {
  return SIGN_OUT_EXEMPT_PATHS.some((path) =>
    [path, apiBase + path].some((full) => url === full || url.startsWith(full + '?'))
  );
}

const ABSOLUTE = /^https?:\/\//i;

/** The address a request goes to, or null when it would leave the API. */
export function resolveApiUrl(url: string, apiBase: string = API_BASE): string | null {
  if (ABSOLUTE.test(url)) return url === apiBase || url.startsWith(apiBase + '/') ? url : null;
  return apiBase + url;
}

export async function authenticatedFetch(url: string, options: RequestInit = {}): Promise<Response> {
  const target = resolveApiUrl(url);
  if (target === null) throw new Error(REFUSED_URL_ERROR);
  const headers = new Headers(options.headers);
  const body = options.body;
  // A JSON type only on a body that is not a form: the web view sets the multipart type itself, and a
  // bodiless request needs none.
  if (body !== undefined && body !== null && !(body instanceof FormData) && !headers.has('Content-Type')) {
    headers.set('Content-Type', 'application/json');
  }
  const token = session.token();
  if (token) headers.set('Authorization', `Bearer ${token}`);

  const response = await fetch(target, { ...options, headers });
  if (response.status === 401 && token && !isSignOutExempt(url)) {
    session.signOut();
    throw new Error(SESSION_EXPIRED);
  }
  return response;
}

/** A refused request: the server's "error" text as the message, with the status it answered. */
/** The text to show for a failed call: its message, or the caller's fallback when it has none. */
export function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    /** Seconds the server asked to wait before trying again ("retry-after"), when it named them. */
    readonly retryAfter: number | null = null
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

/** The "retry-after" of an answer in whole seconds, or null without a readable one. */
export function retryAfterOf(response: Response): number | null {
  const text = response.headers.get('retry-after');
  return text !== null && /^\d+$/.test(text.trim()) ? Number(text.trim()) : null;
}

async function errorText(response: Response, fallback: string): Promise<string> {
  try {
    const body = (await response.json()) as { error?: unknown };
    return typeof body?.error === 'string' && body.error !== '' ? body.error : fallback;
  } catch {
    return fallback;
  }
}

/** A JSON call: the parsed answer, or undefined for 204 and an empty body. */
export async function request<T = unknown>(path: string, options: RequestInit = {}): Promise<T> {
  const response = await authenticatedFetch(path, options);
  if (!response.ok) throw new ApiError(await errorText(response, REQUEST_FAILED), response.status, retryAfterOf(response));
  if (response.status === 204) return undefined as T;
  const text = await response.text();
  return (text === '' ? undefined : parseWithImages(text)) as T;
}

/** A multipart upload; the web view sets the content type with its boundary. */
export async function upload<T = unknown>(path: string, form: FormData): Promise<T> {
  const response = await authenticatedFetch(path, { method: 'POST', body: form });
  if (!response.ok) throw new ApiError(await errorText(response, 'Upload failed'), response.status);
  return parseWithImages(await response.text()) as T;
}
