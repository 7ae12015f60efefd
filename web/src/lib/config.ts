// The one chat-server origin of this build, read from VITE_API_ORIGIN when the client is built.
// Every HTTP request goes to API_BASE and the one WebSocket to WS_URL.

const DEFAULT_API_ORIGIN = 'http://127.0.0.1:3001';

/** The origin without a trailing slash. */
export function apiOriginFrom(value: string | undefined): string {
  const origin = (value ?? '').trim() || DEFAULT_API_ORIGIN;
  return origin.replace(/\/+$/, '');
}

/** The gateway address: the origin with http replaced by ws (https by wss), then "/api/v1/ws". */
export function wsUrlFor(apiOrigin: string): string {
  return apiOrigin.replace(/^http/, 'ws') + '/api/v1/ws';
}

export const API_ORIGIN = apiOriginFrom(import.meta.env.VITE_API_ORIGIN);
export const API_BASE = `${API_ORIGIN}/api/v1`;
export const WS_URL = wsUrlFor(API_ORIGIN);
