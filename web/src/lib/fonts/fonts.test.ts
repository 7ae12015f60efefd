import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { fontCodePoints, interfaceEmoji, unicodeRange } from '../../../scripts/emoji-fonts.js';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));
const css = readFileSync(here('./twemoji.css'), 'utf8');
const rangeOf = (file: string) => css.split('@font-face').find((face) => face.includes(file))?.match(/unicode-range: ([^;]+);/)?.[1];

describe('emoji faces', () => {
  it('draw every emoji the interface shows from the small subset (else: node scripts/make-emoji-subset.mjs)', () => {
    const full = fontCodePoints(readFileSync(here('../../../node_modules/twemoji-colr-font/twemoji.woff2')));
    const icons = interfaceEmoji(here('../..')).filter((codePoint) => full.has(codePoint));
    expect(rangeOf('twemoji-interface.woff2')).toBe(unicodeRange(icons));
    expect(rangeOf('twemoji.woff2')).toBe(unicodeRange(full));
    const subset = fontCodePoints(readFileSync(here('./twemoji-interface.woff2')));
    expect(icons.filter((codePoint) => !subset.has(codePoint))).toEqual([]);
  });

  it('write runs of code points as ranges', () => {
    expect(unicodeRange([0x1f50a, 0x23, 0x1f508, 0x1f509, 0x23])).toBe('U+23, U+1F508-1F50A');
  });
});
