import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { WebSocket } from 'playwright-core';
import { startStack, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn, signOut } from './people';

let stack: Stack;
beforeAll(async () => {
  stack = await startStack();
});
afterAll(async () => {
  await stack?.stop();
});

describe('the session', () => {
  it('a reload inside the host restores the session from its keychain; signing out deletes it', async () => {
    const account = newAccount('hosted');
    await createVerifiedAccount(stack, account);
    const { page, host } = await stack.newPerson({ host: true });
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    expect(host!.keychain.get('access_token')).toMatch(/^eyJ/);

    await page.reload();
    await expectWorkspace(page, account);
    expect(host!.callsOf('get_secret').length).toBeGreaterThanOrEqual(2);
    expect(await page.getByLabel('USERNAME').count()).toBe(0);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(stored).not.toContain(host!.keychain.get('access_token'));

    await signOut(page);
    await page.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    expect(host!.keychain.has('access_token')).toBe(false);
    expect(host!.callsOf('delete_secret').map((c) => c.args)).toContainEqual({ name: 'access_token' });
  });

  it('the first boot lists the audio devices once, letting go of the microphone; later boots do not', async () => {
    const account = newAccount('firstboot');
    await createVerifiedAccount(stack, account);
    const { context, page, host } = await stack.newPerson({ host: true });
    await context.addInitScript(() => {
      const devices = navigator.mediaDevices;
      const open = devices.getUserMedia.bind(devices);
      const list = devices.enumerateDevices.bind(devices);
      const seen = { opened: 0, listed: 0, tracks: [] as MediaStreamTrack[] };
      (window as unknown as { __media: typeof seen }).__media = seen;
      devices.getUserMedia = async (constraints) => {
        seen.opened += 1;
        const stream = await open(constraints);
        seen.tracks.push(...stream.getTracks());
        return stream;
      };
      devices.enumerateDevices = async () => {
        seen.listed += 1;
        return list();
      };
    });
    const media = () =>
      page.evaluate(() => {
        const seen = (window as unknown as { __media: { opened: number; listed: number; tracks: MediaStreamTrack[] } }).__media;
        return { opened: seen.opened, listed: seen.listed, live: seen.tracks.filter((t) => t.readyState === 'live').length };
      });
    const updateChecks = () => host!.callsOf('updater_check').length;

    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    // The update check follows the first-boot step.
    await expect.poll(updateChecks).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem('tovik:audioPermissionAsked'))).toBe('1');
    expect(await media()).toEqual({ opened: 1, listed: 1, live: 0 });

    await page.reload();
    await expectWorkspace(page, account);
    await expect.poll(updateChecks).toBe(2);
    expect(await media()).toEqual({ opened: 0, listed: 0, live: 0 });
  });

  it('at 1440 px the user panel shows a name of a dozen characters whole, beside its three buttons', async () => {
    const account = newAccount('marguerite');
    await createVerifiedAccount(stack, account);
    const { page } = await stack.newPerson();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    const panel = page.getByRole('region', { name: 'User panel' });
    const name = panel.getByText(account.displayName, { exact: true });
    expect(await name.evaluate((element) => element.scrollWidth <= element.clientWidth)).toBe(true);
    const buttons = await panel.getByRole('button').evaluateAll((all) => all.map((button) => button.getAttribute('aria-label')).filter(Boolean));
    expect(buttons).toEqual(['Mute', 'Deafen', 'User Settings']);
  });

  it('the next account on the page finds nothing of the last one', async () => {
    const first = newAccount('first');
    const second = newAccount('second');
    await createVerifiedAccount(stack, first);
    await createVerifiedAccount(stack, second);
    const { page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, first);
    await expectWorkspace(page, first);
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tovik:privacySettings'))).not.toBeNull();

    await signOut(page);
    await page.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    const left = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(left).not.toContain(first.username);
    expect(left).not.toContain('tovik:privacySettings');

    await signIn(page, second);
    await expectWorkspace(page, second);
    expect(await page.getByText(first.displayName).count()).toBe(0);
  });

  it('a plain browser comes back signed in on a reload and in a second tab, and a sign-out in one tab ends both', async () => {
    const account = newAccount('tab');
    await createVerifiedAccount(stack, account);
    const { context, page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    // The session cookie is planted once the sign-in has settled.
    await expect.poll(async () => (await context.cookies()).some((c) => c.name === 'tovik_session')).toBe(true);
    const cookie = (await context.cookies()).find((c) => c.name === 'tovik_session')!;
    expect(cookie).toMatchObject({ httpOnly: true, sameSite: 'Strict', path: '/api/v1/auth/refresh' });

    const tokenLike = /eyJ[\w-]+\.[\w-]+\.[\w-]+/;
    const readable = () => page.evaluate(() => [Object.values({ ...localStorage }).join('\n'), document.cookie].join('\n'));
    expect(await readable()).not.toMatch(tokenLike);

    await page.reload();
    await expectWorkspace(page, account);
    expect(await page.getByLabel('USERNAME').count()).toBe(0);
    expect(await readable()).not.toMatch(tokenLike);

    const second = await context.newPage();
    await second.goto(stack.webUrl);
    await expectWorkspace(second, account);

    await signOut(second);
    await second.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    await page.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    await expect.poll(async () => (await context.cookies()).some((c) => c.name === 'tovik_session')).toBe(false);
    await page.reload();
    await page.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
  });

  it('a plain browser stays signed in across a reload after changing its password', async () => {
    const account = newAccount('rekey');
    await createVerifiedAccount(stack, account);
    const { page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);

    await page.getByRole('button', { name: 'User Settings' }).click();
    const password = page.getByRole('dialog', { name: 'User settings' }).getByRole('region', { name: 'PASSWORD' });
    await password.getByRole('button', { name: 'Edit' }).click();
    await password.getByPlaceholder('Current password').fill(account.password);
    await password.getByPlaceholder('At least 8 characters').fill('a newer password');
    await password.getByPlaceholder('Repeat new password').fill('a newer password');
    // The note of success shows only a moment in the test build; the answer and the closed form stay.
    const changed = page.waitForResponse((response) => response.url().endsWith('/api/v1/auth/change-password'));
    await password.getByRole('button', { name: 'UPDATE PASSWORD' }).click();
    expect((await changed).status()).toBe(200);
    await expect.poll(() => password.getByPlaceholder('Current password').count()).toBe(0);

    // The token the change revoked is no longer the one the browser keeps.
    await page.reload();
    await expectWorkspace(page, account);
    expect(await page.getByLabel('USERNAME').count()).toBe(0);
  });

  it('the WebSocket reconnects after the chat server restarts and flushes its durable outbox', async () => {
    const account = newAccount('steady');
    await createVerifiedAccount(stack, account);
    const { page, console: lines } = await stack.newPerson();
    const sockets: { socket: WebSocket; sent: string[]; received: string[] }[] = [];
    page.on('websocket', (socket) => {
      const entry = { socket, sent: [] as string[], received: [] as string[] };
      socket.on('framesent', (frame) => entry.sent.push(String(frame.payload)));
      socket.on('framereceived', (frame) => entry.received.push(String(frame.payload)));
      sockets.push(entry);
    });
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    await expect.poll(() => sockets[0]?.received.length ?? 0).toBeGreaterThan(0);

    await stack.server.stop();
    // The close of a stopped server carries a code (1001 or 1006), which the line names.
    await expect.poll(() => lines.some((line) => line.startsWith('[WS] Disconnected'))).toBe(true);
    const queued = await page.evaluate(() => {
      const { wsClient } = (window as unknown as { __tovikTest: { wsClient: any } }).__tovikTest;
      wsClient.voiceStateUpdate(true, false);
      wsClient.voiceStateUpdate(true, true);
      return wsClient.outbox.length;
    });
    expect(queued).toBe(1);

    await stack.server.start();
    const back = Date.now();
    await expect
      .poll(() => lines.includes('[WS] Connected (reconnect)'), { timeout: 35_000, interval: 200 })
      .toBe(true);
    // The server was down for one or two attempts; the next one follows within the backoff.
    expect(Date.now() - back).toBeLessThan(16_500);

    const last = sockets[sockets.length - 1]!;
    await expect.poll(() => last.sent.length).toBeGreaterThanOrEqual(2);
    const types = last.sent.map((text) => JSON.parse(text).type);
    expect(types[0]).toBe('auth');
    const voice = last.sent.map((text) => JSON.parse(text)).filter((frame) => frame.type === 'voice_state_update');
    expect(voice).toEqual([{ type: 'voice_state_update', data: { self_mute: true, self_deaf: true } }]);
    expect(await page.evaluate(() => (window as any).__tovikTest.wsClient.outbox.length)).toBe(0);
    await expect.poll(() => last.received.length).toBeGreaterThan(0);
    await expectWorkspace(page, account);
  });
});
