// Images the chat server keeps itself (without object storage) travel as addresses relative to the
// chat server ("/api/v1/images/avatars/..."). They are resolved against the chat-server origin where
// records come in (HTTP answers and WebSocket frames), so every view can use an image field as it
// is, also in the desktop host, whose pages have an origin of their own.
//
// Usage:
//   JSON.parse(text, resolveImageAddresses);

import { API_ORIGIN } from '$lib/config';

const IMAGE_FIELDS = new Set(['avatar', 'header', 'icon', 'author_avatar']);
const SERVER_IMAGE = '/api/v1/images/';

/** A JSON reviver: an image field holding a server-relative image address gets the origin in front. */
export function resolveImageAddresses(key: string, value: unknown, origin: string = API_ORIGIN): unknown {
  return typeof value === 'string' && IMAGE_FIELDS.has(key) && value.startsWith(SERVER_IMAGE) ? origin + value : value;
}

/** JSON text parsed with image addresses resolved. */
export function parseWithImages(text: string): unknown {
  return JSON.parse(text, (key, value: unknown) => resolveImageAddresses(key, value));
}
