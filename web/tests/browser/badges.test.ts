// Badges earned while the window has focus show their toasts one at a time, with a count of those
// waiting; a click on a toast opens the user's badges.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startStack, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn } from './people';

let stack: Stack;
beforeAll(async () => {
  stack = await startStack();
});
afterAll(async () => {
  await stack?.stop();
});

describe('badges', () => {
  it('a first message and a first bug report queue two toasts; a click opens the badges and shows the next', async () => {
    const account = newAccount('hunter');
    await createVerifiedAccount(stack, account);
    const token = (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
    expect((await stack.server.api('PUT', '/users/me/settings', { badges_enabled: true }, token)).status).toBe(200);
    await stack.server.api('POST', '/servers', { name: 'Base camp' }, token);

    const { page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    await page.bringToFront();
    const composer = page.getByRole('textbox', { name: 'Message' });
    await composer.fill('first stone on the cairn');
    await composer.press('Enter');
    const toast = page.getByRole('status', { name: 'Trail Marker earned' });
    const button = toast.getByRole('button', { name: /First Stone/ });
    await button.waitFor();
    expect(await button.getAttribute('title')).toBe('View your trail markers');
    await composer.fill('/bug the trail map flickers');
    await composer.press('Enter');
    await toast.getByText('+1', { exact: true }).waitFor();

    await button.click();
    const settings = page.getByRole('dialog', { name: 'User settings' });
    await settings.getByRole('heading', { name: 'Trail Markers' }).waitFor();
    const next = toast.getByRole('button', { name: /Bughunter/ });
    await next.getByText('You found a wobbly stone and told us.').waitFor();
    await expect.poll(() => toast.getByText('+1', { exact: true }).count()).toBe(0);
  });
});
