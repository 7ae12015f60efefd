// Voice channels with no reachable media server: joining lists the user for others, and the failed
// media connection (after its relay retry) takes him out again with the error cue, never leaving a
// stuck "Connected".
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
  const server = await stack.server.api('POST', '/servers', { name: 'Campfire' }, aliceToken);
  const voice = await stack.server.api(
    'POST',
    `/servers/${server.json.id}/channels`,
    { name: 'Lounge', topic: null, category_id: null, channel_type: 'voice' },
    aliceToken
  );
  expect(voice.status).toBeLessThan(300);
  const invite = await stack.server.api('POST', `/servers/${server.json.id}/invites`, {}, aliceToken);
  const joined = await stack.server.api('POST', '/servers/join', { invite_code: invite.json.code }, await token(bobAccount));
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
