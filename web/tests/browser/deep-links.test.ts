// An invite link the desktop host hands over before sign-in opens the join dialog after the first
// boot, with the code and its preview; joining waits for the user's confirmation.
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

describe('deep links', () => {
  it('an invite link received before sign-in offers the join after the boot', async () => {
    const owner = newAccount('owner');
    const guest = newAccount('guest');
    await createVerifiedAccount(stack, owner);
    await createVerifiedAccount(stack, guest);
    const token = (await stack.server.api('POST', '/auth/login', { username: owner.username, password: owner.password })).json.token;
    const server = (await stack.server.api('POST', '/servers', { name: 'Ridge Club' }, token)).json;
    const invite = (await stack.server.api('POST', `/servers/${server.id}/invites`, {}, token)).json;

    const { page, host } = await stack.newPerson({ host: true });
    await page.goto(stack.webUrl);
    await page.getByRole('button', { name: 'LOGIN', exact: true }).waitFor();
    await host!.emit(page, 'deep-link://new-url', [`tovik://invite/${invite.code}`]);
    await signIn(page, guest);
    await expectWorkspace(page, guest);

    const dialog = page.getByRole('dialog', { name: 'ADD A SERVER' });
    await dialog.getByLabel('Invite preview').getByText('Ridge Club').waitFor();
    expect(await dialog.getByLabel('INVITE CODE').inputValue()).toBe(invite.code);
    const members = await stack.server.api('GET', `/servers/${server.id}/members`, undefined, token);
    expect(members.json).toHaveLength(1);

    await dialog.getByRole('button', { name: 'JOIN', exact: true }).click();
    await page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: 'Ridge Club' }).waitFor();
  });

  it("an invite address of this deployment, opened in a browser, offers the join", async () => {
    const owner = newAccount('keeper');
    const guest = newAccount('visitor');
    await createVerifiedAccount(stack, owner);
    await createVerifiedAccount(stack, guest);

    const token = (await stack.server.api('POST', '/auth/login', { username: owner.username, password: owner.password })).json.token;
    const server = (await stack.server.api('POST', '/servers', { name: 'Harbour' }, token)).json;
    const invite = (await stack.server.api('POST', `/servers/${server.id}/invites`, {}, token)).json;
    const link = `${stack.webUrl}/invite/${invite.code}`;

    const { page } = await stack.newPerson();
    await page.goto(link);
    await signIn(page, guest);
    await expectWorkspace(page, guest);
    const dialog = page.getByRole('dialog', { name: 'ADD A SERVER' });
    await dialog.getByLabel('Invite preview').getByText('Harbour').waitFor();
    expect(await dialog.getByLabel('INVITE CODE').inputValue()).toBe(invite.code);
    expect(new URL(page.url()).pathname).toBe('/');

    // A pasted link in another form joins too (the unit tests read every form).
    await dialog.getByLabel('INVITE CODE').fill(`tovik://invite/${invite.code}`);
    await dialog.getByRole('button', { name: 'JOIN', exact: true }).click();
    await page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: 'Harbour' }).waitFor();
  });
});
