import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startStack, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, register, signIn } from './people';

let stack: Stack;
beforeAll(async () => {
  stack = await startStack();
});
afterAll(async () => {
  await stack?.stop();
});

describe('signing in', () => {
  it('a new user registers, enters the mailed code, sees the boot lines and lands in the shell', async () => {
    const { page } = await stack.newPerson();
    const account = newAccount('newcomer');
    await page.goto(stack.webUrl);
    await register(page, account);

    await page.getByText(`> A 6-digit code was sent to ${account.email}`).waitFor();
    const code = await stack.mail.waitForCode(account.email);
    await page.getByLabel('VERIFICATION CODE').fill(code);
    await page.getByRole('button', { name: 'VERIFY EMAIL' }).click();

    // The last line stays up only for what is left of the boot's 900 ms, so it is looked for on
    // every frame rather than by the locator's slower polling.
    const lastLine = (text: string) =>
      page.waitForFunction(
        (line) => [...document.querySelectorAll('main[aria-label="Starting"] li')].some((item) => item.textContent === line),
        `> ${text}`,
        { polling: 'raf' }
      );
    await lastLine('authenticating identity...');
    await lastLine('ready.');
    await expectWorkspace(page, account);
    await page.screenshot({ path: 'test-results/workspace.png' });
  });

  it('a wrong password shows the error and stays signed out', async () => {
    const account = newAccount('typo');
    await createVerifiedAccount(stack, account);
    const { page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, { ...account, password: 'wrong password' });
    await page.getByText('> ERROR: Invalid username or password').waitFor();
    await page.screenshot({ path: 'test-results/login-error.png' });
    expect(await page.getByRole('region', { name: 'Sign in' }).isVisible()).toBe(true);
    expect(await page.getByRole('region', { name: 'User panel' }).count()).toBe(0);
  });

  it('[LOGOUT] on the verification screen returns to the login screen', async () => {
    const { page } = await stack.newPerson();
    const account = newAccount('later');
    await page.goto(stack.webUrl);
    await register(page, account);
    await page.getByRole('button', { name: '[LOGOUT]' }).click();
    await page.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem('tovik_user'))).toBeNull();
  });

  it('registration with a different confirmation never reaches the server', async () => {
    const { page } = await stack.newPerson();
    const account = newAccount('mismatch');
    await page.goto(stack.webUrl);
    await register(page, { ...account, password: 'one password' }, 'another password');
    await page.getByText('> ERROR: Passwords do not match').waitFor();
    const taken = await stack.server.api('POST', '/auth/login', { username: account.username, password: 'one password' });
    expect(taken.status).toBe(401);
  });

  it('a forgotten password is reset with the mailed code, a resend keeps the typed fields, and the new one signs in', async () => {
    const account = newAccount('forgetful');
    await createVerifiedAccount(stack, account);
    const { page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await page.getByRole('button', { name: '[FORGOT PASSWORD?]' }).click();
    await page.getByLabel('EMAIL').fill(account.email);
    await page.getByRole('button', { name: 'SEND RESET CODE' }).click();
    await page.getByText(`> A 6-digit code was sent to ${account.email}`).waitFor();

    await page.getByLabel('NEW PASSWORD').fill('a brand new secret');
    await page.getByRole('button', { name: '[RESEND CODE]' }).click();
    await page.getByText('> Reset code resent.').waitFor();
    expect(await page.getByLabel('NEW PASSWORD').inputValue()).toBe('a brand new secret');

    await expect.poll(() => stack.mail.mails.filter((m) => m.to === account.email).length).toBeGreaterThanOrEqual(2);
    await page.getByLabel('RESET CODE').fill(stack.mail.codeFor(account.email));
    await page.getByLabel('CONFIRM PASSWORD').fill('a brand new secret');
    await page.getByRole('button', { name: 'RESET PASSWORD' }).click();
    await page.getByText('> Password reset successfully. You can now log in with your new password.').waitFor();
    await page.getByRole('button', { name: 'BACK TO LOGIN' }).click();
    await signIn(page, { ...account, password: 'a brand new secret' });
    await expectWorkspace(page, account);
  });
});
