// Geometry and choices of the stream players: where a fitted video sits in its element, where the
// sharer's cursor is drawn on it, the quality choices offered for a native or a browser share, and
// the figures of the statistics badge.

import type { WatchQuality } from '$lib/stores/voice/screen-share.svelte';
import type { CursorData } from '$lib/voice/room';

/** What an overlay over a player's picture may read and do. */
export interface PlayerView {
  fullscreen: boolean;
  pip: boolean;
  controls: boolean;
  toggleFullscreen: () => void;
  togglePip: () => void;
}

export interface Fit {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** A video of the given natural size fitted (and centred) inside an element. */
export function fitVideo(videoWidth: number, videoHeight: number, elementWidth: number, elementHeight: number): Fit {
  const k = Math.min(elementWidth / videoWidth, elementHeight / videoHeight);
  const width = videoWidth * k;
  const height = videoHeight * k;
  return { left: (elementWidth - width) / 2, top: (elementHeight - height) / 2, width, height };
}

/** The cursor arrow's position in the element, or null when it is not to be drawn. */
export function cursorPosition(
  cursor: CursorData | undefined,
  video: { width: number; height: number },
  element: { width: number; height: number }
): { left: number; top: number } | null {
  if (!cursor?.visible || cursor.sw <= 0 || cursor.sh <= 0) return null;
  if (video.width <= 0 || video.height <= 0 || element.width <= 0 || element.height <= 0) return null;
  const fit = fitVideo(video.width, video.height, element.width, element.height);
  return { left: fit.left + (cursor.x / cursor.sw) * fit.width, top: fit.top + (cursor.y / cursor.sh) * fit.height };
}

export function qualityOptions(native: boolean): { value: WatchQuality; label: string }[] {
  if (native) {
    return [
      { value: 'auto', label: 'Source quality' },
      { value: '480p', label: 'Data saver (15fps)' }
    ];
  }
  return [
    { value: 'auto', label: 'Auto' },
    { value: '4k', label: '4K' },
    { value: '1080p', label: '1080p' },
    { value: '720p', label: '720p' },
    { value: '480p', label: '480p' }
  ];
}

/** What the selector shows: a native share has only "auto" and the data saver ("480p" for 480p and 720p). */
export function shownQuality(native: boolean, quality: WatchQuality): WatchQuality {
  if (!native) return quality;
  return quality === '480p' || quality === '720p' ? '480p' : 'auto';
}

/** "AV1", "H264", "VP9" or "VP8" from a publication's MIME type ("video/h264", either case); null otherwise. */
export function codecLabel(mimeType: string | undefined): string | null {
  const name = (mimeType ?? '').split('/').pop()?.toUpperCase() ?? '';
  return ['AV1', 'H264', 'VP9', 'VP8'].includes(name) ? name : null;
}

/** "4.2Mbps" for a bitrate above 0, else null. */
export function bitrateText(bitsPerSecond: number): string | null {
  return bitsPerSecond > 0 ? `${(bitsPerSecond / 1_000_000).toFixed(1)}Mbps` : null;
}

/** The volume button: at a volume above 0 remember it and go silent; at 0 restore it (100 if none). */
export function toggledVolume(volume: number, remembered: number | null): { volume: number; remembered: number | null } {
  if (volume > 0) return { volume: 0, remembered: volume };
  return { volume: remembered && remembered > 0 ? remembered : 100, remembered };
}

/** "1:05:09" from an hour on, else "5:09". */
export function elapsedText(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** Where the hover card goes: right of its anchor, else left of it, inside the window by 8 px. */
export function cardPosition(
  anchor: { left: number; right: number; top: number },
  card: { width: number; height: number },
  window: { width: number; height: number }
): { left: number; top: number } {
  let left = anchor.right + 8;
  if (left + card.width > window.width - 8) left = anchor.left - card.width - 8;
  left = Math.max(8, left);
  let top = anchor.top;
  if (top + card.height > window.height - 8) top = window.height - card.height - 8;
  return { left, top: Math.max(8, top) };
}

export interface PlaybackCount {
  total: number;
  dropped: number;
}

/** The direct-call player's playback line over the last `seconds`: frames shown per second and frames dropped. */
export function playbackLine(previous: PlaybackCount, current: PlaybackCount, seconds: number): string {
  const rendered = Math.max(0, current.total - current.dropped - (previous.total - previous.dropped));
  const dropped = Math.max(0, current.dropped - previous.dropped);
  return `[STREAM-RX] ${(rendered / seconds).toFixed(1)}fps rendered | ${dropped} dropped (${current.dropped} total dropped of ${current.total})`;
}
