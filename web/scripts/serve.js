#!/usr/bin/env node
// Serves the static build the way the desktop host does: a path with a file is that file, a route
// path with a page of its name is that page ("/overlay" -> "/overlay.html"), anything else is the
// main page "/index.html". Text assets go out Brotli- or gzip-compressed when the browser accepts it
// (compressed once and kept in memory; the Brotli copies are made right after start); hashed files
// under "_app/immutable/" may be cached for a year, everything else is revalidated by its ETag.
//
// With --api, requests under "/api/" (the WebSocket gateway among them) are passed to the chat
// server at that address, the way a reverse proxy serves both under one origin in production: the
// page and the API then share an origin, so the browser keeps its session cookie.
//
//   node scripts/serve.js [--dir build] [--host localhost] [--port 5173] [--api http://127.0.0.1:3001]
import { createServer, request as httpRequest } from 'node:http';
import { connect } from 'node:net';
import { readFile, readdir, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompress, gzip, constants as zlib } from 'node:zlib';
import { promisify } from 'node:util';

/** @type {Record<string, string>} */
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
  '.wav': 'audio/wav',
  '.wasm': 'application/wasm'
};

/** Types worth compressing (the others are compressed formats already). */
const COMPRESSIBLE = new Set(['.html', '.js', '.css', '.json', '.svg', '.ttf', '.wasm', '.wav']);

const brotli = promisify(brotliCompress);
const gzipped = promisify(gzip);

/** @param {string} path */
async function fileStat(path) {
  try {
    const info = await stat(path);
    return info.isFile() ? info : null;
  } catch {
    return null;
  }
}

/**
 * The file that answers a request path, never outside root.
 * @param {string} root
 * @param {string} urlPath
 */
export async function resolveAsset(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath.split('?')[0] ?? '/');
  } catch {
    decoded = '/';
  }
  const inside = normalize(join(root, decoded));
  if (inside === root || inside.startsWith(root + sep)) {
    if (await fileStat(inside)) return inside;
    if (await fileStat(inside + '.html')) return inside + '.html';
  }
  return join(root, 'index.html');
}

/**
 * The encoding to send: Brotli before gzip, none when the browser names neither (or refuses it
 * with q=0).
 * @param {string | undefined} acceptEncoding
 * @returns {'br' | 'gzip' | null}
 */
export function chooseEncoding(acceptEncoding) {
  /** @type {Map<string, number>} */
  const accepted = new Map();
  for (const part of (acceptEncoding ?? '').split(',')) {
    const [name = '', ...params] = part.trim().toLowerCase().split(';');
    const q = params.map((p) => p.trim()).find((p) => p.startsWith('q='));
    accepted.set(name.trim(), q ? Number(q.slice(2)) : 1);
  }
  const wants = (/** @type {string} */ name) => {
    const q = accepted.get(name) ?? accepted.get('*');
    return q !== undefined && q > 0;
  };
  if (wants('br')) return 'br';
  if (wants('gzip')) return 'gzip';
  return null;
}

/**
 * Compressed copies of the assets, made on first request and kept while the file is unchanged.
 */
class CompressedCache {
  /** @type {Map<string, { stamp: string, body: Promise<Buffer> }>} */
  entries = new Map();

  /**
   * @param {string} file
   * @param {string} stamp size and modification time of the file
   * @param {Buffer} body
   * @param {'br' | 'gzip'} encoding
   */
  get(file, stamp, body, encoding) {
    const key = `${encoding}:${file}`;
    const known = this.entries.get(key);
    if (known && known.stamp === stamp) return known.body;
    const made =
      encoding === 'br'
        ? // Quality 9 compresses the largest chunk in a sixth of a second, within a few percent of 11,
          // which takes two seconds.
          brotli(body, { params: { [zlib.BROTLI_PARAM_QUALITY]: 9, [zlib.BROTLI_PARAM_SIZE_HINT]: body.length } })
        : gzipped(body, { level: 9 });
    this.entries.set(key, { stamp, body: made });
    made.catch(() => this.entries.delete(key));
    return made;
  }
}

/** Only files this large are compressed: below it the header costs more than it saves. */
const COMPRESS_FROM_BYTES = 1024;

/**
 * Makes the Brotli copy of every compressible asset, so the first page load does not wait for them.
 * @param {string} root
 * @param {CompressedCache} cache
 */
async function warm(root, cache) {
  const entries = await readdir(root, { recursive: true, withFileTypes: true });
  for (const entry of entries) {
    if (!entry.isFile() || !COMPRESSIBLE.has(extname(entry.name))) continue;
    const file = join(entry.parentPath ?? entry.path, entry.name);
    const info = await fileStat(file);
    if (!info || info.size <= COMPRESS_FROM_BYTES) continue;
    await cache.get(file, `${info.size}-${info.mtimeMs}`, await readFile(file), 'br').catch(() => {});
  }
}

/**
 * @param {import('node:http').IncomingMessage} req
 * @returns {string}
 */
function appendedForwardedFor(req) {
  const peer = req.socket.remoteAddress ?? '';
  const earlier = req.headers['x-forwarded-for'];
  return earlier ? `${earlier}, ${peer}` : peer;
}

/**
 * @typedef {{ target: string, forwardedFor?: (req: import('node:http').IncomingMessage) => string }} ApiProxy
 */

/**
 * Passes one HTTP request to the chat server and its answer back.
 * @param {URL} target
 * @param {(req: import('node:http').IncomingMessage) => string} forwardedFor
 * @param {import('node:http').IncomingMessage} req
 * @param {import('node:http').ServerResponse} res
 */
function proxyRequest(target, forwardedFor, req, res) {
  const headers = { ...req.headers, 'x-forwarded-for': forwardedFor(req), 'x-forwarded-proto': 'http' };
  const upstream = httpRequest(
    { host: target.hostname, port: target.port || 80, method: req.method, path: req.url, headers },
    (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.rawHeaders);
      answer.pipe(res);
    }
  );
  upstream.on('error', () => {
    if (!res.headersSent) {
      res.writeHead(502, { 'content-type': 'text/plain; charset=utf-8' });
      res.end(`The chat server at ${target.origin} is not reachable`);
    } else {
      res.destroy();
    }
  });
  req.pipe(upstream);
}

/**
 * Passes a WebSocket upgrade to the chat server and then the bytes both ways.
 * @param {URL} target
 * @param {(req: import('node:http').IncomingMessage) => string} forwardedFor
 * @param {import('node:http').IncomingMessage} req
 * @param {import('node:stream').Duplex} socket
 * @param {Buffer} head
 */
function proxyUpgrade(target, forwardedFor, req, socket, head) {
  const upstream = connect(Number(target.port || 80), target.hostname, () => {
    const lines = [`${req.method} ${req.url} HTTP/1.1`];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      if (req.rawHeaders[i]?.toLowerCase() === 'x-forwarded-for') continue;
      lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
    }
    lines.push(`X-Forwarded-For: ${forwardedFor(req)}`, '', '');
    upstream.write(lines.join('\r\n'));
    if (head.length > 0) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  // A WebSocket has no use for half a connection: when either side ends or fails, both go.
  const close = () => {
    upstream.destroy();
    socket.destroy();
  };
  for (const side of [upstream, socket]) {
    side.on('error', close);
    side.on('end', close);
    side.on('close', close);
  }
}

/**
 * Starts the server; resolves with it and its base URL once it listens.
 * @param {{ dir: string, host?: string, port?: number, api?: ApiProxy }} options
 * @returns {Promise<{ server: import('node:http').Server, url: string }>}
 */
export function serveStatic({ dir, host = 'localhost', port = 5173, api }) {
  const root = resolve(dir);
  const compressed = new CompressedCache();
  const target = api ? new URL(api.target) : null;
  const forwardedFor = api?.forwardedFor ?? appendedForwardedFor;
  const forApi = (/** @type {string | undefined} */ url) => target !== null && (url ?? '').startsWith('/api/');

  const server = createServer(async (req, res) => {
    if (target && forApi(req.url)) return proxyRequest(target, forwardedFor, req, res);
    try {
      const file = await resolveAsset(root, req.url ?? '/');
      const info = await fileStat(file);
      if (!info) throw new Error('gone');
      const stamp = `${info.size}-${info.mtimeMs}`;
      const etag = `"${stamp}"`;
      const extension = extname(file);
      const immutable = file.includes(`${sep}_app${sep}immutable${sep}`);
      /** @type {Record<string, string>} */
      const headers = {
        'content-type': TYPES[extension] ?? 'application/octet-stream',
        'cache-control': immutable ? 'public, max-age=31536000, immutable' : 'no-cache',
        etag
      };
      const compressible = COMPRESSIBLE.has(extension);
      if (compressible) headers.vary = 'Accept-Encoding';
      if (req.headers['if-none-match'] === etag) {
        res.writeHead(304, headers);
        return res.end();
      }
      /** @type {Buffer} */
      let body = await readFile(file);
      const encoding = compressible && body.length > COMPRESS_FROM_BYTES ? chooseEncoding(req.headers['accept-encoding']) : null;
      if (encoding) {
        body = await compressed.get(file, stamp, body, encoding);
        headers['content-encoding'] = encoding;
      }
      headers['content-length'] = String(body.length);
      res.writeHead(200, headers);
      res.end(req.method === 'HEAD' ? undefined : body);
    } catch {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end('Internal error');
    }
  });
  if (target) {
    server.on('upgrade', (req, socket, head) => {
      if (forApi(req.url)) proxyUpgrade(target, forwardedFor, req, socket, head);
      else socket.destroy();
    });
  }
  return new Promise((resolveListen, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const address = server.address();
      const actualPort = typeof address === 'object' && address ? address.port : port;
      void warm(root, compressed).catch(() => {});
      resolveListen({ server, url: `http://${host}:${actualPort}` });
    });
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  /** @type {(name: string, fallback: string) => string} */
  const option = (name, fallback) => {
    const at = args.indexOf(name);
    return (at >= 0 ? args[at + 1] : undefined) ?? fallback;
  };
  const apiTarget = option('--api', '');
  const { url } = await serveStatic({
    dir: option('--dir', 'build'),
    host: option('--host', 'localhost'),
    port: Number(option('--port', '5173')),
    api: apiTarget ? { target: apiTarget } : undefined
  });
  console.log(`Tovik web client at ${url}${apiTarget ? ` (the chat server's API through it, from ${apiTarget})` : ''}`);
}
