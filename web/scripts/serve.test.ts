import { afterEach, describe, expect, it } from 'vitest';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request, type IncomingHttpHeaders, type Server } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import { chooseEncoding, serveStatic } from './serve.js';

const BUNDLE = 'export const answer = 42;\n'.repeat(400);

const cleanups: (() => void | Promise<void>)[] = [];
afterEach(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
});

function site(): string {
  const dir = mkdtempSync(join(tmpdir(), 'tovik-serve-test-'));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(join(dir, '_app/immutable/chunks'), { recursive: true });
  writeFileSync(join(dir, 'index.html'), '<!doctype html><title>Tovik</title>');
  writeFileSync(join(dir, 'overlay.html'), '<!doctype html><title>overlay</title>');
  writeFileSync(join(dir, '_app/immutable/chunks/app.A1b2C3.js'), BUNDLE);
  writeFileSync(join(dir, 'favicon.png'), Buffer.alloc(4096, 7));
  return dir;
}

async function serve(options: Partial<Parameters<typeof serveStatic>[0]> = {}) {
  const served = await serveStatic({ dir: site(), host: '127.0.0.1', port: 0, ...options });
  cleanups.push(() => {
    const closed = new Promise<void>((done) => served.server.close(() => done()));
    served.server.closeAllConnections();
    return closed;
  });
  return served.url;
}

/** A raw GET, so that nothing decodes the body on the way. */
function get(url: string, headers: Record<string, string> = {}): Promise<{ status: number; headers: IncomingHttpHeaders; body: Buffer }> {
  return new Promise((done, fail) => {
    const req = request(url, { headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => done({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', fail);
    req.end();
  });
}

describe('the static server', () => {
  it('compresses text assets by what the browser accepts and caches hashed files for a year', async () => {
    const url = await serve();
    const cases: { accept: string; encoding: string | undefined; decode: (b: Buffer) => Buffer }[] = [
      { accept: 'gzip, deflate, br, zstd', encoding: 'br', decode: brotliDecompressSync },
      { accept: 'gzip;q=1, br;q=0', encoding: 'gzip', decode: gunzipSync },
      { accept: 'identity', encoding: undefined, decode: (b) => b },
      { accept: '', encoding: undefined, decode: (b) => b }
    ];
    for (const c of cases) {
      const answer = await get(`${url}/_app/immutable/chunks/app.A1b2C3.js`, { 'accept-encoding': c.accept });
      expect(answer.status, c.accept).toBe(200);
      expect(answer.headers['content-encoding'], c.accept).toBe(c.encoding);
      expect(answer.headers.vary, c.accept).toBe('Accept-Encoding');
      expect(answer.headers['cache-control'], c.accept).toBe('public, max-age=31536000, immutable');
      expect(c.decode(answer.body).toString(), c.accept).toBe(BUNDLE);
      if (c.encoding) expect(answer.body.length).toBeLessThan(BUNDLE.length / 10);
    }

    const png = await get(`${url}/favicon.png`, { 'accept-encoding': 'br' });
    expect(png.headers['content-encoding']).toBeUndefined();
    expect(png.headers['cache-control']).toBe('no-cache');
  });

  it('revalidates the pages by their ETag and answers route paths with their page', async () => {
    const url = await serve();
    const first = await get(`${url}/channels/abc`);
    expect(first.body.toString()).toContain('<title>Tovik</title>');
    expect(first.headers['cache-control']).toBe('no-cache');
    const again = await get(`${url}/`, { 'if-none-match': String(first.headers.etag) });
    expect(again.status).toBe(304);
    expect(again.body.length).toBe(0);
    expect((await get(`${url}/overlay`)).body.toString()).toContain('overlay');
    expect((await get(`${url}/..%2f..%2fetc%2fpasswd`)).body.toString()).toContain('<title>Tovik</title>');
  });

  it('passes the API and the gateway upgrade to the chat server, adding the peer to x-forwarded-for', async () => {
    const seen: { url: string; forwarded: string | undefined; body: string }[] = [];
    const api: Server = createServer((req, res) => {
      let body = '';
      req.on('data', (c: Buffer) => (body += c.toString()));
      req.on('end', () => {
        seen.push({ url: req.url ?? '', forwarded: req.headers['x-forwarded-for'] as string | undefined, body });
        res.writeHead(201, { 'content-type': 'application/json', 'set-cookie': 'tovik_session=t; HttpOnly' });
        res.end('{"ok":true}');
      });
    });
    api.on('upgrade', (req, socket) => {
      seen.push({ url: req.url ?? '', forwarded: req.headers['x-forwarded-for'] as string | undefined, body: '' });
      socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
      socket.on('data', (chunk: Buffer) => socket.write(chunk)); // echoes the frames
    });
    await new Promise<void>((ready) => api.listen(0, '127.0.0.1', () => ready()));
    cleanups.push(() => {
      api.close();
      api.closeAllConnections();
    });
    const port = (api.address() as { port: number }).port;
    const url = await serve({ api: { target: `http://127.0.0.1:${port}` } });

    const answer = await fetch(`${url}/api/v1/auth/login?x=1`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-forwarded-for': '198.51.100.7' },
      body: '{"username":"ann"}'
    });
    expect(answer.status).toBe(201);
    expect(answer.headers.get('set-cookie')).toBe('tovik_session=t; HttpOnly');
    expect(await answer.json()).toEqual({ ok: true });
    expect(seen[0]).toEqual({ url: '/api/v1/auth/login?x=1', forwarded: '198.51.100.7, 127.0.0.1', body: '{"username":"ann"}' });

    const socket = connect(Number(new URL(url).port), '127.0.0.1');
    cleanups.push(() => void socket.destroy());
    const received: string[] = [];
    socket.on('data', (c: Buffer) => received.push(c.toString()));
    socket.write('GET /api/v1/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
    await expect.poll(() => received.join('')).toContain('101 Switching Protocols');
    socket.write('frame');
    await expect.poll(() => received.join('')).toContain('frame');
    expect(seen[1]).toEqual({ url: '/api/v1/ws', forwarded: '127.0.0.1', body: '' });

    const gone = createServer();
    await new Promise<void>((ready) => gone.listen(0, '127.0.0.1', () => ready()));
    const gonePort = (gone.address() as { port: number }).port;
    await new Promise<void>((done) => gone.close(() => done()));
    const unreachable = await serve({ api: { target: `http://127.0.0.1:${gonePort}` } });
    const down = await get(`${unreachable}/api/v1/auth/me`);
    expect(down.status).toBe(502);
    expect(down.body.toString()).toContain('is not reachable');
  });
});

describe('chooseEncoding', () => {
  it('prefers Brotli, then gzip, and honours q=0 and the wildcard', () => {
    const cases: [string | undefined, string | null][] = [
      ['br', 'br'],
      ['gzip, br', 'br'],
      ['gzip', 'gzip'],
      ['br;q=0, gzip', 'gzip'],
      ['*', 'br'],
      ['*;q=0', null],
      ['deflate', null],
      [undefined, null]
    ];
    for (const [accept, expected] of cases) expect(chooseEncoding(accept), String(accept)).toBe(expected);
  });
});
