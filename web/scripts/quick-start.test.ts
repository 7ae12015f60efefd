// The quick start as scripts/run.sh runs it: the chat server behind serve.js, reached by two people
// from two loopback addresses. Each must be counted on his own, not as serve.js.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { connect, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { unusedPort } from '../tests/support/unused-port';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const serverBin = resolve(process.env.TOVIK_SERVER_BIN ?? join(repo, 'build-test/server/tovik-server'));

type Answer = { status: number; body: string };

/** One JSON request to the quick start's web port, sent from `from` (a loopback address). */
function send(port: number, from: string, method: string, path: string, body?: unknown): Promise<Answer> {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((done, fail) => {
    const req = request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        localAddress: from,
        agent: false,
        headers: payload ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) } : {}
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk: string) => (text += chunk));
        res.on('end', () => done({ status: res.statusCode ?? 0, body: text }));
      }
    );
    req.on('error', fail);
    req.end(payload);
  });
}

/** A WebSocket upgrade of the gateway from `from`; resolves with the answer's status and the open socket. */
function upgrade(port: number, from: string): Promise<{ status: number; socket: Socket }> {
  return new Promise((done, fail) => {
    const socket = connect({ host: '127.0.0.1', port, localAddress: from }, () => {
      socket.write(
        'GET /api/v1/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
          'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'
      );
    });
    let head = '';
    const onData = (chunk: Buffer) => {
      head += chunk.toString('latin1');
      const line = /^HTTP\/1\.1 (\d{3})/.exec(head);
      if (!line) return;
      socket.off('data', onData);
      done({ status: Number(line[1]), socket });
    };
    socket.on('data', onData);
    socket.on('error', fail);
    socket.on('close', () => done({ status: 0, socket }));
  });
}

async function waitUntilServed(port: number, quickStart: ChildProcess) {
  for (let i = 0; i < 300; i++) {
    if (quickStart.exitCode !== null) throw new Error(`the quick start ended with ${quickStart.exitCode}`);
    const answer = await send(port, '127.0.0.1', 'GET', '/api/v1/auth/me').catch(() => null);
    if (answer && answer.status === 401) return;
    await new Promise((wait) => setTimeout(wait, 100));
  }
  throw new Error('the quick start did not answer');
}

describe.skipIf(!existsSync(serverBin))('the quick start behind serve.js', () => {
  let quickStart: ChildProcess;
  let webPort = 0;
  let data = '';
  const ann = '127.0.0.2';
  const bob = '127.0.0.3';
  const people: [string, string][] = [
    ['ann', ann],
    ['bob', bob]
  ];

  beforeAll(async () => {
    data = mkdtempSync(join(tmpdir(), 'tovik-quick-start-'));
    const apiPort = await unusedPort();
    webPort = await unusedPort();
    // A small descriptor limit gives the server a small connection share (a sixteenth of its cap),
    // so that one person can reach it with a few dozen sockets.
    quickStart = spawn(
      'bash',
      ['-c', 'ulimit -n 256 && source scripts/run-common.sh && children=() && serve_quick_start "$@"', 'quick-start',
        serverBin, join(data, 'web'), String(webPort)],
      {
        cwd: repo,
        detached: true,
        stdio: ['ignore', 'ignore', 'inherit'],
        env: {
          ...process.env,
          HOST: '127.0.0.1',
          PORT: String(apiPort),
          JWT_SECRET: 'quick-start-test-secret-of-enough-length',
          DATABASE_URL: `sqlite:${join(data, 'tovik.db')}?mode=rwc`,
          UPLOADS_DIR: join(data, 'uploads'),
          TRUST_PROXY: ''
        }
      }
    );
    await waitUntilServed(webPort, quickStart);
  }, 60_000);

  afterAll(() => {
    if (quickStart?.pid) process.kill(-quickStart.pid, 'SIGTERM');
    rmSync(data, { recursive: true, force: true });
  });

  it('counts each person under his own address at sign-in', async () => {
    for (const [who, from] of people) {
      const made = await send(webPort, from, 'POST', '/api/v1/auth/register', {
        username: who,
        email: `${who}@example.com`,
        password: 'correct horse'
      });
      expect(made.status, made.body).toBe(201);
    }
    const statuses: Record<string, number[]> = { ann: [], bob: [] };
    for (let round = 0; round < 6; round++) {
      for (const [who, from] of people) {
        const signedIn = await send(webPort, from, 'POST', '/api/v1/auth/login', { username: who, password: 'correct horse' });
        statuses[who]?.push(signedIn.status);
      }
    }
    expect(statuses).toEqual({ ann: [200, 200, 200, 200, 200, 200], bob: [200, 200, 200, 200, 200, 200] });
  });

  it("does not let one person's WebSocket upgrades take another's place", async () => {
    const held: Socket[] = [];
    try {
      let refused = 0;
      while (held.length < 64) {
        const opened = await upgrade(webPort, ann);
        if (opened.status !== 101) {
          refused = opened.status;
          opened.socket.destroy();
          break;
        }
        held.push(opened.socket);
      }
      expect(refused, 'ann reaches her share').toBe(503);
      expect(held.length).toBeGreaterThan(1);
      const other = await upgrade(webPort, bob);
      held.push(other.socket);
      expect(other.status).toBe(101);
    } finally {
      for (const socket of held) socket.destroy();
    }
  });
});
