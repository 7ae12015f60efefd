// Images the chat server keeps itself (without object storage) travel as addresses relative to the
// chat server ("/api/v1/images/avatars/..."). They are resolved against the chat-server origin where
// records come in (HTTP answers and WebSocket frames), so every view can use an image field as it
// is, also in the desktop host, whose pages have an origin of their own.
//
// Usage:
//   const record = parseWithImages(text);

import { API_ORIGIN } from '$lib/config';

const IMAGE_FIELDS = new Set(['avatar', 'header', 'icon', 'author_avatar']);
const SERVER_IMAGE = '/api/v1/images/';

/** An image field holding a server-relative image address gets the origin in front. */
export function resolveImageAddresses(key: string, value: unknown, origin: string = API_ORIGIN): unknown {
  return typeof value === 'string' && IMAGE_FIELDS.has(key) && value.startsWith(SERVER_IMAGE) ? origin + value : value;
}

/** Resolves the image fields of parsed JSON in place, however deep; returns the value. */
function resolveIn(value: unknown): unknown {
  if (Array.isArray(value)) {
    for (const item of value) resolveIn(item);
  } else if (value !== null && typeof value === 'object') {
    const record = value as Record<string, unknown>;
    for (const key in record) {
      const field = record[key];
      if (typeof field !== 'string') resolveIn(field);
      else if (IMAGE_FIELDS.has(key)) record[key] = resolveImageAddresses(key, field);
    }
  }
  return value;
}

/**
 * JSON text parsed with image addresses resolved. Parsed first and then walked, which costs a
 * fraction of a reviver called for every value.
 */
export function parseWithImages(text: string): unknown {
  return resolveIn(JSON.parse(text));
}
