// Geometry and choices of the stream players: where a fitted video sits in its element, where the
// sharer's cursor is drawn on it, and the quality choices offered for a native or a browser share.

import type { WatchQuality } from '$lib/stores/voice/screen-share.svelte';
import type { CursorData } from '$lib/voice/room';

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

/** The volume button: at a volume above 0 remember it and go silent; at 0 restore it (100 if none). */
export function toggledVolume(volume: number, remembered: number | null): { volume: number; remembered: number | null } {
  if (volume > 0) return { volume: 0, remembered: volume };
  return { volume: remembered && remembered > 0 ? remembered : 100, remembered };
}
