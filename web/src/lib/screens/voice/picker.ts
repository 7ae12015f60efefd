// The screen-share picker's choices: their stored defaults, the automatic resolution and the size
// the host will encode for a source at a chosen resolution.

import type { ShareMode, StreamQuality } from '$lib/voice/streaming';

export const RESOLUTION_KEY = 'tovik:stream:resolution';
export const FPS_KEY = 'tovik:stream:fps';
export const CODEC_KEY = 'tovik:stream:codec';
export const AUDIO_KEY = 'tovik:stream:audio';
export const MODE_KEY = 'tovik:stream:mode';

export const RESOLUTIONS: { value: StreamQuality; label: string }[] = [
  { value: 'auto', label: 'Auto (native)' },
  { value: '4K', label: '4K' },
  { value: '1440p', label: '1440p' },
  { value: '1080p', label: '1080p (Recommended)' },
  { value: '720p', label: '720p' }
];

export interface PickerChoices {
  /** Null when nothing valid is stored: the resolution is then chosen automatically. */
  resolution: StreamQuality | null;
  fps: 30 | 60;
  codec: 'h264';
  audio: boolean;
  mode: ShareMode;
}

export function storedChoices(get: (key: string) => string | null): PickerChoices {
  const resolution = get(RESOLUTION_KEY);
  return {
    resolution: RESOLUTIONS.some((r) => r.value === resolution) ? (resolution as StreamQuality) : null,
    fps: get(FPS_KEY) === '30' ? 30 : 60,
    codec: 'h264',
    audio: get(AUDIO_KEY) !== 'false',
    mode: get(MODE_KEY) === 'text' ? 'text' : 'smooth'
  };
}

export function storeChoices(set: (key: string, value: string) => void, choices: PickerChoices & { resolution: StreamQuality }): void {
  set(RESOLUTION_KEY, choices.resolution);
  set(FPS_KEY, String(choices.fps));
  set(CODEC_KEY, choices.codec);
  set(AUDIO_KEY, choices.audio ? 'true' : 'false');
  set(MODE_KEY, choices.mode);
}

/** "1440p" with a hardware encoder and a source narrower than 2.2:1, else "1080p". */
export function automaticResolution(hardware: boolean, width: number, height: number): StreamQuality {
  return hardware && height > 0 && width / height < 2.2 ? '1440p' : '1080p';
}

const PIXELS: Record<Exclude<StreamQuality, 'auto'>, number> = {
  '720p': 1280 * 720,
  '1080p': 1920 * 1080,
  '1440p': 2560 * 1440,
  '4K': 3840 * 2160
};
const MAX_SIDE = 4096;

const even = (n: number) => Math.max(2, Math.floor(n / 2) * 2);

/** The encoded size of a w × h source at `quality`: the preset's pixel count at most, even sides, 4096 at most. */
export function predictedSize(width: number, height: number, quality: StreamQuality): { width: number; height: number } {
  let w: number;
  let h: number;
  if (quality === 'auto') {
    w = even(width);
    h = even(height);
  } else {
    const preset = PIXELS[quality];
    const source = width * height;
    const f = source <= preset || source <= 0 ? 1 : Math.sqrt(preset / source);
    w = even(Math.round(width * f));
    h = even(Math.round(height * f));
  }
  if (w > MAX_SIDE || h > MAX_SIDE) {
    const k = Math.min(MAX_SIDE / w, MAX_SIDE / h);
    w = even(w * k);
    h = even(h * k);
  }
  return { width: w, height: h };
}
