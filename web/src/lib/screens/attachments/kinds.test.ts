import { describe, expect, it } from 'vitest';
import { attachmentKind, colouredPreview, previewText, scaledSize } from './kinds';

describe('attachment kinds', () => {
  const cases: [string, string, string, string | null][] = [
    ['photo.PNG', 'image/png', 'image', 'image/png'],
    ['clip.webm', 'video/webm', 'video', 'video/webm'],
    ['clip.MOV', 'application/octet-stream', 'video', 'video/quicktime'],
    ['song.flac', '', 'audio', 'audio/flac'],
    ['drawing.svg', 'image/svg+xml', 'file', null],
    ['page.html', 'text/html', 'file', null],
    ['notes.md', 'text/markdown', 'text', null],
    ['data.json', 'application/json', 'text', null],
    ['tiff.tif', 'image/tiff', 'file', null],
    ['archive.zip', 'application/zip', 'file', null],
    ['noextension', 'application/x-thing', 'file', null]
  ];
  it.each(cases)('%s (%s) is shown as %s', (filename, content_type, kind, mediaType) => {
    expect(attachmentKind({ filename, content_type })).toEqual({ kind, mediaType });
  });

  it('scales images into 520 × 400 without enlarging them', () => {
    expect(scaledSize(1040, 400)).toEqual({ width: 520, height: 200 });
    expect(scaledSize(300, 1200)).toEqual({ width: 100, height: 400 });
    expect(scaledSize(200, 100)).toEqual({ width: 200, height: 100 });
    expect(scaledSize(null, 100)).toBeNull();
  });
});

describe('text previews', () => {
  it('caps only files larger than 10,240 bytes', () => {
    const exact = new TextEncoder().encode('a'.repeat(10_240));
    expect(previewText(exact, exact.length).capped).toBe(false);
    const more = new TextEncoder().encode('a'.repeat(10_241));
    const shown = previewText(more, more.length);
    expect([shown.text.length, shown.capped]).toEqual([10_240, true]);
  });

  it('escapes before colouring, so markup in a file stays text', () => {
    const [html] = colouredPreview('<img src=x onerror=alert(1)> **bold**', 'md');
    expect(html).toBe('&lt;img src=x onerror=alert(1)&gt; <span class="tok-bold">**bold**</span>');
    expect(colouredPreview('<script>', 'txt')).toEqual(['&lt;script&gt;']);
  });

  const coloured: [string, string, string][] = [
    ['md', '# Title', '<span class="tok-heading"># Title</span>'],
    ['md', '> quoted', '<span class="tok-quote">&gt; quoted</span>'],
    ['md', 'use `npm ci` and *care*', 'use <span class="tok-code">`npm ci`</span> and <span class="tok-italic">*care*</span>'],
    ['json', '  "port": 3001,', '  <span class="tok-key">&quot;port&quot;</span>: <span class="tok-number">3001</span>,'],
    ['yaml', '- name: "trail"', '- <span class="tok-key">name</span>: <span class="tok-string">&quot;trail&quot;</span>'],
    ['toml', 'level = 3', '<span class="tok-key">level</span> = <span class="tok-number">3</span>']
  ];
  it.each(coloured)('colours %s: %s', (extension, line, html) => {
    expect(colouredPreview(line, extension)).toEqual([html]);
  });
});
