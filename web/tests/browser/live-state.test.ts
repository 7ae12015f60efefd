// What three people see of each other while a server is made, joined and changed, without anyone
// reloading: the creator sees the new member join and both see each other online, a member who
// appears offline stays offline to the others, a new display name reaches the others' messages and
// member lists, a setting turned on reaches every member, and a member who leaves is gone for all.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, newAccount, signedInPerson, type Account } from './people';

let stack: Stack;
const accounts: Record<'alice' | 'bob' | 'carol', Account> = { alice: newAccount('alice'), bob: newAccount('bob'), carol: newAccount('carol') };
const people = {} as Record<'alice' | 'bob' | 'carol', Person>;
let invite = '';

const members = (page: Page) => page.getByRole('complementary', { name: 'Members' });
const group = (page: Page, label: RegExp) => members(page).getByRole('region', { name: label });
const messages = (page: Page) => page.getByRole('region', { name: 'Messages' });
const composer = (page: Page) => page.getByRole('textbox', { name: 'Message' });

async function say(page: Page, text: string): Promise<void> {
  await composer(page).fill(text);
  await composer(page).press('Enter');
  await messages(page).getByText(text).waitFor();
}

async function joinThroughTheClient(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Add a Server' }).click();
  await page.getByRole('button', { name: /Join a Server/ }).click();
  await page.getByLabel('INVITE CODE').fill(invite);
  await page.getByRole('button', { name: 'JOIN', exact: true }).click();
  await page.getByRole('heading', { name: '# general' }).waitFor();
}

beforeAll(async () => {
  stack = await startStack();
  for (const name of ['alice', 'bob', 'carol'] as const) {
    await createVerifiedAccount(stack, accounts[name]);
    people[name] = await signedInPerson(stack, accounts[name]);
  }
});

afterAll(async () => {
  await stack?.stop();
});

describe('a server made and joined while everyone is connected', () => {
  it('the creator sees the new member join, both see each other online, and his reaction carries his name', async () => {
    const { alice, bob } = people;
    await alice.page.getByRole('button', { name: 'Add a Server' }).click();
    await alice.page.getByRole('button', { name: /Create a Server/ }).click();
    await alice.page.getByLabel('SERVER NAME').fill('Ridge Line');
    await alice.page.getByRole('button', { name: 'CREATE', exact: true }).click();
    await alice.page.getByRole('heading', { name: '# general' }).waitFor();
    await say(alice.page, 'first cairn is up');
    await alice.page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: 'Ridge Line' }).click();
    await alice.page.getByRole('menuitem', { name: /Invite to Server/ }).click();
    const link = alice.page.getByLabel('Invite link');
    await link.waitFor();
    invite = (await link.textContent())!.trim();
    await alice.page.getByRole('dialog', { name: 'INVITE CODE' }).getByRole('button', { name: 'Close' }).click();

    await joinThroughTheClient(bob.page);
    await group(alice.page, /ONLINE/).getByText(accounts.bob.displayName).waitFor();
    await group(bob.page, /ONLINE/).getByText(accounts.alice.displayName).waitFor();
    await expect.poll(() => members(alice.page).locator('header').textContent()).toBe('MEMBERS 2');

    const first = messages(bob.page).getByRole('article').filter({ hasText: 'first cairn is up' });
    await first.hover();
    await first.getByRole('button', { name: 'Add Reaction' }).click();
    await bob.page.getByTitle(':thumbsup:').first().click();
    const reaction = messages(alice.page).getByRole('article').filter({ hasText: 'first cairn is up' }).getByRole('button', { name: /👍/ });
    await expect.poll(() => reaction.getAttribute('title')).toBe(`${accounts.bob.displayName} reacted with 👍`);
  });

  it('a member who appears offline joins as offline for the others and still sees them online', async () => {
    const { alice, bob, carol } = people;
    await carol.page.getByRole('region', { name: 'User panel' }).getByRole('button', { expanded: false }).first().click();
    await carol.page.getByRole('dialog', { name: 'Your status' }).getByRole('button', { name: /Invisible/ }).click();
    await joinThroughTheClient(carol.page);
    for (const name of ['alice', 'bob'] as const) await group(carol.page, /ONLINE/).getByText(accounts[name].displayName).waitFor();
    for (const page of [alice.page, bob.page]) {
      await group(page, /OFFLINE/).getByText(accounts.carol.displayName).waitFor();
      expect(await group(page, /ONLINE/).getByText(accounts.carol.displayName).count()).toBe(0);
    }
  });
});

describe('changes that reach everyone', () => {
  it('a new display name shows at once in the others\' messages and member lists', async () => {
    const { alice, bob } = people;
    await say(bob.page, 'checking in from the ridge');
    await messages(alice.page).getByText('checking in from the ridge').waitFor();

    await bob.page.getByRole('button', { name: 'User Settings' }).click();
    const settings = bob.page.getByRole('dialog', { name: 'User settings' });
    await settings.getByRole('button', { name: 'Edit' }).first().click();
    await settings.getByLabel('DISPLAY NAME').fill('Bob the Guide');
    await settings.getByRole('button', { name: 'SAVE CHANGES' }).click();
    await settings.getByText('SAVED', { exact: true }).waitFor();
    await settings.getByRole('button', { name: 'Close settings' }).click();

    const said = messages(alice.page).getByRole('article').filter({ hasText: 'checking in from the ridge' });
    await said.getByText('Bob the Guide').waitFor();
    await group(alice.page, /ONLINE/).getByText('Bob the Guide').waitFor();
    expect(await members(alice.page).getByText(accounts.bob.displayName, { exact: true }).count()).toBe(0);
  });

  it('scheduled events turned on give every member the "Events" entry', async () => {
    const { alice, bob } = people;
    const menu = (page: Page) => page.getByRole('menu', { name: 'Server menu' });
    const header = (page: Page) => page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: 'Ridge Line' });
    const open = async (page: Page) => {
      await header(page).click();
      await menu(page).waitFor();
    };
    const close = async (page: Page) => {
      await header(page).click();
      await menu(page).waitFor({ state: 'detached' });
    };
    await open(bob.page);
    expect(await menu(bob.page).getByRole('menuitem', { name: /Events/ }).count()).toBe(0);
    await close(bob.page);

    await open(alice.page);
    await menu(alice.page).getByRole('menuitem', { name: /Server Settings/ }).click();
    const settings = alice.page.getByRole('dialog', { name: 'Server settings' });
    await settings.getByRole('button', { name: 'SCHEDULED EVENTS' }).click();
    await alice.page.getByRole('option', { name: 'Enabled' }).click();
    await expect.poll(() => settings.getByRole('button', { name: 'SCHEDULED EVENTS' }).textContent()).toContain('Enabled');
    await settings.getByRole('button', { name: 'Close settings' }).click();

    await open(bob.page);
    await menu(bob.page).getByRole('menuitem', { name: /Events/ }).click();
    await bob.page.getByRole('complementary', { name: 'Events' }).getByText('No upcoming events.').waitFor();
  });

  it('a member who leaves is gone at once from the others\' member lists', async () => {
    const { alice, bob, carol } = people;
    await expect.poll(() => members(alice.page).locator('header').textContent()).toBe('MEMBERS 3');
    await carol.page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: 'Ridge Line' }).click();
    await carol.page.getByRole('menuitem', { name: /Leave Server/ }).click();
    await carol.page.getByRole('dialog', { name: 'LEAVE SERVER' }).getByRole('button', { name: 'LEAVE SERVER' }).click();
    for (const page of [alice.page, bob.page]) {
      await expect.poll(() => members(page).locator('header').textContent()).toBe('MEMBERS 2');
      expect(await members(page).getByText(accounts.carol.displayName, { exact: true }).count()).toBe(0);
    }
  });
});
