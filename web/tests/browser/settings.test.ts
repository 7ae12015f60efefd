// The user settings dialog against the real server: two-factor sign-in switched on through the QR
// step and a code computed here, the theme kept across a reload, and the assistant answering through
// a stand-in provider on loopback.
import { createHmac } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn, signOut } from './people';

let stack: Stack;
beforeAll(async () => {
  stack = await startStack();
});
afterAll(async () => {
  await stack?.stop();
});

function base32Decode(text: string): Buffer {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const char of text.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(char).toString(2).padStart(5, '0');
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(Number.parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

/** The authenticator code of a base32 secret for now (SHA-1, six digits, 30 s). */
function totp(secret: string, at = Date.now()): string {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 30_000)));
  const digest = createHmac('sha1', base32Decode(secret)).update(counter).digest();
  const offset = digest[digest.length - 1]! & 0x0f;
  const value = (digest.readUInt32BE(offset) & 0x7fffffff) % 1_000_000;
  return String(value).padStart(6, '0');
}

async function openSettings(page: Page, section?: string): Promise<void> {
  await page.getByRole('button', { name: 'User Settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'User settings' });
  await dialog.waitFor();
  if (section) await dialog.getByRole('navigation').getByRole('button', { name: section, exact: true }).click();
}

describe('user settings', () => {
  it('switches two-factor sign-in on through the QR code; the next sign-in asks for it and a wrong code starts over', async () => {
    const account = newAccount('guard');
    await createVerifiedAccount(stack, account);
    const { page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);

    await openSettings(page);
    const twoFactor = page.getByRole('region', { name: 'TWO-FACTOR AUTHENTICATION' });
    await twoFactor.getByRole('button', { name: 'Enable' }).click();
    const qr = twoFactor.getByRole('img', { name: '2FA QR code' });
    await qr.waitFor();
    expect(await qr.getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    await twoFactor.getByText("Can't scan? Enter this key manually").click();
    const secret = (await twoFactor.getByLabel('Setup key').textContent())!.trim();
    await twoFactor.getByPlaceholder('000000').fill(totp(secret));
    await twoFactor.getByRole('button', { name: 'ENABLE 2FA' }).click();
    await twoFactor.getByRole('list', { name: 'Recovery codes' }).waitFor();
    await twoFactor.getByRole('button', { name: "I've saved my codes" }).click();
    await twoFactor.getByText('2FA is enabled for your account.').waitFor();

    // The session goes on with the token the switch handed back, also after a reload.
    await page.getByRole('button', { name: 'Close settings' }).click();
    await expectWorkspace(page, account);
    await page.reload();
    await expectWorkspace(page, account);
    await signOut(page);

    // The second step wears the sign-in screens' panel. It is asked for from another address, as
    // the switch, the reload and the sign-out have spent most of this one's sign-in allowance.
    const later = (await stack.newPerson()).page;
    await later.goto(stack.webUrl);
    const look = (name: string) =>
      later.getByRole('region', { name }).evaluate((panel) => {
        const style = getComputedStyle(panel);
        return { width: panel.getBoundingClientRect().width, background: style.backgroundColor, shadow: style.boxShadow, radius: style.borderRadius };
      });
    const signInLook = await look('Sign in');
    await signIn(later, account);
    await later.getByRole('heading', { name: 'Two-Factor Authentication' }).waitFor();
    expect(await look('Two-Factor Authentication')).toEqual(signInLook);
    const wrong = totp(secret) === '000000' ? '111111' : '000000';
    await later.getByLabel('Authenticator code').fill(wrong);
    await later.getByLabel('Authenticator code').press('Enter');
    await later.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    await later.getByText(/ERROR/).waitFor();

    // The right code signs in (from another address: the sign-in limit counts per address).
    const again = await stack.newPerson();
    await again.page.goto(stack.webUrl);
    await signIn(again.page, account);
    // A code proves once: the step the enabling spent is refused, so the next step's code (within
    // the drift the server accepts) signs in.
    await again.page.getByLabel('Authenticator code').fill(totp(secret, Date.now() + 30_000));
    await again.page.getByLabel('Authenticator code').press('Enter');
    await expectWorkspace(again.page, account);
  });

  it('the theme "Void" paints the page and survives a reload; a custom accent is stored in lower case', async () => {
    const account = newAccount('painter');
    await createVerifiedAccount(stack, account);
    const { page } = await stack.newPerson({ host: true });
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);

    await openSettings(page, 'Appearance');
    await page.getByRole('button', { name: /^Void/ }).click();
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('void');
    await page.getByLabel('Custom accent').fill('7DF9FF');
    await page.getByRole('button', { name: 'APPLY' }).click();
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--personal-accent'))).toBe('#7df9ff');

    await page.reload();
    await expectWorkspace(page, account);
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('void');

    await openSettings(page, 'Appearance');
    await page.getByRole('button', { name: /^Carbon/ }).click();
    expect(await page.evaluate(() => document.documentElement.hasAttribute('data-theme'))).toBe(false);
  });

  it('privacy toggles save through the server, one field at a time', async () => {
    const account = newAccount('private');
    await createVerifiedAccount(stack, account);
    const { page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    await openSettings(page, 'Privacy');
    const saved = page.waitForRequest((request) => request.url().endsWith('/users/me/settings') && request.method() === 'PUT');
    await page.getByRole('switch', { name: 'Share stream diagnostics' }).click();
    expect((await saved).postDataJSON()).toEqual({ share_diagnostics: true });
    await expect.poll(() => page.getByRole('switch', { name: 'Share stream diagnostics' }).getAttribute('aria-checked')).toBe('true');
  });
});

describe('the assistant', () => {
  let provider: Server;
  let providerUrl: string;
  const asked: { authorization?: string; body: { model: string; messages: { role: string; content: string }[] } }[] = [];

  beforeAll(async () => {
    provider = createServer((request, response) => {
      response.setHeader('Access-Control-Allow-Origin', '*');
      response.setHeader('Access-Control-Allow-Headers', 'content-type, authorization');
      if (request.method === 'OPTIONS') return void response.end();
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        asked.push({ authorization: request.headers.authorization, body: JSON.parse(body) });
        response.setHeader('Content-Type', 'application/json');
        response.end(JSON.stringify({ choices: [{ message: { content: 'A tovik is a stack of stones marking the trail.' } }] }));
      });
    });
    await new Promise<void>((resolve) => provider.listen(0, '127.0.0.1', resolve));
    providerUrl = `http://127.0.0.1:${(provider.address() as AddressInfo).port}/v1`;
  });
  afterAll(() => provider?.close());

  it('answers in its conversation through the own provider, with the key kept in the keychain', async () => {
    const account = newAccount('curious');
    await createVerifiedAccount(stack, account);
    const { page, host } = await stack.newPerson({ host: true });
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);

    await openSettings(page, 'Tovik AI');
    await expect.poll(() => page.getByRole('button', { name: 'ENTER A KEY' }).isDisabled()).toBe(true);
    await page.getByRole('textbox', { name: 'API KEY' }).fill('  sk-stand-in  ');
    await page.getByLabel('BASE URL').fill(providerUrl);
    await page.getByRole('button', { name: 'SAVE KEY' }).click();
    await page.getByText('Saved.').waitFor();
    expect(host!.keychain.get('ai_api_key')).toBe('sk-stand-in');
    expect(await page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain('sk-stand-in');
    await page.getByRole('button', { name: 'Close settings' }).click();

    await page.getByRole('button', { name: 'Home' }).click();
    await page.getByRole('complementary', { name: 'Direct messages' }).getByRole('button', { name: /Tovik/ }).first().click();
    const composer = page.getByRole('textbox', { name: 'Message' });
    await composer.fill('what is a tovik?');
    await composer.press('Enter');
    await page.getByRole('region', { name: 'Messages' }).getByText('A tovik is a stack of stones marking the trail.').waitFor();
    expect(asked[0]!.authorization).toBe('Bearer sk-stand-in');
    expect(asked[0]!.body.messages.at(-1)).toEqual({ role: 'user', content: 'what is a tovik?' });
  });

  it('without a provider the assistant says so in its own conversation only', async () => {
    const account = newAccount('unkeyed');
    await createVerifiedAccount(stack, account);
    const token = (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
    await stack.server.api('POST', '/servers', { name: 'Quiet Camp' }, token);
    const { page } = await stack.newPerson({ host: true });
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);

    const notice = page.getByRole('alert').filter({ hasText: 'Add an API key in User Settings → Tovik AI to chat with Tovik AI.' });
    const assistant = () => page.getByRole('complementary', { name: 'Direct messages' }).getByRole('button', { name: /Tovik/ }).first().click();
    await page.getByRole('button', { name: 'Home' }).click();
    await assistant();
    const composer = page.getByRole('textbox', { name: 'Message' });
    await composer.fill('are you there?');
    await composer.press('Enter');
    await notice.waitFor();

    await page.getByRole('navigation', { name: 'Servers' }).getByRole('button', { name: 'Quiet Camp', exact: true }).click();
    await page.getByRole('heading', { name: '# general' }).waitFor();
    expect(await notice.count()).toBe(0);
    await page.getByRole('button', { name: 'Home' }).click();
    await assistant();
    await notice.waitFor();
  });
});
