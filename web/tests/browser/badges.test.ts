// A badge earned while the window has focus shows its toast.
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
  it('a first bug report earns "Bughunter" and its toast shows', async () => {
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
    await composer.fill('/bug the trail map flickers');
    await composer.press('Enter');
    const toast = page.getByRole('status', { name: 'Trail Marker earned' });
    await toast.getByText('Bughunter').waitFor();
    await toast.getByText('You found a wobbly stone and told us.').waitFor();
  });
});
