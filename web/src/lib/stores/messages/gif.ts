// GIF messages: ordinary messages whose content is "tovik:giphy:v1:" followed by the JSON of a GIF
// object. They are sealed and sent like any text. A content counts as a GIF only when every field
// checks out (provider "giphy", version 1, text id and title, https addresses on the GIF provider's
// own hosts, positive sizes); anything else is shown as ordinary text, so a message never makes the
// client load media from a host of the sender's choosing.
//
// Usage:
//   const content = encodeGifContent(gif);
//   const gif = parseGifContent(message.content);    // null: show as text
//   messageLabel(message.content)                     // "GIF: title" or the text

export const GIF_PREFIX = 'tovik:giphy:v1:';

export interface Gif {
  provider: 'giphy';
  version: 1;
  id: string;
  title: string;
  mp4Url: string;
  previewUrl: string;
  stillUrl: string;
  pageUrl: string;
  fullUrl?: string;
  width: number;
  height: number;
  altText?: string;
}

/** An https address on the GIF provider's hosts ("giphy.com" and its subdomains). */
export function isGiphyAddress(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  try {
    const url = new URL(value);
    return url.protocol === 'https:' && (url.hostname === 'giphy.com' || url.hostname.endsWith('.giphy.com'));
  } catch {
    return false;
  }
}

const positive = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value > 0;

export function parseGifContent(content: string): Gif | null {
  if (!content.startsWith(GIF_PREFIX)) return null;
  let value: Record<string, unknown>;
  try {
    const parsed = JSON.parse(content.slice(GIF_PREFIX.length)) as unknown;
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return null;
    value = parsed as Record<string, unknown>;
  } catch {
    return null;
  }
  const ok =
    value.provider === 'giphy' &&
    value.version === 1 &&
    typeof value.id === 'string' &&
    typeof value.title === 'string' &&
    isGiphyAddress(value.mp4Url) &&
    isGiphyAddress(value.previewUrl) &&
    isGiphyAddress(value.stillUrl) &&
    isGiphyAddress(value.pageUrl) &&
    (value.fullUrl === undefined || isGiphyAddress(value.fullUrl)) &&
    positive(value.width) &&
    positive(value.height);
  return ok ? (value as unknown as Gif) : null;
}

export function encodeGifContent(gif: Gif): string {
  return GIF_PREFIX + JSON.stringify(gif);
}

/** How a message reads in notifications, previews and reply quotes. */
export function messageLabel(content: string): string {
  const gif = parseGifContent(content);
  if (!gif) return content;
  return `GIF: ${gif.title || 'GIPHY'}`;
}
