// Scheduled events between two members: created through the dialog with its checks, and one
// member's interest mark raising the count on the other's screen live.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn } from './people';

let stack: Stack;
let alice: Person;
let bob: Person;

beforeAll(async () => {
  stack = await startStack();
  const a = newAccount('host');
  const b = newAccount('guest');
  await createVerifiedAccount(stack, a);
  await createVerifiedAccount(stack, b);
  const tokenOf = async (account: typeof a) =>
    (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token as string;
  const aliceToken = await tokenOf(a);
  const bobToken = await tokenOf(b);
  const server = (await stack.server.api('POST', '/servers', { name: 'Camp' }, aliceToken)).json;
  const invite = (await stack.server.api('POST', `/servers/${server.id}/invites`, {}, aliceToken)).json;
  expect((await stack.server.api('POST', '/servers/join', { invite_code: invite.code }, bobToken)).status).toBeLessThan(300);
  expect((await stack.server.api('PATCH', `/servers/${server.id}`, { events_enabled: true }, aliceToken)).status).toBe(200);
  alice = await stack.newPerson();
  bob = await stack.newPerson();
  for (const [person, account] of [
    [alice, a],
    [bob, b]
  ] as const) {
    await person.page.goto(stack.webUrl);
    await signIn(person.page, account);
    await expectWorkspace(person.page, account);
  }
});

afterAll(async () => {
  await stack?.stop();
});

async function openEvents(person: Person): Promise<void> {
  await person.page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: 'Camp' }).click();
  await person.page.getByRole('menuitem', { name: /Events/ }).click();
  await person.page.getByRole('complementary', { name: 'Events' }).waitFor();
}

describe('scheduled events', () => {
  it('an event is created with its checks, and B marking interest raises A’s count live', async () => {
    await openEvents(alice);
    await alice.page.getByText('No upcoming events.').waitFor();
    await alice.page.getByRole('button', { name: '+ Create Event' }).click();
    const dialog = alice.page.getByRole('dialog', { name: 'Create Event' });
    await dialog.getByRole('button', { name: 'Create Event' }).click();
    await dialog.getByText('Name is required').waitFor();
    await dialog.getByPlaceholder("What's happening?").fill('Trail cleanup');
    // Closing with changes asks in the page's own dialog; keeping on editing keeps what was typed.
    await alice.page.keyboard.press('Escape');
    const discard = alice.page.getByRole('dialog', { name: 'DISCARD CHANGES' });
    await discard.getByText('Discard changes to this event?').waitFor();
    await discard.getByRole('button', { name: 'KEEP EDITING' }).click();
    await discard.waitFor({ state: 'detached' });
    expect(await dialog.getByPlaceholder("What's happening?").inputValue()).toBe('Trail cleanup');
    await dialog.getByRole('button', { name: 'Create Event' }).click();
    await dialog.getByText('Start time is required').waitFor();
    await dialog.getByRole('radio', { name: 'Somewhere else' }).click();
    await dialog.getByLabel('STARTS').fill('2031-06-01T18:30');
    await dialog.getByRole('button', { name: 'Create Event' }).click();
    await dialog.getByText('Location is required').waitFor();
    await dialog.getByPlaceholder('Twitch, an address, a link…').fill('North trailhead');
    await dialog.getByRole('button', { name: 'Create Event' }).click();
    const card = alice.page.getByRole('listitem', { name: 'Trail cleanup' });
    await card.getByText('North trailhead').waitFor();
    await card.getByRole('button', { name: '☆ Interested · 0' }).waitFor();

    await openEvents(bob);
    await bob.page.getByRole('listitem', { name: 'Trail cleanup' }).getByRole('button', { name: '☆ Interested · 0' }).click();
    await bob.page.getByRole('button', { name: '★ Interested · 1' }).waitFor();
    await card.getByRole('button', { name: '☆ Interested · 1' }).waitFor();
    // B did not create it and holds no event rights: no management buttons.
    expect(await bob.page.getByRole('button', { name: 'Edit' }).count()).toBe(0);
  });

  it('closing a changed event form and answering DISCARD closes it without saving', async () => {
    await alice.page.getByRole('button', { name: '+ Create Event' }).click();
    const dialog = alice.page.getByRole('dialog', { name: 'Create Event' });
    await dialog.getByPlaceholder("What's happening?").fill('Never saved');
    await dialog.getByRole('button', { name: 'Close' }).click();
    const discard = alice.page.getByRole('dialog', { name: 'DISCARD CHANGES' });
    // Escape answers the question, not the form under it.
    await alice.page.keyboard.press('Escape');
    await discard.waitFor({ state: 'detached' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await discard.getByRole('button', { name: 'DISCARD' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await alice.page.getByRole('listitem', { name: 'Never saved' }).count()).toBe(0);
  });
});
