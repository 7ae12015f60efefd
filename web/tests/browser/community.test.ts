// A server's own places: the rail with folders made by dragging, categories and their channels,
// polls, pins and deleted messages, seen by two people at once.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signedInPerson, type Account } from './people';

let stack: Stack;
let alice: Person;
let bob: Person;
let aliceAccount: Account;
let bobAccount: Account;
let aliceToken: string;
let serverId: string;
let generalId: string;

const rail = (page: Page) => page.getByRole('navigation', { name: 'Servers' });
const sidebar = (page: Page) => page.getByRole('complementary', { name: 'Channels' });
const messages = (page: Page) => page.getByRole('region', { name: 'Messages' });

async function dragOnto(page: Page, from: Locator, to: Locator, fraction = 0.5): Promise<void> {
  const start = (await from.boundingBox())!;
  const end = (await to.boundingBox())!;
  await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
  await page.mouse.down();
  await page.mouse.move(end.x + end.width / 2, end.y + end.height * fraction, { steps: 8 });
  await page.mouse.up();
}

async function api(method: string, path: string, body?: unknown, token = aliceToken) {
  const answer = await stack.server.api(method, path, body, token);
  expect(answer.status, `${method} ${path}`).toBeLessThan(300);
  return answer.json;
}

beforeAll(async () => {
  stack = await startStack();
  aliceAccount = newAccount('alice');
  bobAccount = newAccount('bob');
  await createVerifiedAccount(stack, aliceAccount);
  await createVerifiedAccount(stack, bobAccount);
  aliceToken = (await stack.server.api('POST', '/auth/login', { username: aliceAccount.username, password: aliceAccount.password })).json.token;
  const bobToken = (await stack.server.api('POST', '/auth/login', { username: bobAccount.username, password: bobAccount.password })).json.token;
  serverId = (await api('POST', '/servers', { name: 'Trail Crew' })).id;
  await api('POST', '/servers', { name: 'Night Owls' });
  await api('POST', '/servers', { name: 'Bird Watch' });
  const invite = await api('POST', `/servers/${serverId}/invites`, {});
  await api('POST', '/servers/join', { invite_code: invite.code }, bobToken);
  const channels = await api('GET', `/servers/${serverId}/channels`);
  generalId = channels.find((c: { name: string }) => c.name === 'general').id;

  alice = await signedInPerson(stack, aliceAccount);
  bob = await signedInPerson(stack, bobAccount);
});

afterAll(async () => {
  await stack?.stop();
});

describe('the server rail', () => {
  it('a server dropped onto another forms a folder that survives a reload; dragging one out dissolves it', async () => {
    const icon = (name: string) => rail(alice.page).getByRole('button', { name, exact: true });
    await icon('Bird Watch').waitFor();
    await dragOnto(alice.page, icon('Bird Watch'), icon('Night Owls'));
    const folder = rail(alice.page).getByRole('button', { name: 'Folder', exact: true });
    await folder.waitFor();
    await expect.poll(async () => (await api('GET', '/servers/layout')).folders.length).toBe(1);

    await alice.page.reload();
    await expectWorkspace(alice.page, aliceAccount);
    await folder.waitFor();
    expect(await icon('Night Owls').count()).toBe(0);

    // Opened, the folder lists its two servers; one dragged below the rail's last item leaves it,
    // and a folder of one server is no folder.
    await folder.click();
    await icon('Night Owls').waitFor();
    await dragOnto(alice.page, icon('Night Owls'), rail(alice.page).getByRole('list').first(), 0.98);
    await expect.poll(() => folder.count()).toBe(0);
    await expect.poll(async () => (await api('GET', '/servers/layout')).folders.length).toBe(0);
    const order = await rail(alice.page).locator('[data-rail-icon]').evaluateAll((icons) => icons.map((i) => i.getAttribute('aria-label')));
    expect(order.at(-1)).toBe('Night Owls');
  });

  it('a click that moves less than the drag distance opens the server', async () => {
    const icon = rail(alice.page).getByRole('button', { name: 'Trail Crew', exact: true });
    const box = (await icon.boundingBox())!;
    await alice.page.mouse.move(box.x + 20, box.y + 20);
    await alice.page.mouse.down();
    await alice.page.mouse.move(box.x + 23, box.y + 22);
    await alice.page.mouse.up();
    await alice.page.getByRole('heading', { name: '# general' }).waitFor();
    expect((await api('GET', '/servers/layout')).folders).toEqual([]);
  });
});

describe('categories and channels', () => {
  it('a deleted category leaves its channels under "Channels", on both screens', async () => {
    const camp = await api('POST', `/servers/${serverId}/categories`, { name: 'Camp' });
    await api('POST', `/servers/${serverId}/channels`, { name: 'campfire', topic: null, category_id: camp.id, channel_type: 'text' });
    for (const person of [alice, bob]) {
      await rail(person.page).getByRole('button', { name: 'Trail Crew', exact: true }).click();
      await sidebar(person.page).getByRole('region', { name: 'Camp' }).getByRole('button', { name: /campfire/ }).waitFor();
    }

    await sidebar(alice.page).getByRole('button', { name: /Camp/ }).first().click({ button: 'right' });
    await alice.page.getByRole('menuitem', { name: /Delete Category/ }).click();
    await alice.page.getByRole('dialog', { name: 'DELETE CATEGORY' }).getByRole('button', { name: 'DELETE CATEGORY' }).click();

    for (const person of [alice, bob]) {
      const loose = sidebar(person.page).getByRole('region', { name: 'Channels' });
      await loose.getByRole('button', { name: /campfire/ }).waitFor();
      await expect.poll(() => sidebar(person.page).getByRole('region', { name: 'Camp' }).count()).toBe(0);
    }
  });

  it('a channel dragged into another category moves there for everybody', async () => {
    const gear = await api('POST', `/servers/${serverId}/categories`, { name: 'Gear' });
    await api('POST', `/servers/${serverId}/channels`, { name: 'packing', topic: null, category_id: gear.id, channel_type: 'text' });
    const gearGroup = (page: Page) => sidebar(page).getByRole('region', { name: 'Gear' });
    await gearGroup(alice.page).getByRole('button', { name: /packing/ }).waitFor();
    const campfire = sidebar(alice.page).getByRole('button', { name: /campfire/ });
    await dragOnto(alice.page, campfire, gearGroup(alice.page).getByRole('button', { name: /packing/ }), 0.9);
    for (const person of [alice, bob]) await gearGroup(person.page).getByRole('button', { name: /campfire/ }).waitFor();
    const rows = await gearGroup(bob.page).getByRole('listitem').allTextContents();
    expect(rows.map((row) => row.replace(/\s+/g, ' ').trim())).toEqual(['# packing', '# campfire']);
  });

  it('a voice channel made in the dialog is a voice channel at once, and the text channel stays open', async () => {
    const page = alice.page;
    await sidebar(page).getByRole('region', { name: 'Channels' }).getByRole('button', { name: /^# general/ }).click();
    await page.getByRole('heading', { name: '# general' }).waitFor();
    await sidebar(page).getByRole('button', { name: 'Create Channel in Channels' }).click();
    const dialog = page.getByRole('dialog', { name: 'CREATE CHANNEL' });
    await dialog.getByRole('radio', { name: /VOICE/ }).click();
    await dialog.getByLabel('CHANNEL NAME').fill('fireside');
    await dialog.getByRole('button', { name: 'CREATE', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    for (const person of [alice, bob]) {
      await sidebar(person.page).getByRole('button', { name: /^🔊 fireside/ }).waitFor();
      expect(await sidebar(person.page).getByRole('button', { name: /^# fireside/ }).count()).toBe(0);
    }
    await page.getByRole('heading', { name: '# general' }).waitFor();
    expect(await page.getByRole('heading', { name: /fireside/ }).count()).toBe(0);
  });
});

describe('polls, pins and deleting', () => {
  const composer = (page: Page) => page.getByRole('textbox', { name: 'Message' });
  const message = (page: Page, text: string) => messages(page).getByRole('article').filter({ hasText: text });

  async function say(page: Page, text: string): Promise<void> {
    await composer(page).fill(text);
    await composer(page).press('Enter');
    await message(page, text).waitFor();
  }

  async function openGeneral(person: Person): Promise<void> {
    await rail(person.page).getByRole('button', { name: 'Trail Crew', exact: true }).click();
    await sidebar(person.page).getByRole('button', { name: /# general/ }).click();
    await person.page.getByRole('heading', { name: '# general' }).waitFor();
  }

  it("a poll's votes show live on the other screen, and \"End poll\" shows the final results", async () => {
    for (const person of [alice, bob]) await openGeneral(person);
    await alice.page.getByRole('button', { name: 'Add', exact: true }).click();
    await alice.page.getByRole('menuitem', { name: 'Create poll' }).click();
    const dialog = alice.page.getByRole('dialog', { name: 'CREATE A POLL' });
    await dialog.getByPlaceholder('What do you want to ask?').fill('Which trail tomorrow?');
    await dialog.getByPlaceholder('Option 1').fill('Ridge');
    await dialog.getByPlaceholder('Option 2').fill('Valley');
    await dialog.getByRole('button', { name: 'CREATE POLL' }).click();

    const poll = (page: Page) => messages(page).getByRole('region', { name: 'Poll: Which trail tomorrow?' });
    await poll(bob.page).getByRole('button', { name: /Ridge/ }).click();
    await poll(alice.page).getByRole('button', { name: /Ridge.*100%/ }).waitFor();
    await poll(alice.page).getByText('1 vote', { exact: true }).waitFor();

    await poll(alice.page).getByRole('button', { name: 'End poll' }).click();
    await poll(alice.page).getByRole('button', { name: 'Confirm' }).click();
    for (const page of [alice.page, bob.page]) {
      await poll(page).getByText('Final results').waitFor();
      expect(await poll(page).getByRole('button', { name: /Valley/ }).isDisabled()).toBe(true);
    }
    expect(await poll(bob.page).getByRole('button', { name: 'End poll' }).count()).toBe(0);
  });

  it('the pins panel lists a pinned message; only the owner is offered "Unpin", and it leaves both panels', async () => {
    // Bob may manage messages, and still the panel offers him no "Unpin".
    const members = await api('GET', `/servers/${serverId}/members`);
    const bobId = members.find((member: { username: string }) => member.username === bobAccount.username).id;
    const keepers = await api('POST', `/servers/${serverId}/roles`, { name: 'Keepers', color: null, permissions: 4 });
    await api('PATCH', `/servers/${serverId}/members/${bobId}/roles`, { role_ids: [keepers.id] });

    await say(alice.page, 'water refill at the second bridge');
    const item = message(alice.page, 'water refill at the second bridge');
    await item.hover();
    await item.getByRole('button', { name: 'Pin', exact: true }).click();
    const question = alice.page.getByRole('dialog', { name: 'PIN MESSAGE' });
    await question.getByText('Pin this message?').waitFor();
    await question.getByRole('button', { name: 'PIN', exact: true }).click();
    await expect.poll(async () => (await api('GET', `/channels/${generalId}/pins`)).length).toBe(1);
    await bob.page.getByRole('button', { name: 'Pinned Messages' }).click();
    const panel = bob.page.getByRole('complementary', { name: 'Pinned Messages' });
    await panel.getByText('water refill at the second bridge').waitFor();
    expect(await panel.getByRole('button', { name: 'Unpin' }).count()).toBe(0);

    await alice.page.getByRole('button', { name: 'Pinned Messages' }).click();
    const own = alice.page.getByRole('complementary', { name: 'Pinned Messages' });
    await own.getByRole('article').filter({ hasText: 'water refill at the second bridge' }).getByRole('button', { name: 'Unpin' }).click();
    for (const side of [own, panel]) await side.getByText('No pinned messages').waitFor();
    await own.getByRole('button', { name: 'Close' }).click();
    await panel.getByRole('button', { name: 'Close' }).click();
  });

  it('at 1024×700 the pins take the members\' place, the messages keep 300 px and the members come back', async () => {
    const page = bob.page;
    await page.setViewportSize({ width: 1024, height: 700 });
    try {
      if ((await page.getByRole('button', { name: 'Member List' }).getAttribute('aria-pressed')) !== 'true') {
        await page.getByRole('button', { name: 'Member List' }).click();
      }
      await page.getByRole('button', { name: 'Pinned Messages' }).click();
      const pins = page.getByRole('complementary', { name: 'Pinned Messages' });
      await pins.waitFor();
      const members = page.getByRole('complementary', { name: 'Members' });
      expect((await messages(page).boundingBox())!.width).toBeGreaterThanOrEqual(300);
      expect(await members.isVisible()).toBe(false);
      await pins.getByRole('button', { name: 'Close' }).click();
      await members.waitFor();
      await expect.poll(async () => (await messages(page).boundingBox())!.width).toBeGreaterThanOrEqual(300);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  it('"DELETE MESSAGE" removes the message for both', async () => {
    await say(alice.page, 'this one was a mistake');
    await message(bob.page, 'this one was a mistake').waitFor();
    const item = message(alice.page, 'this one was a mistake');
    await item.hover();
    await item.getByRole('button', { name: 'Delete', exact: true }).click();
    await alice.page.getByRole('dialog', { name: 'DELETE MESSAGE' }).getByRole('button', { name: 'DELETE MESSAGE' }).click();
    for (const page of [alice.page, bob.page]) await expect.poll(() => message(page, 'this one was a mistake').count()).toBe(0);
  });
});
