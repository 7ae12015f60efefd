import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { proxiedImage, proxiedImageType } from './body-actions';

describe('proxied images', () => {
  it.each([
    ['image/png', 'image/png'],
    ['IMAGE/JPEG; charset=binary', 'image/jpeg'],
    [' image/webp ', 'image/webp'],
    ['image/gif', 'image/gif'],
    ['image/avif', 'image/avif'],
    ['image/svg+xml', null],
    ['image/png, text/html', null],
    ['text/html', null],
    ['image/', null],
    ['', null],
    [null, null]
  ])('%s is shown as %s', (contentType, shown) => {
    expect(proxiedImageType(contentType)).toBe(shown);
  });

  let blobs: Blob[];
  beforeEach(() => {
    blobs = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      blobs.push(blob as Blob);
      return `blob:${blobs.length}`;
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it('wraps only allowed raster answers, with the allowed type rather than the one sent', async () => {
    const answers: Record<string, Response> = {
      'https://a.example/p.png': new Response('png', { headers: { 'content-type': 'IMAGE/PNG; x=1' } }),
      'https://a.example/s.svg': new Response('<svg onload=alert(1)>', { headers: { 'content-type': 'image/svg+xml' } }),
      'https://a.example/page': new Response('<script>', { headers: { 'content-type': 'text/html' } }),
      'https://a.example/gone': new Response('{}', { status: 404, headers: { 'content-type': 'image/png' } })
    };
    vi.stubGlobal('fetch', async (url: string) => answers[new URL(url).searchParams.get('url')!]!);

    expect(await proxiedImage('https://a.example/p.png')).toBe('blob:1');
    expect(blobs[0]!.type).toBe('image/png');
    for (const refused of ['https://a.example/s.svg', 'https://a.example/page', 'https://a.example/gone'])
      expect(await proxiedImage(refused)).toBeNull();
    expect(blobs).toHaveLength(1);
  });
});
