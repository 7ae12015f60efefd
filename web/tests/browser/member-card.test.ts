// A member's menu and profile card in the member list: the menu offers what the viewer may do, a
// role ticked in it reaches the server, the card sends a message into a direct conversation, and
// one's own card edits the status note.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, newAccount, signedInPerson, type Account } from './people';

let stack: Stack;
let alice: Person;
const aliceAccount: Account = newAccount('alice');
const bobAccount: Account = newAccount('bob');
let aliceToken: string;
let bobId: string;
let serverId: string;
let crewId: string;

async function api(method: string, path: string, body?: unknown, token = aliceToken) {
  const answer = await stack.server.api(method, path, body, token);
  expect(answer.status, `${method} ${path}`).toBeLessThan(300);
  return answer.json;
}

const memberButton = (page: Page, account: Account) =>
  page.getByRole('complementary', { name: 'Members' }).getByRole('button', { name: new RegExp(account.displayName) });
const menuItems = async (page: Page) =>
  (await page.getByRole('menu', { name: 'Member menu' }).getByRole('menuitem').allTextContents()).map((text) => text.replace(/\s+/g, ' ').trim());

beforeAll(async () => {
  stack = await startStack();
  await createVerifiedAccount(stack, aliceAccount);
  await createVerifiedAccount(stack, bobAccount);
  aliceToken = (await stack.server.api('POST', '/auth/login', { username: aliceAccount.username, password: aliceAccount.password })).json.token;
  const bobLogin = await stack.server.api('POST', '/auth/login', { username: bobAccount.username, password: bobAccount.password });
  bobId = bobLogin.json.user.id;
  serverId = (await api('POST', '/servers', { name: 'Summit Club' })).id;
  const invite = await api('POST', `/servers/${serverId}/invites`, {});
  await api('POST', '/servers/join', { invite_code: invite.code }, bobLogin.json.token);
  crewId = (await api('POST', `/servers/${serverId}/roles`, { name: 'Crew', color: '#3498db', permissions: 0 })).id;
  alice = await signedInPerson(stack, aliceAccount);
  await memberButton(alice.page, bobAccount).waitFor();
});

afterAll(async () => {
  await stack?.stop();
});

describe('the member menu', () => {
  it('on oneself outside voice offers the profile and the id, and to the owner his roles', async () => {
    await memberButton(alice.page, aliceAccount).click({ button: 'right' });
    await expect.poll(() => menuItems(alice.page)).toEqual(['@Profile', '#Copy User ID', '⚙Roles▶']);
    await alice.page.keyboard.press('Escape');
    await expect.poll(() => alice.page.getByRole('menu', { name: 'Member menu' }).count()).toBe(0);
  });

  it('the owner on a member: message, friendship, roles and kick; a ticked role reaches the server', async () => {
    await memberButton(alice.page, bobAccount).click({ button: 'right' });
    await expect.poll(() => menuItems(alice.page)).toEqual(['@Profile', '#Copy User ID', '>_Message', '+Add Friend', '⚙Roles▶', '✖Kick']);
    await alice.page.getByRole('menuitem', { name: /Roles/ }).click();
    await alice.page.getByRole('menu', { name: 'Roles' }).getByRole('menuitemcheckbox', { name: /Crew/ }).click();
    await expect.poll(async () => (await api('GET', `/servers/${serverId}/members`)).find((m: { id: string }) => m.id === bobId).roles).toEqual([crewId]);
    await alice.page.getByRole('menu', { name: 'Roles' }).getByRole('menuitemcheckbox', { name: /Crew/, checked: true }).waitFor();
    await alice.page.mouse.click(5, 5);
    await expect.poll(() => alice.page.getByRole('menu', { name: 'Member menu' }).count()).toBe(0);
  });
});

describe('the profile card', () => {
  it("shows a member's roles and sends a message from its field into a direct conversation", async () => {
    await memberButton(alice.page, bobAccount).click();
    const card = alice.page.getByRole('dialog', { name: `Profile of ${bobAccount.displayName}` });
    await card.getByRole('region', { name: 'Roles' }).getByText('Crew').waitFor();
    const field = card.getByRole('textbox', { name: `Message @${bobAccount.username}` });
    await field.fill('see you at the summit');
    await field.press('Enter');
    await expect.poll(() => card.count()).toBe(0);
    await alice.page.getByRole('region', { name: 'Messages' }).getByText('see you at the summit').waitFor();
  });

  it('edits the own status note in the profile dialog: Enter saves, an emptied note clears it', async () => {
    await alice.page.getByRole('navigation', { name: 'Servers' }).getByRole('button', { name: 'Summit Club', exact: true }).click();
    await alice.page.getByRole('complementary', { name: 'Channels' }).getByRole('button', { name: /# general/ }).click();
    await memberButton(alice.page, aliceAccount).click({ button: 'right' });
    await alice.page.getByRole('menuitem', { name: /Profile/ }).click();
    const card = alice.page.getByRole('dialog', { name: `Profile of ${aliceAccount.displayName}` });
    await card.getByRole('button', { name: 'Set a custom status' }).click();
    await card.getByRole('textbox', { name: 'Custom status' }).fill('  on the ridge ');
    await card.getByRole('textbox', { name: 'Custom status' }).press('Enter');
    await expect.poll(async () => (await api('GET', '/auth/me')).status_text).toBe('on the ridge');
    await card.getByRole('button', { name: 'on the ridge' }).click();
    await card.getByRole('textbox', { name: 'Custom status' }).fill('');
    await card.getByRole('textbox', { name: 'Custom status' }).press('Enter');
    await expect.poll(async () => (await api('GET', '/auth/me')).status_text).toBeNull();
    await alice.page.keyboard.press('Escape');
    await expect.poll(() => card.count()).toBe(0);
  });
});
