// Voice with no reachable media server: joining a voice channel lists the user for others, and the
// failed media connection (after its relay retry) takes him out again with the error cue, never
// leaving a stuck "Connected". Direct calls between the two friends ring the other browser, a
// rejection reaches the caller, and an accepted call that cannot reach the media server ends for both.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn, type Account } from './people';

let stack: Stack;
let alice: Person;
let bob: Person;
let aliceAccount: Account;
let bobAccount: Account;
const cues = new Map<Person, string[]>();

async function token(account: Account): Promise<string> {
  return (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
}

beforeAll(async () => {
  stack = await startStack();
  aliceAccount = newAccount('alice');
  bobAccount = newAccount('bob');
  await createVerifiedAccount(stack, aliceAccount);
  await createVerifiedAccount(stack, bobAccount);
  const aliceToken = await token(aliceAccount);
  const bobToken = await token(bobAccount);
  expect((await stack.server.api('POST', '/friends/request', { username: bobAccount.username }, aliceToken)).status).toBeLessThan(300);
  const aliceId = (await stack.server.api('GET', '/friends/pending', undefined, bobToken)).json[0].user.id;
  expect((await stack.server.api('POST', `/friends/${aliceId}/accept`, {}, bobToken)).status).toBeLessThan(300);
  const server = await stack.server.api('POST', '/servers', { name: 'Campfire' }, aliceToken);
  const voice = await stack.server.api(
    'POST',
    `/servers/${server.json.id}/channels`,
    { name: 'Lounge', topic: null, category_id: null, channel_type: 'voice' },
    aliceToken
  );
  expect(voice.status).toBeLessThan(300);
  const invite = await stack.server.api('POST', `/servers/${server.json.id}/invites`, {}, aliceToken);
  const joined = await stack.server.api('POST', '/servers/join', { invite_code: invite.json.code }, bobToken);
  expect(joined.status).toBeLessThan(300);
  alice = await stack.newPerson({ host: true });
  bob = await stack.newPerson({ host: true });
  for (const [person, account] of [
    [alice, aliceAccount],
    [bob, bobAccount]
  ] as const) {
    const heard: string[] = [];
    cues.set(person, heard);
    person.page.on('request', (request) => {
      const match = /\/sounds\/([a-z-]+)\.wav$/.exec(request.url());
      if (match) heard.push(match[1]!);
    });
    await person.page.goto(stack.webUrl);
    await signIn(person.page, account);
    await expectWorkspace(person.page, account);
  }
}, 120_000);

afterAll(async () => {
  await stack?.stop();
});

describe('a voice channel without a media server', () => {
  it('lists the joiner for others, then drops him after the relay retry with the error cue', async () => {
    const lounge = (page: Person["page"]) => page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: /Lounge/ });
    await lounge(bob.page).waitFor();
    await lounge(bob.page).click();
    await bob.page.getByText('Connecting', { exact: true }).waitFor();
    await bob.page.screenshot({ path: 'build-browser-tests/voice-connecting.png' });

    const inVoice = alice.page.getByRole('list', { name: 'In voice' });
    await lounge(alice.page).waitFor();
    await inVoice.getByText(bobAccount.displayName).waitFor({ timeout: 20_000 });

    await inVoice.waitFor({ state: 'detached', timeout: 45_000 });
    await expect.poll(() => cues.get(bob), { timeout: 10_000 }).toContain('error');
    expect(await bob.page.getByRole('region', { name: 'Voice connection' }).count()).toBe(0);
    expect(await bob.page.getByText('Connected', { exact: true }).count()).toBe(0);
    await bob.page.getByRole('button', { name: 'Join Voice' }).waitFor();
    await bob.page.screenshot({ path: 'build-browser-tests/voice-landing.png' });
  }, 90_000);
});

describe('a direct call without a media server', () => {
  const openConversation = async (person: Person, other: Account) => {
    await person.page.getByRole('button', { name: 'Home', exact: true }).click();
    await person.page.getByRole('tab', { name: 'All' }).click();
    const friend = person.page.getByRole('region', { name: 'Friends' }).getByRole('listitem').filter({ hasText: other.displayName });
    await friend.getByRole('button', { name: 'Message' }).click();
  };
  const ringBob = async () => {
    await alice.page.getByRole('button', { name: 'Start Call' }).click();
    await alice.page.getByText('Calling...').waitFor();
    await alice.page.getByRole('button', { name: 'Cancel Call' }).waitFor();
    expect(await alice.page.getByRole('button', { name: 'Start Call' }).count()).toBe(0);
    const incoming = bob.page.getByRole('alertdialog', { name: 'Incoming call' });
    await incoming.getByText('INCOMING CALL').waitFor();
    await incoming.getByText(aliceAccount.displayName).waitFor();
    return incoming;
  };

  it('a ringing call cancelled by the caller stops ringing for the other side', async () => {
    await openConversation(alice, bobAccount);
    const incoming = await ringBob();
    await alice.page.getByRole('button', { name: 'Cancel Call' }).click();
    await incoming.waitFor({ state: 'detached' });
    await alice.page.getByRole('button', { name: 'Start Call' }).waitFor();
    expect(await alice.page.getByText('Calling...').count()).toBe(0);
  }, 60_000);

  it('rings the other browser, and a rejection shows the caller that the call was declined', async () => {
    const incoming = await ringBob();
    await bob.page.screenshot({ path: 'build-browser-tests/call-incoming.png' });
    await incoming.getByRole('button', { name: 'Reject' }).click();
    await alice.page.getByRole('status').getByText('Call declined').waitFor();
    await incoming.waitFor({ state: 'detached' });
    expect(await alice.page.getByRole('region', { name: 'Call' }).count()).toBe(0);
  }, 60_000);

  it('ends an accepted call for both sides once the media server cannot be reached', async () => {
    await alice.page.getByRole('status').getByRole('button', { name: 'Dismiss' }).click();
    const incoming = await ringBob();
    // Live the call reads "In Call" with its controls until the media server turns out unreachable.
    const live = alice.page.waitForFunction(
      () => {
        const texts = [...document.querySelectorAll('main header button, main header span')].map((node) => node.textContent?.trim());
        return texts.some((text) => text?.endsWith('In Call')) && texts.includes('End Call') && texts.some((text) => text === '🎤' || text === '🔇');
      },
      undefined,
      { polling: 'raf', timeout: 45_000 }
    );
    await incoming.getByRole('button', { name: 'Accept' }).click();
    await live;
    for (const person of [alice, bob]) {
      await person.page.getByRole('status').getByText('Call failed to connect').waitFor({ timeout: 45_000 });
      await person.page.getByRole('region', { name: 'Call' }).waitFor({ state: 'detached' });
    }
    await alice.page.screenshot({ path: 'build-browser-tests/call-failed.png' });
    await alice.page.getByRole('button', { name: 'Start Call' }).waitFor();
  }, 90_000);
});
