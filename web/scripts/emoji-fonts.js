// What the emoji faces are made from: the code points a WOFF2 font maps, the emoji the interface's
// sources draw as icons, and unicode-range text. Used by make-emoji-subset.mjs and its unit test.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliDecompressSync } from 'node:zlib';

// The table tags a WOFF2 directory names by index.
const KNOWN_TAGS = ['cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca', 'prep', 'CFF ', 'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea', 'vmtx', 'BASE', 'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL', 'SVG ', 'sbix', 'acnt', 'avar', 'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar', 'gvar', 'hsty', 'just', 'lcar', 'mort', 'morx', 'opbd', 'prop', 'trak', 'Zapf', 'Silf', 'Glat', 'Gloc', 'Feat', 'Sill'];

/**
 * The code points a WOFF2 font's character map gives a glyph (format 12, else format 4).
 * @param {Buffer} file
 * @returns {Set<number>}
 */
export function fontCodePoints(file) {
  if (file.toString('latin1', 0, 4) !== 'wOF2') throw new Error('not a WOFF2 font');
  const tables = [];
  let at = 48;
  const base128 = () => {
    let value = 0;
    for (let i = 0; i < 5; i += 1) {
      const byte = file[at++] ?? 0;
      value = (value << 7) | (byte & 0x7f);
      if (!(byte & 0x80)) return value >>> 0;
    }
    throw new Error('bad WOFF2 number');
  };
  for (let i = file.readUInt16BE(12); i > 0; i -= 1) {
    const flags = file[at++] ?? 0;
    let tag = KNOWN_TAGS[flags & 63] ?? '';
    if ((flags & 63) === 63) {
      tag = file.toString('latin1', at, at + 4);
      at += 4;
    }
    const transform = (flags >> 6) & 3;
    let length = base128();
    const transformed = tag === 'glyf' || tag === 'loca' ? transform === 0 : transform !== 0;
    if (transformed) length = base128();
    tables.push({ tag, length });
  }
  const data = brotliDecompressSync(file.subarray(at));
  let offset = 0;
  let cmap = null;
  for (const table of tables) {
    if (table.tag === 'cmap') cmap = data.subarray(offset, offset + table.length);
    offset += table.length;
  }
  if (!cmap) throw new Error('font without a character map');
  const points = new Set();
  const subtables = [];
  for (let i = 0; i < cmap.readUInt16BE(2); i += 1) {
    const sub = cmap.readUInt32BE(8 + i * 8);
    subtables.push({ sub, format: cmap.readUInt16BE(sub) });
  }
  // Format 12 lists every mapped code point as runs; format 4 (16-bit only) is read where it is all.
  const long = subtables.find((table) => table.format === 12);
  if (long) {
    const { sub } = long;
    for (let g = 0; g < cmap.readUInt32BE(sub + 12); g += 1) {
      const first = cmap.readUInt32BE(sub + 16 + g * 12);
      const last = cmap.readUInt32BE(sub + 20 + g * 12);
      for (let c = first; c <= last; c += 1) points.add(c);
    }
    return points;
  }
  const short = subtables.find((table) => table.format === 4);
  if (!short) return points;
  const { sub } = short;
  const segments = cmap.readUInt16BE(sub + 6) / 2;
  const ends = sub + 14;
  const starts = ends + segments * 2 + 2;
  const deltas = starts + segments * 2;
  const rangeOffsets = deltas + segments * 2;
  for (let s = 0; s < segments; s += 1) {
    const first = cmap.readUInt16BE(starts + s * 2);
    const last = cmap.readUInt16BE(ends + s * 2);
    const delta = cmap.readInt16BE(deltas + s * 2);
    const rangeOffset = cmap.readUInt16BE(rangeOffsets + s * 2);
    for (let c = first; c <= last && c !== 0xffff; c += 1) {
      let glyph;
      if (rangeOffset === 0) glyph = (c + delta) & 0xffff;
      else {
        const raw = cmap.readUInt16BE(rangeOffsets + s * 2 + rangeOffset + (c - first) * 2);
        glyph = raw === 0 ? 0 : (raw + delta) & 0xffff;
      }
      if (glyph !== 0) points.add(c);
    }
  }
  return points;
}

/**
 * Every character beyond Latin-1 written in the client's sources, but the emoji picker's table and
 * the tests; those an emoji font holds are the pictures the interface draws as icons.
 * @param {string} root the client's src folder
 * @returns {number[]} sorted code points
 */
export function interfaceEmoji(root) {
  /** @type {Set<number>} */
  const found = new Set();
  /** @param {string} folder */
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.(svelte|ts)$/.test(name) && !/\.test\.ts$/.test(name) && !path.endsWith(join('pickers', 'emoji.ts'))) {
        for (const char of readFileSync(path, 'utf8')) {
          const code = char.codePointAt(0) ?? 0;
          if (code > 0xff) found.add(code);
        }
      }
    }
  };
  walk(root);
  return [...found].sort((a, b) => a - b);
}

/**
 * Code points as a CSS unicode-range value, runs joined: "U+2197, U+21A9-21AA".
 * @param {Iterable<number>} codePoints
 */
export function unicodeRange(codePoints) {
  const sorted = [...new Set(codePoints)].sort((a, b) => a - b);
  /** @param {number} c */
  const hex = (c) => c.toString(16).toUpperCase();
  const parts = [];
  let i = 0;
  while (i < sorted.length) {
    const first = /** @type {number} */ (sorted[i]);
    let last = first;
    while (sorted[i + 1] === last + 1) {
      i += 1;
      last += 1;
    }
    parts.push(first === last ? `U+${hex(first)}` : `U+${hex(first)}-${hex(last)}`);
    i += 1;
  }
  return parts.join(', ');
}
