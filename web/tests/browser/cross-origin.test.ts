// A client built for a chat server on another origin (VITE_API_ORIGIN): the page on one port, the
// API on another. The session cookie travels with the refresh and sign-out calls only, so a reload
// and a second tab come back signed in; a page on an origin the server does not allow gets nothing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveStatic } from '../../scripts/serve.js';
import { startStack, type Stack } from './harness';
import { CROSS_ORIGIN_BUILD_DIR } from './ports';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn, signOut } from './people';

let stack: Stack;
beforeAll(async () => {
  stack = await startStack({ crossOrigin: true });
}, 240_000);
afterAll(async () => {
  await stack?.stop();
});

describe('a client on another origin than its chat server', () => {
  it('keeps the session across a reload and a second tab, and a sign-out ends it for both', async () => {
    const account = newAccount('across');
    await createVerifiedAccount(stack, account);
    const { context, page } = await stack.newPerson();
    const credentialed: string[] = [];
    const seen: Promise<void>[] = [];
    context.on('request', (request) => {
      seen.push(
        request.allHeaders().then((headers) => {
          if (headers.cookie?.includes('tovik_session')) credentialed.push(`${request.method()} ${new URL(request.url()).pathname}`);
        })
      );
    });
    expect(new URL(stack.webUrl).origin).not.toBe(stack.server.origin);
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    await expect.poll(async () => (await context.cookies()).some((c) => c.name === 'tovik_session')).toBe(true);

    await page.reload();
    await expectWorkspace(page, account);
    expect(await page.getByLabel('USERNAME').count()).toBe(0);

    const second = await context.newPage();
    await second.goto(stack.webUrl);
    await expectWorkspace(second, account);

    await signOut(second);
    await second.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    await page.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    await expect.poll(async () => (await context.cookies()).some((c) => c.name === 'tovik_session')).toBe(false);
    await page.reload();
    await page.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    // The cookie went to the refresh route only, never with an ordinary call.
    await Promise.all(seen);
    expect(credentialed.length).toBeGreaterThan(0);
    expect(credentialed.every((call) => call.endsWith(' /api/v1/auth/refresh'))).toBe(true);
  });

  it('a page on an origin the server does not allow reads nothing, even with the cookie in the browser', async () => {
    const account = newAccount('foreign');
    await createVerifiedAccount(stack, account);
    const { context, page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    await expect.poll(async () => (await context.cookies()).some((c) => c.name === 'tovik_session')).toBe(true);

    const dir = join(fileURLToPath(new URL('../..', import.meta.url)), CROSS_ORIGIN_BUILD_DIR);
    const foreign = await serveStatic({ dir, host: '127.0.0.1', port: 0 });
    try {
      const address = foreign.server.address();
      const foreignUrl = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
      const other = await context.newPage();
      await other.goto(`${foreignUrl}/favicon.png`);
      const outcome = await other.evaluate(async (api) => {
        try {
          const answer = await fetch(`${api}/api/v1/auth/refresh`, { method: 'POST', credentials: 'include' });
          return `read ${answer.status}`;
        } catch (error) {
          return `refused: ${(error as Error).name}`;
        }
      }, stack.server.origin);
      expect(outcome).toBe('refused: TypeError');

      for (const method of ['OPTIONS', 'POST']) {
        const answer = await fetch(`${stack.server.origin}/api/v1/auth/refresh`, { method, headers: { origin: foreignUrl } });
        expect(answer.headers.get('access-control-allow-origin')).toBeNull();
        expect(answer.headers.get('access-control-allow-credentials')).toBeNull();
      }
      const allowed = await fetch(`${stack.server.origin}/api/v1/auth/refresh`, { method: 'OPTIONS', headers: { origin: stack.webUrl } });
      expect(allowed.headers.get('access-control-allow-credentials')).toBe('true');
      const elsewhere = await fetch(`${stack.server.origin}/api/v1/servers`, { method: 'OPTIONS', headers: { origin: stack.webUrl } });
      expect(elsewhere.headers.get('access-control-allow-credentials')).toBeNull();
    } finally {
      await new Promise<void>((done) => foreign.server.close(() => done()));
    }
  });
});
