// Writes the colour-emoji faces into src/lib/fonts/: "twemoji.css", with the full Twemoji font limited
// to the code points it draws, and "twemoji-interface.woff2", the few pictures the interface itself
// uses as icons (found in the client's sources). The icons then come from a small file and the full
// font loads only when a message, reaction or picker first shows another emoji.
// Run again after adding an emoji to the interface (the unit tests say when):
//   node scripts/make-emoji-subset.mjs      (needs fontTools: apt-get install python3-fonttools python3-brotli)
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { fontCodePoints, interfaceEmoji, unicodeRange } from './emoji-fonts.js';

const web = fileURLToPath(new URL('..', import.meta.url));
const full = `${web}node_modules/twemoji-colr-font/twemoji.woff2`;
const out = `${web}src/lib/fonts/`;

const inFont = fontCodePoints(readFileSync(full));
const icons = interfaceEmoji(`${web}src`).filter((codePoint) => inFont.has(codePoint));
execFileSync('/usr/bin/python3', [
  '-m',
  'fontTools.subset',
  full,
  `--unicodes=${icons.map((c) => `U+${c.toString(16).toUpperCase()}`).join(',')}`,
  '--flavor=woff2',
  '--layout-features=*',
  `--output-file=${out}twemoji-interface.woff2`
]);
writeFileSync(
  `${out}twemoji.css`,
  `/* Colour emoji (Twemoji as a COLR font, OFL-1.1): the same pictures on every system. Written by
   scripts/make-emoji-subset.mjs. The interface's own icons come from a small subset; the full font,
   limited to what it draws, loads only when some other emoji is first shown. */
@font-face {
  font-family: 'Twemoji';
  src: url('../../../node_modules/twemoji-colr-font/twemoji.woff2') format('woff2');
  unicode-range: ${unicodeRange(inFont)};
}
@font-face {
  font-family: 'Twemoji';
  src: url('./twemoji-interface.woff2') format('woff2');
  unicode-range: ${unicodeRange(icons)};
}
`
);
console.log(`${icons.length} interface emoji; ${inFont.size} code points in the full font`);
