// Friends and direct conversations between three people: a friend request and its acceptance, a
// sealed conversation both read in the clear (text and a picture), a stranger's message among the
// message requests, and presence in a server's member list.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signedInPerson, type Account } from './people';

// A 2 × 2 PNG, red and blue.
const PICTURE = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64'
);

let stack: Stack;
const people: Record<'alice' | 'bob' | 'carol', { person: Person; account: Account; token: string; id: string }> = {} as never;
let dmId: string;

const home = (page: Page) => page.getByRole('button', { name: 'Home', exact: true });
const composer = (page: Page) => page.getByRole('textbox', { name: 'Message' });
const messages = (page: Page) => page.getByRole('region', { name: 'Messages' });

async function api(method: string, path: string, body: unknown, token: string) {
  const answer = await stack.server.api(method, path, body, token);
  expect(answer.status, `${method} ${path}`).toBeLessThan(300);
  return answer.json;
}

beforeAll(async () => {
  stack = await startStack();
  for (const name of ['alice', 'bob', 'carol'] as const) {
    const account = newAccount(name);
    await createVerifiedAccount(stack, account);
    const login = (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json;
    const person = await signedInPerson(stack, account);
    people[name] = { person, account, token: login.token, id: login.user.id };
  }
});

afterAll(async () => {
  await stack?.stop();
});

describe('friends and direct conversations', () => {
  it('a friend request is accepted, and the sealed conversation reads in the clear on both sides', async () => {
    const { alice, bob } = people;
    await home(alice.person.page).click();
    await alice.person.page.getByRole('button', { name: 'Add Friend' }).click();
    const dialog = alice.person.page.getByRole('dialog', { name: 'ADD FRIEND' });
    await dialog.getByLabel('Username').fill(bob.account.username);
    await dialog.getByRole('button', { name: 'SEND REQUEST' }).click();
    await dialog.getByText('Friend request sent!').waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();

    const bobPage = bob.person.page;
    await home(bobPage).click();
    await bobPage.getByRole('tab', { name: /Pending/ }).click();
    const request = bobPage.getByRole('region', { name: 'Friends' }).getByRole('listitem').filter({ hasText: alice.account.displayName });
    await request.getByRole('button', { name: 'Accept' }).click();
    await alice.person.page.getByRole('tab', { name: 'All' }).click();
    const friend = alice.person.page.getByRole('region', { name: 'Friends' }).getByRole('listitem').filter({ hasText: bob.account.displayName });
    await friend.waitFor();

    await friend.getByRole('button', { name: 'Message' }).click();
    // The composer is addressed to the other person, and "@" offers him (and nobody else).
    const input = composer(alice.person.page);
    await expect.poll(() => input.getAttribute('placeholder')).toBe(`Message @${bob.account.displayName}`);
    await input.pressSequentially('ask @');
    const offered = alice.person.page.getByRole('listbox', { name: 'Mentions' }).getByRole('option');
    await expect.poll(() => offered.count()).toBe(1);
    expect(await offered.textContent()).toContain(`${bob.account.displayName}@${bob.account.username}`);
    await input.press('Tab');
    expect(await input.inputValue()).toBe(`ask @${bob.account.username} `);
    await input.fill('@nobody');
    await expect.poll(() => offered.count()).toBe(0);
    await input.fill('meet at the ridge at dawn');
    await input.press('Enter');
    await messages(alice.person.page).getByText('meet at the ridge at dawn').waitFor();

    await bobPage.getByRole('list', { name: 'Direct messages' }).getByRole('button', { name: new RegExp(alice.account.displayName) }).click();
    await messages(bobPage).getByText('meet at the ridge at dawn').waitFor();
    await composer(bobPage).pressSequentially('on my');
    await alice.person.page.getByText(`${bob.account.displayName} is typing`).waitFor();
    await composer(bobPage).fill('');

    dmId = (await api('GET', '/dms', undefined, alice.token))[0].id;
    const stored = await api('GET', `/channels/${dmId}/messages`, undefined, bob.token);
    const sent = (Array.isArray(stored) ? stored : stored.messages)[0];
    expect(sent.content).not.toContain('ridge');
    expect(sent.nonce).toMatch(/.{8,}/);
  });

  it('a picture sent in the sealed conversation is stored sealed and shown decrypted to the other side', async () => {
    const { alice, bob } = people;
    await alice.person.page.locator('input[type=file]').setInputFiles({ name: 'ridge.png', mimeType: 'image/png', buffer: PICTURE });
    await composer(alice.person.page).press('Enter');
    const shown = messages(bob.person.page).getByRole('img', { name: 'ridge.png' });
    await shown.waitFor();
    await expect.poll(() => shown.evaluate((image: HTMLImageElement) => image.naturalWidth)).toBe(2);

    const stored = await api('GET', `/channels/${dmId}/messages`, undefined, bob.token);
    const list = Array.isArray(stored) ? stored : stored.messages;
    const attachment = list.flatMap((message: { attachments: { encrypted: boolean; filename: string }[] }) => message.attachments)[0];
    expect(attachment).toMatchObject({ filename: 'ridge.png', encrypted: true });
  });

  it("a stranger's message lands under the message requests", async () => {
    const { bob, carol } = people;
    const dm = await api('POST', '/dms', { user_id: bob.id }, carol.token);
    await api('POST', `/channels/${dm.id}/messages`, { content: 'hello, are you the trail guide?', nonce: '', reply_to_id: null }, carol.token);
    const entry = bob.person.page.getByRole('button', { name: /Message Requests/ });
    await entry.getByText('1').waitFor();
    await entry.click();
    const requests = bob.person.page.getByRole('region', { name: 'Message requests' });
    await requests.getByText('MESSAGE REQUESTS').waitFor();
    await requests.getByText(carol.account.displayName).waitFor();
    expect(await bob.person.page.getByRole('list', { name: 'Direct messages' }).getByText(carol.account.displayName).count()).toBe(0);
  });
});

describe('presence in the member list', () => {
  it('groups move live between "ONLINE" and "OFFLINE", and B\'s "Busy" shows to A', async () => {
    const { alice, bob, carol } = people;
    const server = await api('POST', '/servers', { name: 'Ridge Runners' }, alice.token);
    const invite = await api('POST', `/servers/${server.id}/invites`, {}, alice.token);
    for (const who of [bob, carol]) await api('POST', '/servers/join', { invite_code: invite.code }, who.token);
    const page = alice.person.page;
    // Made elsewhere (through the API), the server shows once the page loads again.
    await page.reload();
    await expectWorkspace(page, alice.account);
    await page.getByRole('navigation', { name: 'Servers' }).getByRole('button', { name: 'Ridge Runners', exact: true }).click();
    const members = page.getByRole('complementary', { name: 'Members' });
    const group = (label: RegExp) => members.getByRole('region', { name: label });
    await group(/ONLINE/).getByText(carol.account.displayName).waitFor();

    await bob.person.page.getByRole('region', { name: 'User panel' }).getByRole('button', { expanded: false }).first().click();
    await bob.person.page.getByRole('dialog', { name: 'Your status' }).getByRole('button', { name: /Busy/ }).click();
    await group(/ONLINE/).getByText(bob.account.displayName).waitFor();
    await home(page).click();
    await page.getByRole('list', { name: 'Direct messages' }).getByRole('button', { name: new RegExp(bob.account.displayName) }).click();
    await page.getByRole('complementary', { name: /profile/i }).getByText('Busy', { exact: true }).or(page.locator('header').getByText('Busy', { exact: true })).first().waitFor();
    await page.getByRole('navigation', { name: 'Servers' }).getByRole('button', { name: 'Ridge Runners', exact: true }).click();

    await carol.person.page.close();
    await group(/OFFLINE/).getByText(carol.account.displayName).waitFor({ timeout: 20_000 });
  });
});
