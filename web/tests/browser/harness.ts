// The browser-test stack: the real chat server on loopback with a temporary database, uploads folder
// and secret; the local mail outbox (scripts/outbox.js) that keeps every mail; the static build served
// with the API under one origin (scripts/serve.js, as run.sh does), or with `crossOrigin` a build
// made for the chat server's own origin, served on another port; and Debian's Chromium driven
// headless through playwright-core. Every browser context's API requests carry its own
// x-forwarded-for address (the server trusts it with TRUST_PROXY=1), so the per-address limits hold
// per simulated person.
//
//   const stack = await startStack();
//   const person = await stack.newPerson({ host: true });   // with the fake desktop host
//   await person.page.goto(stack.webUrl);
//   ...
//   await stack.stop();

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { serveStatic } from '../../scripts/serve.js';
import { startOutbox } from '../../scripts/outbox.js';
import { FakeHost } from './fake-host';
import { BUILD_DIR, CROSS_ORIGIN_BUILD_DIR } from './ports';
import { unusedPort } from '../support/unused-port';

const WEB_ROOT = fileURLToPath(new URL('../..', import.meta.url));
const SERVER_BIN = resolve(
  WEB_ROOT,
  process.env.TOVIK_SERVER_BIN ?? '../build-test/server/tovik-server'
);
const CHROMIUM = process.env.TOVIK_CHROMIUM ?? '/usr/bin/chromium';

/** The account of this name is the operator (reads the reports) in every stack. */
export const OPERATOR_USERNAME = 'fieldops';

/** The local outbox run.sh starts, in a temporary folder: the server's mails and their codes. */
class Mailbox {
  private outbox: Awaited<ReturnType<typeof startOutbox>> | undefined;
  readonly key = randomBytes(18).toString('base64url');
  readonly dir = mkdtempSync(join(tmpdir(), 'tovik-mail-'));
  /** The outbox's terminal lines. */
  readonly lines: string[] = [];
  port = 0;

  async start(): Promise<void> {
    this.outbox = await startOutbox({ dir: this.dir, key: this.key, print: (line) => this.lines.push(line) });
    this.port = Number(new URL(this.outbox.url).port);
  }

  get mails(): { to: string; subject: string; text: string; file: string; code: string | null }[] {
    return (this.outbox?.mails ?? []).map((kept) => ({
      to: kept.mail.to[0] ?? '',
      subject: kept.mail.subject,
      text: kept.mail.text,
      file: kept.file,
      code: kept.code
    }));
  }

  /** The six-digit code of the newest mail to the address. */
  codeFor(address: string): string {
    const code = [...this.mails].reverse().find((m) => m.to === address)?.code;
    if (!code) throw new Error(`no code mailed to ${address}`);
    return code;
  }

  async waitForCode(address: string, timeoutMs = 10_000): Promise<string> {
    const until = Date.now() + timeoutMs;
    for (;;) {
      try {
        return this.codeFor(address);
      } catch (error) {
        if (Date.now() > until) throw error;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  async stop(): Promise<void> {
    await this.outbox?.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** The chat server process; stop() and start() again keep its database and secret. */
export class ChatServer {
  private child: ChildProcess | undefined;
  readonly origin: string;
  readonly dataDir = mkdtempSync(join(tmpdir(), 'tovik-browser-'));
  private readonly secret = randomBytes(32).toString('base64');
  output = '';

  constructor(
    private readonly port: number,
    private readonly webOrigin: string,
    private readonly mail: { port: number; key: string },
    private readonly mediaPort: number,
    /** Whether the media-server settings are given at all. */
    private readonly voice = true,
    /** Shortened periods of the test build (TOVIK_TEST_TIMINGS), or none. */
    private readonly timings = ''
  ) {
    this.origin = `http://127.0.0.1:${port}`;
  }

  /** The media-server address the chat server hands out (nothing listens there). */
  get mediaUrl(): string {
    return `ws://127.0.0.1:${this.mediaPort}`;
  }

  get databasePath(): string {
    return join(this.dataDir, 'tovik.db');
  }

  async start(): Promise<void> {
    this.child = spawn(SERVER_BIN, [], {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOST: '127.0.0.1',
        PORT: String(this.port),
        JWT_SECRET: this.secret,
        DATABASE_URL: `sqlite:${this.databasePath}?mode=rwc`,
        UPLOADS_DIR: join(this.dataDir, 'uploads'),
        TRUST_PROXY: '1',
        ...(this.timings ? { TOVIK_TEST_TIMINGS: this.timings } : {}),
        REPORTS_ADMIN_USERNAME: OPERATOR_USERNAME,
        CORS_ORIGIN: this.webOrigin,
        RESEND_API_KEY: this.mail.key,
        RESEND_API_URL: `http://127.0.0.1:${this.mail.port}`,
        // No media server runs here: rooms point at a loopback port nobody listens on.
        ...(this.voice
          ? {
              LIVEKIT_URL: this.mediaUrl,
              LIVEKIT_API_KEY: 'browser-tests',
              LIVEKIT_API_SECRET: 'browser-tests-media-secret-0123456789'
            }
          : {})
      },
      stdio: ['ignore', 'pipe', 'pipe']
    });
    const child = this.child;
    await new Promise<void>((ready, fail) => {
      const timer = setTimeout(() => fail(new Error(`chat server did not start:\n${this.output}`)), 20_000);
      const onData = (chunk: Buffer) => {
        this.output += chunk.toString();
        if (this.output.includes('listening on')) {
          clearTimeout(timer);
          ready();
        }
      };
      child.stdout!.on('data', onData);
      child.stderr!.on('data', onData);
      child.once('exit', (code) => {
        clearTimeout(timer);
        fail(new Error(`chat server exited (${code}):\n${this.output}`));
      });
    });
  }

  async stop(): Promise<void> {
    const child = this.child;
    if (!child || child.exitCode !== null) return;
    this.child = undefined;
    child.removeAllListeners('exit');
    await new Promise<void>((done) => {
      child.once('exit', () => done());
      child.kill('SIGTERM');
      setTimeout(() => child.kill('SIGKILL'), 3000).unref();
    });
  }

  /** Calls the API directly, from its own forwarded address. */
  async api(method: string, path: string, body?: unknown, token?: string): Promise<{ status: number; json: any }> {
    const headers: Record<string, string> = { 'x-forwarded-for': nextAddress() };
    if (body !== undefined) headers['content-type'] = 'application/json';
    if (token) headers.authorization = `Bearer ${token}`;
    const response = await fetch(`${this.origin}/api/v1${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body)
    });
    const text = await response.text();
    return { status: response.status, json: text ? JSON.parse(text) : null };
  }
}

let addressCounter = 0;
/** A fresh address from the documentation range for each simulated client. */
function nextAddress(): string {
  addressCounter += 1;
  return `198.51.${Math.floor(addressCounter / 250) % 250}.${(addressCounter % 250) + 1}`;
}

export interface Person {
  context: BrowserContext;
  page: Page;
  host: FakeHost | undefined;
  /** Messages the page logged to its console, in order. */
  console: string[];
  /** The address its API requests claim (x-forwarded-for); unrouted requests claim the loopback. */
  address: string;
}

export interface Stack {
  server: ChatServer;
  mail: Mailbox;
  webUrl: string;
  browser: Browser;
  /** A person in a fresh browser context; the first-run introduction is already seen unless `onboarding`. */
  newPerson(options?: { host?: boolean; onboarding?: boolean }): Promise<Person>;
  stop(): Promise<void>;
}

/** Builds the client for a chat server at `apiOrigin` (VITE_API_ORIGIN) into its own folder. */
function buildForOrigin(apiOrigin: string): string {
  execFileSync('npx', ['vite', 'build', '--logLevel', 'warn'], {
    cwd: WEB_ROOT,
    stdio: 'inherit',
    env: { ...process.env, VITE_API_ORIGIN: apiOrigin, VITE_TOVIK_TEST_SEAMS: '1', TOVIK_WEB_OUT: CROSS_ORIGIN_BUILD_DIR }
  });
  return join(WEB_ROOT, CROSS_ORIGIN_BUILD_DIR);
}

/**
 * `voice: false` starts the chat server without media-server settings (voice not configured);
 * `crossOrigin` serves a client built for the chat server's own origin from another port (the
 * server allows that page's origin), so every API call is a cross-origin one; `timings` shortens
 * the chat server's periods ("auth_rate_window=10s").
 */
export async function startStack({
  voice = true,
  crossOrigin = false,
  timings = ''
}: { voice?: boolean; crossOrigin?: boolean; timings?: string } = {}): Promise<Stack> {
  const mail = new Mailbox();
  await mail.start();
  // Each stack on ports of its own, so test files can run side by side.
  const apiPort = await unusedPort();
  const apiOrigin = `http://127.0.0.1:${apiPort}`;
  // The page and the API under one origin, as run.sh serves them. The stand-in proxy passes on the
  // address each person's requests claim (it plays the trusted reverse proxy of the deployment).
  const web = crossOrigin
    ? await serveStatic({ dir: buildForOrigin(apiOrigin), host: '127.0.0.1', port: 0 })
    : await serveStatic({
        dir: join(WEB_ROOT, BUILD_DIR),
        host: '127.0.0.1',
        port: 0,
        api: {
          target: apiOrigin,
          forwardedFor: (req) => String(req.headers['x-forwarded-for'] ?? req.socket.remoteAddress ?? '')
        }
      });
  const server = new ChatServer(apiPort, web.url, mail, await unusedPort(), voice, timings);
  await server.start();
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required'
    ]
  });
  const contexts: BrowserContext[] = [];

  return {
    server,
    mail,
    webUrl: web.url,
    browser,
    async newPerson({ host = false, onboarding = false } = {}) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      contexts.push(context);
      if (!onboarding) {
        await context.addInitScript(() => {
          if (window.top === window.self) localStorage.setItem('tovik:onboardingSeenVersion', '1');
        });
      }
      // Added on the way out, after the page's own CORS checks: the address is the proxy's word.
      const address = nextAddress();
      await context.route(`${crossOrigin ? server.origin : web.url}/api/**`, (route) =>
        route.continue({ headers: { ...route.request().headers(), 'x-forwarded-for': address } })
      );
      const fake = host ? await FakeHost.install(context) : undefined;
      const page = await context.newPage();
      const lines: string[] = [];
      page.on('console', (message) => lines.push(message.text()));
      return { context, page, host: fake, console: lines, address };
    },
    async stop() {
      for (const context of contexts) await context.close().catch(() => {});
      await browser.close().catch(() => {});
      await server.stop();
      await new Promise<void>((done) => web.server.close(() => done()));
      await mail.stop();
      rmSync(server.dataDir, { recursive: true, force: true });
    }
  };
}
