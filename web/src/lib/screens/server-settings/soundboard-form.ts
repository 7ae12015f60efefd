// The soundboard page's checks on a chosen clip and its rename rule.
//
// Usage:
//   const refusal = sizeRefusal(file.size) ?? durationRefusal(seconds);
//   nameFromFile('Air Horn.mp3')   // "Air Horn"

export const MAX_CLIP_BYTES = 1_048_576;
/** A clip measured up to this long still counts as five seconds. */
export const MAX_CLIP_SECONDS = 5.05;
export const MAX_NAME = 40;

export function sizeRefusal(bytes: number): string | null {
  return bytes > MAX_CLIP_BYTES ? `Too large: ${(bytes / 1_048_576).toFixed(1)}MB (max 1MB)` : null;
}

export function durationRefusal(seconds: number): string | null {
  return Number.isFinite(seconds) && seconds > MAX_CLIP_SECONDS ? `Too long: ${seconds.toFixed(1)}s (max 5s)` : null;
}

/** The file name without its extension, cut to 32 characters. */
export function nameFromFile(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return (dot > 0 ? fileName.slice(0, dot) : fileName).slice(0, 32);
}

/** The new name to save on leaving the field, or null to put the old one back. */
export function renamed(input: string, old: string): string | null {
  const name = input.trim();
  return name !== '' && name !== old.trim() ? name : null;
}
