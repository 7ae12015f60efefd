// GIF messages: ordinary messages whose content is "tovik:giphy:v1:" followed by the JSON of a GIF
// object. They are sealed and sent like any text. A content counts as a GIF only when every field
// checks out (provider "giphy", version 1, text id and title, https addresses, positive sizes);
// anything else is shown as ordinary text.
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

function isHttps(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  try {
    return new URL(value).protocol === 'https:';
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
    isHttps(value.mp4Url) &&
    isHttps(value.previewUrl) &&
    isHttps(value.stillUrl) &&
    isHttps(value.pageUrl) &&
    (value.fullUrl === undefined || isHttps(value.fullUrl)) &&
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
