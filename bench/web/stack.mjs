// What the web-client benchmarks run against: the release chat server on loopback with a seeded
// channel, the static build served the way scripts/run.sh serves it, and Debian's Chromium driven
// headless through playwright-core (from web/node_modules).
//
//   const stack = await Stack.start({ build, serverBin, apiPort, messages: 5000 });
//   const { page, cdp } = await stack.signedIn();      // a fresh context, signed in, channel open
//   ...
//   await stack.restartServer();                       // fresh rate limits, same database
//   await stack.stop();

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../..', import.meta.url));
const webRequire = createRequire(join(root, 'web', 'package.json'));
const { chromium } = webRequire('playwright-core');
const { serveStatic } = await import(join(root, 'web', 'scripts', 'serve.js'));

export const CHROMIUM = process.env.TOVIK_CHROMIUM ?? '/usr/bin/chromium';
export const READER = { username: 'benchreader', password: 'bench-password-1', email: 'reader@example.test' };
const WRITER = { username: 'benchwriter', password: 'bench-password-2', email: 'writer@example.test' };
export const SERVER_NAME = 'Bench';
export const CHANNEL_NAME = 'history';

/** The newest message of the seeded channel, as the list shows it. */
export const newestText = (count) => `message number ${count}`;

export class Stack {
  static async start(options) {
    const stack = new Stack(options);
    stack.web = await serveStatic({ dir: options.build, host: '127.0.0.1', port: options.webPort ?? 0 });
    await stack.startServer();
    await stack.seed(options.messages ?? 0, { reactions: options.reactions ?? true });
    stack.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
    return stack;
  }

  constructor({ serverBin, apiPort }) {
    this.serverBin = serverBin;
    this.apiPort = apiPort;
    this.origin = `http://127.0.0.1:${apiPort}`;
    this.dataDir = mkdtempSync(join(tmpdir(), 'tovik-web-bench-'));
    this.contexts = [];
  }

  get webUrl() {
    return this.web.url;
  }

  get database() {
    return join(this.dataDir, 'tovik.db');
  }

  async startServer() {
    const child = spawn(this.serverBin, [], {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOST: '127.0.0.1',
        PORT: String(this.apiPort),
        JWT_SECRET: 'web-bench-secret-0123456789abcdef',
        DATABASE_URL: `sqlite:${this.database}?mode=rwc`,
        UPLOADS_DIR: join(this.dataDir, 'uploads'),
        // The built-in allowed origins hold "http://localhost:5173"; the bench serves elsewhere.
        CORS_ORIGIN: this.web.url
      },
      stdio: ['ignore', 'pipe', 'pipe']
    });
    this.child = child;
    let output = '';
    await new Promise((ready, fail) => {
      const timer = setTimeout(() => fail(new Error(`chat server did not start:\n${output}`)), 20_000);
      const onData = (chunk) => {
        output += chunk.toString();
        if (output.includes('listening on')) {
          clearTimeout(timer);
          ready();
        }
      };
      child.stdout.on('data', onData);
      child.stderr.on('data', onData);
      child.once('exit', (code) => {
        clearTimeout(timer);
        fail(new Error(`chat server exited (${code}):\n${output}`));
      });
    });
  }

  async stopServer() {
    const child = this.child;
    if (!child || child.exitCode !== null) return;
    this.child = undefined;
    child.removeAllListeners('exit');
    await new Promise((done) => {
      child.once('exit', done);
      child.kill('SIGTERM');
    });
  }

  /** A new server process on the same database: its rate limits start afresh. */
  async restartServer() {
    await this.stopServer();
    await this.startServer();
  }

  async api(method, path, body, token) {
    const headers = {};
    if (body !== undefined) headers['content-type'] = 'application/json';
    if (token) headers.authorization = `Bearer ${token}`;
    const response = await fetch(`${this.origin}/api/v1${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await response.text();
    if (response.status >= 300) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  async token(account) {
    return (await this.api('POST', '/auth/login', { username: account.username, password: account.password })).token;
  }

  /**
   * Two members, a server and a text channel with `count` messages: runs of four by one author, 90 s
   * apart (so groups and day separators come and go), plain lines between Markdown, long paragraphs,
   * code blocks, replies and (unless `reactions` is false) a reaction on every tenth.
   */
  async seed(count, { reactions = true } = {}) {
    const reader = await this.api('POST', '/auth/register', { ...READER, display_name: 'Bench Reader' });
    const writer = await this.api('POST', '/auth/register', { ...WRITER, display_name: 'Bench Writer' });
    const server = await this.api('POST', '/servers', { name: SERVER_NAME }, reader.token);
    const channel = await this.api('POST', `/servers/${server.id}/channels`, { name: CHANNEL_NAME, topic: null, category_id: null, channel_type: 'text' }, reader.token);
    const invite = await this.api('POST', `/servers/${server.id}/invites`, {}, reader.token);
    await this.api('POST', '/servers/join', { invite_code: invite.code }, writer.token);
    this.serverId = server.id;
    this.channelId = channel.id;
    this.messageCount = count;
    const long = 'The trail climbs through the pines and over the ridge, where the wind picks up and the markers are spaced further apart. '.repeat(3);
    const sql = `
PRAGMA busy_timeout = 10000;
UPDATE users SET email_verified = 1;
BEGIN IMMEDIATE;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at, reply_to_id)
SELECT 'bench-' || i, '${channel.id}',
  CASE (i / 4) % 2 WHEN 0 THEN '${reader.user.id}' ELSE '${writer.user.id}' END,
  CASE
    WHEN i = ${count} THEN 'message number ' || i
    WHEN i % 23 = 0 THEN 'code for stop ' || i || ':' || char(10) || '\`\`\`js' || char(10) || 'const stop = ' || i || ';' || char(10) || 'console.log(stop * 2);' || char(10) || '\`\`\`'
    WHEN i % 11 = 0 THEN 'message number ' || i || ': ${long}'
    WHEN i % 7 = 0 THEN 'message number ' || i || ' with **bold** and \`code\`' || char(10) || 'and a second line'
    ELSE 'message number ' || i
  END,
  '', i, strftime('%Y-%m-%dT%H:%M:%SZ', '2025-01-01T00:00:00Z', '+' || (i * 90) || ' seconds'),
  CASE WHEN i % 13 = 0 AND i > 3 THEN 'bench-' || (i - 3) END
FROM n;
INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at)
SELECT 'r-' || id, id, channel_id, author_id, '👍', created_at FROM messages
WHERE channel_id = '${channel.id}' AND sequence % 10 = 0 AND ${reactions ? 1 : 0};
COMMIT;`;
    execFileSync('sqlite3', [this.database], { input: sql });
  }

  /** A fresh browser context at the web client: signed in, the seeded channel open, its newest message shown. */
  async signedIn({ viewport = { width: 1280, height: 800 } } = {}) {
    const { context, page, cdp } = await this.newPage({ viewport });
    await page.goto(this.webUrl);
    await page.getByLabel('USERNAME').fill(READER.username);
    await page.getByLabel('PASSWORD', { exact: true }).fill(READER.password);
    await page.getByRole('button', { name: 'LOGIN', exact: true }).click();
    await page.getByRole('region', { name: 'User panel' }).waitFor();
    await page.getByRole('navigation', { name: 'Servers' }).getByRole('button', { name: SERVER_NAME, exact: true }).click();
    await page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: new RegExp(`^# ${CHANNEL_NAME}`) }).click();
    await page.getByRole('region', { name: 'Messages' }).getByText(newestText(this.messageCount), { exact: true }).waitFor();
    return { context, page, cdp };
  }

  async newPage({ viewport = { width: 1280, height: 800 } } = {}) {
    const context = await this.browser.newContext({ viewport });
    this.contexts.push(context);
    await context.addInitScript(() => localStorage.setItem('tovik:onboardingSeenVersion', '1'));
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    return { context, page, cdp };
  }

  async stop() {
    for (const context of this.contexts) await context.close().catch(() => {});
    await this.browser?.close().catch(() => {});
    await this.stopServer();
    if (this.web) await new Promise((done) => this.web.server.close(() => done()));
    rmSync(this.dataDir, { recursive: true, force: true });
  }
}

/** The page's JavaScript heap after a full collection, in bytes. */
export async function heapAfterGc(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize;
}

/** The document's node count (elements, text and comments) as the renderer counts it. */
export async function domNodes(cdp) {
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((metric) => metric.name === 'Nodes')?.value ?? 0;
}

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
