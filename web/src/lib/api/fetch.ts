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

/** The address, headers and token of a request, or the refusal of an address outside the API. */
function prepare(url: string, options: RequestInit): { target: string; headers: Headers; token: string | null } {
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
  return { target, headers, token };
}

/** A refused token ends the session: the caller sees "Session expired". */
function checkSession(status: number, token: string | null, url: string): void {
  if (status === 401 && token && !isSignOutExempt(url)) {
    session.signOut();
    throw new Error(SESSION_EXPIRED);
  }
}

export async function authenticatedFetch(url: string, options: RequestInit = {}): Promise<Response> {
  const { target, headers, token } = prepare(url, options);
  const response = await fetch(target, { ...options, headers });
  checkSession(response.status, token, url);
  return response;
}

/** The text to show for a failed call: its message, or the caller's fallback when it has none. */
export function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

/** A request that never got an answer (the web view's fetch and XMLHttpRequest failures). */
export function isNetworkFailure(error: unknown): boolean {
  return error instanceof TypeError && /failed to fetch|networkerror|load failed|network request failed/i.test(error.message);
}

/** A refused request: the server's own text as the message, with the status it answered. */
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

/** The longest refusal text shown as the server wrote it. */
const MAX_PLAIN_ERROR = 300;

/**
 * What the server said in a refusal: the "error" of a JSON body, else a plain-text body as it is (the
 * rate limits and the framework's own refusals answer in plain text); an empty body, an HTML page
 * (a proxy's) or an overlong text gives the fallback.
 */
export async function errorText(response: Response, fallback: string): Promise<string> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return fallback;
  }
  try {
    const body = JSON.parse(text) as { error?: unknown };
    return typeof body?.error === 'string' && body.error !== '' ? body.error : fallback;
  } catch {
    const plain = text.trim();
    const html = (response.headers.get('content-type') ?? '').includes('html') || plain.startsWith('<');
    return plain !== '' && !html && plain.length <= MAX_PLAIN_ERROR ? plain : fallback;
  }
}

/** The error of a refused answer, with its status and "retry-after". */
async function refusal(response: Response, fallback: string): Promise<ApiError> {
  return new ApiError(await errorText(response, fallback), response.status, retryAfterOf(response));
}

/** A JSON call: the parsed answer, or undefined for 204 and an empty body. */
export async function request<T = unknown>(path: string, options: RequestInit = {}): Promise<T> {
  const response = await authenticatedFetch(path, options);
  if (!response.ok) throw await refusal(response, REQUEST_FAILED);
  if (response.status === 204) return undefined as T;
  const text = await response.text();
  return (text === '' ? undefined : parseWithImages(text)) as T;
}

export const UPLOAD_FAILED = 'Upload failed';

export interface UploadProgress {
  /** Bytes of the body sent so far. */
  sent: number;
  total: number;
}

export interface UploadOptions {
  /** Called as the body goes out; the upload then runs over XMLHttpRequest, which reports it. */
  onProgress?: (progress: UploadProgress) => void;
  /** Aborting cancels the upload; the call then rejects with an "AbortError". */
  signal?: AbortSignal;
}

/** A multipart upload; the web view sets the content type with its boundary. */
export async function upload<T = unknown>(path: string, form: FormData, options: UploadOptions = {}): Promise<T> {
  const init: RequestInit = { method: 'POST', body: form, signal: options.signal };
  const response = options.onProgress
    ? await sendWithProgress(path, init, options.onProgress)
    : await authenticatedFetch(path, init);
  if (!response.ok) throw await refusal(response, UPLOAD_FAILED);
  return parseWithImages(await response.text()) as T;
}

const abortError = () => new DOMException('The upload was cancelled', 'AbortError');

/** `authenticatedFetch` over XMLHttpRequest, whose upload reports its progress. */
async function sendWithProgress(url: string, init: RequestInit, onProgress: (progress: UploadProgress) => void): Promise<Response> {
  const { target, headers, token } = prepare(url, init);
  const signal = init.signal ?? undefined;
  if (signal?.aborted) throw abortError();
  const answer = await new Promise<{ status: number; text: string; headers: Headers }>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(init.method ?? 'POST', target);
    headers.forEach((value, name) => xhr.setRequestHeader(name, value));
    xhr.upload.onprogress = (event) => onProgress({ sent: event.loaded, total: event.lengthComputable ? event.total : 0 });
    xhr.onload = () => {
      const answered = new Headers();
      for (const name of ['content-type', 'retry-after']) {
        const value = xhr.getResponseHeader(name);
        if (value !== null) answered.set(name, value);
      }
      resolve({ status: xhr.status, text: xhr.responseText, headers: answered });
    };
    xhr.onerror = () => reject(new TypeError('Failed to fetch'));
    xhr.onabort = () => reject(abortError());
    signal?.addEventListener('abort', () => xhr.abort(), { once: true });
    xhr.send(init.body as FormData);
  });
  checkSession(answer.status, token, url);
  const bodiless = answer.status === 204 || answer.status === 304;
  return new Response(bodiless ? null : answer.text, { status: answer.status, headers: answer.headers });
}
