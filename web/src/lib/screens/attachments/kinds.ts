// How an attachment is shown: its kind, the type its bytes may be shown as, the size of an inline
// image, and the light colouring of text previews.
//
// Bytes are shown inline only as one of the media types below (the attachment's own type when listed,
// else the one its extension names). SVG, HTML and everything else is never rendered: it is offered
// as a download of "application/octet-stream". Text previews are escaped before they are coloured.
//
// Usage:
//   const { kind, mediaType } = attachmentKind(attachment);
//   const html = colouredPreview(text, extensionOf(attachment.filename));   // safe to insert

import { escapeHtml } from '$lib/markdown/escape';
import type { Attachment } from '$lib/wire/generated';

export type AttachmentKind = 'image' | 'video' | 'audio' | 'text' | 'file';

export const DOWNLOAD_TYPE = 'application/octet-stream';
export const PREVIEW_CHARS = 10_240;
export const PREVIEW_LINES = 6;
export const MAX_IMAGE = { width: 520, height: 400 };

const INLINE_TYPES: Record<string, 'image' | 'video' | 'audio'> = {
  'image/png': 'image',
  'image/jpeg': 'image',
  'image/jpg': 'image',
  'image/gif': 'image',
  'image/webp': 'image',
  'image/avif': 'image',
  'image/bmp': 'image',
  'video/mp4': 'video',
  'video/webm': 'video',
  'video/quicktime': 'video',
  'video/ogg': 'video',
  'audio/mpeg': 'audio',
  'audio/mp3': 'audio',
  'audio/ogg': 'audio',
  'audio/wav': 'audio',
  'audio/x-wav': 'audio',
  'audio/wave': 'audio',
  'audio/webm': 'audio',
  'audio/mp4': 'audio',
  'audio/x-m4a': 'audio',
  'audio/aac': 'audio',
  'audio/flac': 'audio',
  'audio/x-flac': 'audio'
};

const BY_EXTENSION: Record<string, string> = {
  mp4: 'video/mp4',
  webm: 'video/webm',
  mov: 'video/quicktime',
  mp3: 'audio/mpeg',
  ogg: 'audio/ogg',
  wav: 'audio/wav',
  m4a: 'audio/mp4',
  flac: 'audio/flac'
};

const TEXT_EXTENSIONS = new Set(['md', 'txt', 'json', 'log', 'csv', 'rs', 'ts', 'js', 'py', 'toml', 'yaml', 'yml']);

/** The part after the last "." in lower case ("" without one). */
export function extensionOf(filename: string): string {
  const at = filename.lastIndexOf('.');
  return at < 0 ? '' : filename.slice(at + 1).toLowerCase();
}

/** The kind of view and, for media, the type the bytes are shown as. */
export function attachmentKind(attachment: Pick<Attachment, 'filename' | 'content_type'>): { kind: AttachmentKind; mediaType: string | null } {
  const type = attachment.content_type.toLowerCase().split(';')[0]!.trim();
  const extension = extensionOf(attachment.filename);
  const listed = INLINE_TYPES[type];
  if (listed) return { kind: listed, mediaType: type };
  // Shown as the type its name gives: bytes that are something else merely fail to play.
  const byName = BY_EXTENSION[extension];
  if (byName) return { kind: INLINE_TYPES[byName]!, mediaType: byName };
  if (TEXT_EXTENSIONS.has(extension)) return { kind: 'text', mediaType: null };
  return { kind: 'file', mediaType: null };
}

/** An image's box: scaled down to fit 520 × 400, never up; null without known dimensions. */
export function scaledSize(width: number | null, height: number | null): { width: number; height: number } | null {
  if (!width || !height || width <= 0 || height <= 0) return null;
  const scale = Math.min(1, MAX_IMAGE.width / width, MAX_IMAGE.height / height);
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

/** The first 10,240 characters of the UTF-8 text, and whether the file holds more than was kept. */
export function previewText(bytes: Uint8Array, size: number): { text: string; capped: boolean } {
  const text = new TextDecoder('utf-8').decode(bytes);
  const kept = text.slice(0, PREVIEW_CHARS);
  return { text: kept, capped: size > PREVIEW_CHARS };
}

const span = (kind: string, html: string) => `<span class="tok-${kind}">${html}</span>`;

/** Colours one escaped line of Markdown: headings and quotes whole, else code, bold and italic spans. */
function markdownLine(line: string): string {
  const escaped = escapeHtml(line);
  if (/^#{1,6} /.test(line)) return span('heading', escaped);
  if (line.startsWith('>')) return span('quote', escaped);
  return escaped
    .replace(/`[^`]+`/g, (code) => span('code', code))
    .replace(/\*\*[^*]+\*\*/g, (bold) => span('bold', bold))
    .replace(/(^|[^*])(\*[^*\s][^*]*\*)(?!\*)/g, (_, before: string, italic: string) => before + span('italic', italic));
}

/** Colours one escaped line of JSON, TOML or YAML: a leading key, quoted strings and bare numbers. */
function dataLine(line: string): string {
  const key = /^(\s*(?:- )?)("[^"]*"|'[^']*'|[A-Za-z0-9_.-]+)(\s*[:=])/.exec(line);
  let head = '';
  let rest = line;
  if (key) {
    head = escapeHtml(key[1]!) + span('key', escapeHtml(key[2]!)) + escapeHtml(key[3]!);
    rest = line.slice(key[0].length);
  }
  const parts = rest.split(/("(?:[^"\\]|\\.)*"|'[^']*')/);
  const body = parts
    .map((part, index) => {
      if (index % 2 === 1) return span('string', escapeHtml(part));
      return escapeHtml(part).replace(/(^|[\s,[:=])(-?\d+(?:\.\d+)?)(?=$|[\s,\]}])/g, (_, before: string, number: string) => before + span('number', number));
    })
    .join('');
  return head + body;
}

/** The preview's lines as safe HTML, coloured for Markdown and data files, else only escaped. */
export function colouredPreview(text: string, extension: string): string[] {
  const lines = text.split(/\r?\n/);
  if (extension === 'md') return lines.map(markdownLine);
  if (['json', 'toml', 'yaml', 'yml'].includes(extension)) return lines.map(dataLine);
  return lines.map((line) => escapeHtml(line));
}
