#!/usr/bin/env node
// Serves the static build the way the desktop host does: a path with a file is that file, a route
// path with a page of its name is that page ("/overlay" -> "/overlay.html"), anything else is the
// main page "/index.html".
//
//   node scripts/serve.js [--dir build] [--host localhost] [--port 5173]
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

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

/** @param {string} path */
async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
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
    if (await isFile(inside)) return inside;
    if (await isFile(inside + '.html')) return inside + '.html';
  }
  return join(root, 'index.html');
}

/**
 * Starts the server; resolves with it and its base URL once it listens.
 * @param {{ dir: string, host?: string, port?: number }} options
 * @returns {Promise<{ server: import('node:http').Server, url: string }>}
 */
export function serveStatic({ dir, host = 'localhost', port = 5173 }) {
  const root = resolve(dir);
  const server = createServer(async (req, res) => {
    try {
      const file = await resolveAsset(root, req.url ?? '/');
      const body = await readFile(file);
      const immutable = file.includes(`${sep}_app${sep}immutable${sep}`);
      res.writeHead(200, {
        'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
        'cache-control': immutable ? 'public, max-age=31536000, immutable' : 'no-cache'
      });
      res.end(req.method === 'HEAD' ? undefined : body);
    } catch {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end('Internal error');
    }
  });
  return new Promise((resolveListen, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const address = server.address();
      const actualPort = typeof address === 'object' && address ? address.port : port;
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
  const { url } = await serveStatic({
    dir: option('--dir', 'build'),
    host: option('--host', 'localhost'),
    port: Number(option('--port', '5173'))
  });
  console.log(`Tovik web client at ${url}`);
}
