// GIF search results as GIF message objects, and the per-installation search id.
//
// Usage:
//   const gifs = results.map(gifFromResult).filter((gif) => gif !== null);
//   apiClient.giphy.search(query, offset, 24, giphyCustomerId());

import { storage } from '$lib/storage';
import { isGiphyAddress, type Gif } from '$lib/stores/messages/gif';

export const GIPHY_CUSTOMER_KEY = 'tovik:giphyCustomerId';
export const GIF_PAGE_SIZE = 24;

interface Rendition {
  url?: unknown;
  mp4?: unknown;
  width?: unknown;
  height?: unknown;
}

type Renditions = Record<string, Rendition | undefined>;

const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

/** Sizes come as numbers or numeric text; a positive finite number, or null. */
function size(value: unknown): number | null {
  const number = typeof value === 'string' ? Number(value) : value;
  return typeof number === 'number' && Number.isFinite(number) && number > 0 ? number : null;
}

/** A search result as a GIF object, or null when it lacks a video, preview or still on the provider's hosts. */
export function gifFromResult(result: unknown): Gif | null {
  if (typeof result !== 'object' || result === null) return null;
  const item = result as { id?: unknown; title?: unknown; url?: unknown; alt_text?: unknown; images?: Renditions };
  const images = item.images ?? {};
  const main = images.fixed_height ?? images.fixed_width ?? images.original ?? images.downsized_small;
  const mp4Url = text(main?.mp4) ?? text(images.original_mp4?.mp4) ?? text(images.downsized_small?.mp4);
  const previewUrl = text(images.preview_gif?.url) ?? text(images.fixed_height_small?.url) ?? text(main?.url);
  const stillUrl = text(images.fixed_height_still?.url) ?? text(images.original_still?.url) ?? previewUrl;
  if (!mp4Url || !previewUrl || !stillUrl) return null;
  const pageUrl = text(item.url) ?? '';
  const gif: Gif = {
    provider: 'giphy',
    version: 1,
    id: String(item.id ?? ''),
    title: text(item.title) ?? 'GIPHY GIF',
    mp4Url,
    previewUrl,
    stillUrl,
    pageUrl,
    fullUrl: text(images.original_mp4?.mp4) ?? mp4Url,
    width: size(main?.width) ?? 320,
    height: size(main?.height) ?? 240,
    altText: text(item.alt_text) ?? ''
  };
  const addresses = [gif.mp4Url, gif.previewUrl, gif.stillUrl, gif.pageUrl, gif.fullUrl];
  return addresses.every(isGiphyAddress) ? gif : null;
}

/** The random id this installation searches with, made on first use. */
export function giphyCustomerId(): string {
  const stored = storage.get(GIPHY_CUSTOMER_KEY);
  if (stored) return stored;
  const made =
    typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
      ? crypto.randomUUID()
      : Math.random().toString(36).slice(2) + Date.now().toString(36);
  storage.set(GIPHY_CUSTOMER_KEY, made);
  return made;
}
