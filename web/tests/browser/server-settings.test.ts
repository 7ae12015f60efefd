// Running a server from its settings: a role made in the role editor and given to a member changes
// what that member may do at once, a moderator is held to the roles below his own, and a kick takes
// the member out live.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, newAccount, signedInPerson, type Account } from './people';

const MANAGE_ROLES = 16;
const KICK_MEMBERS = 8;

let stack: Stack;
let alice: Person;
let bob: Person;
let carol: Person;
const accounts: Record<'alice' | 'bob' | 'carol', Account> = { alice: newAccount('alice'), bob: newAccount('bob'), carol: newAccount('carol') };
const tokens: Record<string, string> = {};
const ids: Record<string, string> = {};
let serverId: string;

async function api(method: string, path: string, body?: unknown, token = tokens.alice) {
  const answer = await stack.server.api(method, path, body, token);
  expect(answer.status, `${method} ${path}`).toBeLessThan(300);
  return answer.json;
}

const rail = (page: Page) => page.getByRole('navigation', { name: 'Servers' });
const settings = (page: Page) => page.getByRole('dialog', { name: 'Server settings' });
const memberRow = (page: Page, account: Account) =>
  settings(page).getByRole('list', { name: 'Member list' }).getByRole('listitem', { name: account.displayName, exact: true });
const message = (page: Page, text: string) => page.getByRole('region', { name: 'Messages' }).getByRole('article').filter({ hasText: text });

async function openSettings(page: Page, pageName: string): Promise<void> {
  await rail(page).getByRole('button', { name: 'Ridge Runners', exact: true }).click();
  await page.getByRole('complementary', { name: 'Channels' }).getByRole('button', { name: 'Ridge Runners', exact: true }).click();
  await page.getByRole('menuitem', { name: /Server Settings/ }).click();
  await settings(page).getByRole('navigation').getByRole('button', { name: pageName, exact: true }).click();
}

beforeAll(async () => {
  stack = await startStack();
  for (const [name, account] of Object.entries(accounts)) {
    await createVerifiedAccount(stack, account);
    const login = await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password });
    tokens[name] = login.json.token;
    ids[name] = login.json.user.id;
  }
  serverId = (await api('POST', '/servers', { name: 'Ridge Runners' })).id;
  const invite = await api('POST', `/servers/${serverId}/invites`, {});
  for (const name of ['bob', 'carol']) await api('POST', '/servers/join', { invite_code: invite.code }, tokens[name]);
  // Helper (1) < Mod (2) < Senior (3); carol moderates.
  await api('POST', `/servers/${serverId}/roles`, { name: 'Helper', color: '#2ecc71', permissions: 0 });
  const mod = await api('POST', `/servers/${serverId}/roles`, { name: 'Mod', color: null, permissions: MANAGE_ROLES | KICK_MEMBERS });
  await api('POST', `/servers/${serverId}/roles`, { name: 'Senior', color: null, permissions: 0 });
  await api('PATCH', `/servers/${serverId}/members/${ids.carol}/roles`, { role_ids: [mod.id] });

  alice = await signedInPerson(stack, accounts.alice);
  bob = await signedInPerson(stack, accounts.bob);
  carol = await signedInPerson(stack, accounts.carol);
});

afterAll(async () => {
  await stack?.stop();
});

describe('server settings', () => {
  it("a member's boot asks only for the channel overrides he may read; the owner's still loads them", async () => {
    const asked = new Map<Person, { url: string; status: number }[]>();
    const refused: string[] = [];
    for (const person of [alice, bob]) {
      const seen: { url: string; status: number }[] = [];
      asked.set(person, seen);
      person.page.on('response', (response) => {
        if (response.url().includes('/overrides')) seen.push({ url: response.url(), status: response.status() });
        if (person === bob && response.status() >= 400) refused.push(`${response.status()} ${new URL(response.url()).pathname}`);
      });
      await person.page.reload();
      await rail(person.page).getByRole('button', { name: 'Ridge Runners', exact: true }).click();
      await person.page.getByRole('complementary', { name: 'Members' }).getByText(accounts.carol.displayName).waitFor();
    }
    await expect.poll(() => asked.get(alice)!.map((entry) => entry.status)).toContain(200);
    expect(asked.get(bob)).toEqual([]);
    // Whether one is the operator shows only in the reports list's answer, so that one refusal stays.
    expect(refused).toEqual(['403 /api/v1/reports']);
  });

  it('a moderator may tick only roles below his own and cannot act on the owner', async () => {
    await openSettings(carol.page, 'Members');
    const boxes = memberRow(carol.page, accounts.bob).getByRole('checkbox');
    await boxes.first().waitFor();
    expect(await boxes.evaluateAll((inputs) => inputs.map((input) => input.parentElement!.textContent!.trim()))).toEqual(['Helper']);
    await memberRow(carol.page, accounts.bob).getByRole('button', { name: 'KICK', exact: true }).waitFor();
    const owner = memberRow(carol.page, accounts.alice);
    await owner.getByText('OWNER').waitFor();
    expect(await owner.getByRole('checkbox').count()).toBe(0);
    expect(await owner.getByRole('button', { name: 'KICK' }).count()).toBe(0);

    await settings(carol.page).getByRole('navigation').getByRole('button', { name: 'Roles', exact: true }).click();
    await settings(carol.page).getByRole('list', { name: 'Roles' }).getByRole('button', { name: /Senior/ }).click();
    await settings(carol.page).getByText('You cannot edit this role (higher rank)').waitFor();
    await settings(carol.page).getByRole('list', { name: 'Roles' }).getByRole('button', { name: /Helper/ }).click();
    // Carol holds MANAGE ROLES and KICK MEMBERS only: the other switches stay locked.
    expect(await settings(carol.page).getByRole('switch', { name: 'Toggle KICK MEMBERS' }).isDisabled()).toBe(false);
    expect(await settings(carol.page).getByRole('switch', { name: 'Toggle ADMINISTRATOR' }).isDisabled()).toBe(true);
    await settings(carol.page).getByRole('button', { name: 'Close settings' }).click();
  });

  it('"JOINED" lines up in every row of the members page, with or without a kick button', async () => {
    await openSettings(alice.page, 'Members');
    const list = settings(alice.page).getByRole('list', { name: 'Member list' });
    await memberRow(alice.page, accounts.bob).getByRole('button', { name: 'KICK', exact: true }).waitFor();
    expect(await memberRow(alice.page, accounts.alice).getByRole('button', { name: 'KICK' }).count()).toBe(0);
    const lefts = await list.getByText('JOINED', { exact: true }).evaluateAll((labels) => labels.map((label) => Math.round(label.getBoundingClientRect().left)));
    expect(lefts).toHaveLength(3);
    expect(new Set(lefts).size).toBe(1);
    await settings(alice.page).getByRole('button', { name: 'Close settings' }).click();
  });

  it('a role given MANAGE MESSAGES in the editor and ticked for bob shows him "Pin" at once', async () => {
    const channels = await api('GET', `/servers/${serverId}/channels`);
    const general = channels.find((channel: { name: string }) => channel.name === 'general');
    await api('POST', `/channels/${general.id}/messages`, { content: 'trailhead at six', nonce: 'n-1', reply_to_id: null });
    await rail(bob.page).getByRole('button', { name: 'Ridge Runners', exact: true }).click();
    const said = message(bob.page, 'trailhead at six');
    await said.hover();
    await said.getByRole('button', { name: 'Reply', exact: true }).waitFor();
    expect(await said.getByRole('button', { name: 'Pin', exact: true }).count()).toBe(0);

    await openSettings(alice.page, 'Roles');
    const dialog = settings(alice.page);
    await dialog.getByRole('button', { name: '+ CREATE ROLE' }).click();
    await dialog.getByPlaceholder('Role name').fill('Pinners');
    await dialog.getByRole('switch', { name: 'Toggle MANAGE MESSAGES' }).click();
    await dialog.getByRole('button', { name: 'SAVE', exact: true }).click();
    await dialog.getByRole('list', { name: 'Roles' }).getByRole('button', { name: /Pinners/ }).waitFor();
    await expect
      .poll(async () => (await api('GET', `/servers/${serverId}/roles`)).find((role: { name: string }) => role.name === 'Pinners')?.permissions)
      .toBe(4);

    await dialog.getByRole('navigation').getByRole('button', { name: 'Members', exact: true }).click();
    await memberRow(alice.page, accounts.bob).getByRole('checkbox', { name: 'Pinners' }).check();
    await memberRow(alice.page, accounts.bob).getByText('Pinners', { exact: true }).first().waitFor();

    await said.hover();
    await said.getByRole('button', { name: 'Pin', exact: true }).waitFor();
    await dialog.getByRole('button', { name: 'Close settings' }).click();
  });

  it('an invite made to last "7 days" is stored for a week and reads "6d 23h"', async () => {
    await openSettings(alice.page, 'Invites');
    const form = settings(alice.page).getByRole('form', { name: 'New invite' });
    await form.getByRole('button', { name: 'EXPIRES AFTER' }).click();
    await alice.page.getByRole('option', { name: '7 days' }).click();
    await form.getByRole('button', { name: 'CREATE INVITE' }).click();
    const week = Date.now() + 7 * 86_400_000;
    const lastsDays = (entry: { expires_at: string | null }) => entry.expires_at !== null && Date.parse(entry.expires_at) > Date.now() + 2 * 86_400_000;
    await expect.poll(async () => (await api('GET', `/servers/${serverId}/invites`)).some(lastsDays)).toBe(true);
    const invite = (await api('GET', `/servers/${serverId}/invites`)).find(lastsDays);
    expect(Math.abs(Date.parse(invite.expires_at) - week)).toBeLessThan(60_000);
    const row = settings(alice.page).getByRole('list', { name: 'Invite list' }).getByRole('listitem').filter({ hasText: invite.code });
    await row.getByText('6d 23h').waitFor();
    await settings(alice.page).getByRole('button', { name: 'Close settings' }).click();
  });

  it('"KICK" then "CONFIRM KICK" removes bob live', async () => {
    await openSettings(alice.page, 'Overview');
    await settings(alice.page).getByRole('navigation').getByRole('button', { name: 'Invites', exact: true }).click();
    await settings(alice.page).getByText(/uses/).first().waitFor();
    await settings(alice.page).getByRole('navigation').getByRole('button', { name: 'Members', exact: true }).click();
    const row = memberRow(alice.page, accounts.bob);
    await row.getByRole('button', { name: 'KICK', exact: true }).click();
    await row.getByRole('button', { name: 'CONFIRM KICK' }).click();
    await expect.poll(() => row.count()).toBe(0);
    await expect.poll(() => rail(bob.page).getByRole('button', { name: 'Ridge Runners', exact: true }).count()).toBe(0);
    const members = await api('GET', `/servers/${serverId}/members`);
    expect(members.map((member: { id: string }) => member.id)).not.toContain(ids.bob);
  });
});
