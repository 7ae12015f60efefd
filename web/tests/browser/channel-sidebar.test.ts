// The channel sidebar against the real chat server: the owner drags a voice member to another voice
// channel and out of voice, a member without the right cannot, occupied channels show how long they
// have had company, switching to the AFK channel from another voice channel asks first, and the
// events entry counts the events a member has not seen.
//
// No media server runs here. The dragged member is a second device of hers that speaks the gateway
// directly (it stays in voice and follows moves the way the client does); the person who switches to
// the AFK channel stays "connecting", since his media connection is held open without an answer.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, newAccount, signedInPerson, type Account } from './people';

let stack: Stack;
let alice: Person;
let bob: Person;
let carolDevice: Page;
let aliceToken = '';
const bobAccount = newAccount('bob');
const carol = newAccount('carol');
const ids = { server: '', lounge: '', deck: '' };

async function token(account: Account): Promise<string> {
  return (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
}

/** A gateway connection of the account from a page of the web origin: it joins the channel and follows moves. */
async function voiceDevice(account: Account, channelId: string): Promise<Page> {
  const page = await (await stack.browser.newContext()).newPage();
  await page.goto(`${stack.webUrl}/favicon.png`);
  const wsUrl = stack.server.origin.replace(/^http/, 'ws') + '/api/v1/ws';
  await page.evaluate(
    ({ wsUrl, token, channelId }) =>
      new Promise<void>((joined, failed) => {
        const socket = new WebSocket(wsUrl);
        const send = (type: string, data: unknown) => socket.send(JSON.stringify({ type, data }));
        socket.onopen = () => {
          send('auth', { token });
          send('voice_join', { channel_id: channelId });
        };
        socket.onmessage = (message) => {
          const frame = JSON.parse(String(message.data)) as { type: string; data: { channel_id?: string } };
          if (frame.type === 'voice_token') joined();
          if (frame.type === 'voice_force_move') send('voice_join', { channel_id: frame.data.channel_id });
        };
        socket.onclose = () => failed(new Error('the gateway closed the device'));
      }),
    { wsUrl, token: await token(account), channelId }
  );
  return page;
}

const sidebar = (person: Person) => person.page.getByRole('complementary', { name: 'Channels' });
const channelRow = (person: Person, name: string) => sidebar(person).getByRole('listitem').filter({ has: person.page.getByRole('button', { name: new RegExp(`^🔊 ${name}`) }) });
const voiceUser = (person: Person, channel: string, name: string) => channelRow(person, channel).getByRole('list', { name: 'In voice' }).getByText(name);

/** Presses on the element, moves past the drag threshold to the target's centre and lets go. */
async function dragTo(page: Page, from: { boundingBox(): Promise<{ x: number; y: number; width: number; height: number } | null> }, to: typeof from): Promise<void> {
  const start = (await from.boundingBox())!;
  const end = (await to.boundingBox())!;
  await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
  await page.mouse.down();
  await page.mouse.move(start.x + start.width / 2 + 8, start.y + start.height / 2 + 8, { steps: 2 });
  await page.mouse.move(end.x + end.width / 2, end.y + end.height / 2, { steps: 6 });
  await page.mouse.up();
}

beforeAll(async () => {
  stack = await startStack();
  const a = newAccount('alice');
  for (const account of [a, bobAccount, carol]) await createVerifiedAccount(stack, account);
  aliceToken = await token(a);
  const server = (await stack.server.api('POST', '/servers', { name: 'Harbor' }, aliceToken)).json;
  ids.server = server.id;
  for (const name of ['Lounge', 'Deck'] as const) {
    const created = await stack.server.api('POST', `/servers/${server.id}/channels`, { name, topic: null, category_id: null, channel_type: 'voice' }, aliceToken);
    expect(created.status).toBeLessThan(300);
    ids[name === 'Lounge' ? 'lounge' : 'deck'] = created.json.id;
  }
  expect((await stack.server.api('PATCH', `/servers/${server.id}`, { events_enabled: true }, aliceToken)).status).toBe(200);
  const invite = (await stack.server.api('POST', `/servers/${server.id}/invites`, {}, aliceToken)).json;
  for (const account of [bobAccount, carol]) {
    expect((await stack.server.api('POST', '/servers/join', { invite_code: invite.code }, await token(account))).status).toBeLessThan(300);
  }
  carolDevice = await voiceDevice(carol, ids.lounge);
  alice = await signedInPerson(stack, a);
  bob = await signedInPerson(stack, bobAccount);
  // Bob's media connection opens and never answers, so his joins stay "connecting".
  await bob.context.routeWebSocket(/\/rtc/, () => {});
}, 120_000);

afterAll(async () => {
  await stack?.stop();
});

describe('voice members in the channel sidebar', () => {
  it('shows how long a voice channel has had company, ticking', async () => {
    const clock = /^\d+:\d\d:\d\d$/;
    const elapsed = channelRow(alice, 'Lounge').getByRole('button', { name: /^🔊 Lounge/ }).getByText(clock);
    await voiceUser(alice, 'Lounge', carol.displayName).waitFor();
    const first = await elapsed.textContent();
    expect(first).toMatch(/^0:00:\d\d$/);
    await expect.poll(() => elapsed.textContent(), { timeout: 5_000 }).not.toBe(first);
    expect(await channelRow(alice, 'Deck').getByText(clock).count()).toBe(0);
  });

  it('a voice user opens the profile card on a click and the member menu on the context action', async () => {
    const row = voiceUser(alice, 'Lounge', carol.displayName);
    await row.click();
    const card = alice.page.getByRole('dialog', { name: `Profile of ${carol.displayName}` });
    await card.waitFor();
    await alice.page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    await row.click({ button: 'right' });
    const menu = alice.page.getByRole('menu', { name: 'Member menu' });
    await menu.waitFor();
    await alice.page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
  });

  it('a member without the right to move cannot drag another one', async () => {
    await dragTo(bob.page, voiceUser(bob, 'Lounge', carol.displayName), channelRow(bob, 'Deck'));
    expect(await bob.page.getByText('Disconnect from Voice').count()).toBe(0);
    await voiceUser(alice, 'Lounge', carol.displayName).waitFor();
  });

  it('the owner drags a member to another voice channel, then out of voice', async () => {
    const moved = alice.page.waitForRequest((request) => request.url().endsWith('/voice/move') && request.method() === 'POST');
    await dragTo(alice.page, voiceUser(alice, 'Lounge', carol.displayName), channelRow(alice, 'Deck'));
    expect((await moved).postDataJSON()).toEqual({ user_id: expect.any(String), channel_id: ids.deck });
    await voiceUser(alice, 'Deck', carol.displayName).waitFor();
    await voiceUser(bob, 'Deck', carol.displayName).waitFor();
    // The release that ends the drag is no click on the member.
    expect(await alice.page.getByRole('dialog', { name: /^Profile of/ }).count()).toBe(0);
    expect(await channelRow(alice, 'Lounge').getByRole('list', { name: 'In voice' }).count()).toBe(0);

    // The drop zone only shows during the drag: press, move, and look before letting go.
    const carolRow = voiceUser(alice, 'Deck', carol.displayName);
    const box = (await carolRow.boundingBox())!;
    await alice.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await alice.page.mouse.down();
    await alice.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + 20, { steps: 3 });
    const zone = alice.page.getByText('Disconnect from Voice');
    const target = (await zone.boundingBox())!;
    await alice.page.mouse.move(target.x + target.width / 2, target.y + target.height / 2, { steps: 6 });
    await alice.page.screenshot({ path: 'build-browser-tests/voice-member-drag.png' });
    await alice.page.mouse.up();
    await channelRow(alice, 'Deck').getByRole('list', { name: 'In voice' }).waitFor({ state: 'detached' });
    await zone.waitFor({ state: 'detached' });
    await channelRow(bob, 'Deck').getByRole('list', { name: 'In voice' }).waitFor({ state: 'detached' });
    await carolDevice.context().close();
  });
});

describe('switching to the AFK channel', () => {
  const question = () => bob.page.getByRole('dialog', { name: 'You sure?' });
  const click = (name: string) => sidebar(bob).getByRole('button', { name: new RegExp(`^🔊 ${name}`) }).click();

  it('asks first while in another voice channel, and not again once told so', async () => {
    await click('AFK');
    await bob.page.getByText('Connecting', { exact: true }).waitFor();
    expect(await question().count()).toBe(0);

    await click('Lounge');
    await voiceUser(alice, 'Lounge', bobAccount.displayName).waitFor();
    await click('AFK');
    await question().getByText("Looks like you're in another voice channel. Are you sure you want to switch to AFK?").waitFor();
    await bob.page.screenshot({ path: 'build-browser-tests/voice-afk-question.png' });
    await question().getByRole('button', { name: 'Cancel' }).click();
    await question().waitFor({ state: 'detached' });
    expect(await voiceUser(alice, 'Lounge', bobAccount.displayName).count()).toBe(1);

    await click('AFK');
    await question().getByLabel("Don't ask again").check();
    await question().getByRole('button', { name: 'Confirm' }).click();
    await voiceUser(alice, 'AFK', bobAccount.displayName).waitFor();
    expect(await bob.page.evaluate(() => localStorage.getItem('tovik:afkConfirmDismissed'))).toBe('true');

    await click('Lounge');
    await voiceUser(alice, 'Lounge', bobAccount.displayName).waitFor();
    await click('AFK');
    await voiceUser(alice, 'AFK', bobAccount.displayName).waitFor();
    expect(await question().count()).toBe(0);
  }, 90_000);
});

describe('the events entry', () => {
  const entry = (person: Person) => sidebar(person).getByRole('button', { name: /^Events/ });

  it('shows for those who may create events, and to others once there is an upcoming one, counting the unseen', async () => {
    await entry(alice).waitFor();
    expect(await entry(bob).count()).toBe(0);

    const created = await stack.server.api(
      'POST',
      `/servers/${ids.server}/events`,
      { name: 'Harbor cleanup', starts_at: '2031-06-01T18:30:00Z', location_type: 'external', location: 'North pier' },
      aliceToken
    );
    expect(created.status).toBe(201);
    await entry(bob).getByText('1', { exact: true }).waitFor();

    // Loaded again when the server is selected after a reload, still unseen.
    await bob.page.reload();
    await entry(bob).getByText('1', { exact: true }).waitFor();
    await entry(bob).click();
    await bob.page.getByRole('complementary', { name: 'Events' }).getByText('Harbor cleanup').waitFor();
    await expect.poll(async () => (await entry(bob).textContent())?.trim()).toBe('📅 Events');
    await bob.page.screenshot({ path: 'build-browser-tests/events-entry.png' });
  });
});
