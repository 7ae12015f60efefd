// Voice on a chat server without media-server settings: a join is refused at once with the server's
// text, in the voice view where it was tried (and gone on the next screen), and nothing stays
// "Connecting"; a direct call tells the caller at once and rings nobody; the soundboard never opens
// onto a room that cannot connect.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signedInPerson, signIn, type Account } from './people';

let stack: Stack;
let person: Person;
let account: Account;
let token = '';

beforeAll(async () => {
  stack = await startStack({ voice: false });
  account = newAccount('quiet');
  await createVerifiedAccount(stack, account);
  token = (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
  const server = await stack.server.api('POST', '/servers', { name: 'Library' }, token);
  const voice = await stack.server.api(
    'POST',
    `/servers/${server.json.id}/channels`,
    { name: 'Reading Room', topic: null, category_id: null, channel_type: 'voice' },
    token
  );
  expect(voice.status).toBeLessThan(300);
  person = await stack.newPerson();
  await person.page.goto(stack.webUrl);
  await signIn(person.page, account);
  await expectWorkspace(person.page, account);
}, 120_000);

afterAll(async () => {
  await stack?.stop();
});

describe('voice that is not configured', () => {
  it('says so at once where the join was asked, and leaves the connecting state', async () => {
    const { page } = person;
    expect(stack.server.output).toContain('Voice is not configured: LIVEKIT_URL');
    const started = Date.now();
    await page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: /Reading Room/ }).click();

    const panel = page.locator('.user-panel').locator('..');
    await page.getByRole('alert').filter({ hasText: 'Voice is not configured' }).first().waitFor();
    // Well before the 15 s the client would otherwise wait for a token.
    expect(Date.now() - started).toBeLessThan(10_000);
    expect(await page.getByRole('alert').filter({ hasText: 'Voice is not configured' }).count()).toBe(1);
    expect(await page.getByRole('region', { name: 'Voice connection' }).count()).toBe(0);
    expect(await page.getByText('Connecting', { exact: true }).count()).toBe(0);
    expect(await panel.getByText('Connecting...').count()).toBe(0);
    await page.getByRole('button', { name: 'Join Voice' }).waitFor();
    await page.screenshot({ path: 'build-browser-tests/voice-unconfigured.png' });

    // The next screen says nothing more of it.
    await page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: /^# general/ }).click();
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    expect(await page.getByRole('alert').filter({ hasText: 'Voice is not configured' }).count()).toBe(0);
  }, 60_000);

  it('a direct call tells the caller at once and rings nobody', async () => {
    const friend = newAccount('friend');
    await createVerifiedAccount(stack, friend);
    const friendToken = (await stack.server.api('POST', '/auth/login', { username: friend.username, password: friend.password })).json.token;
    expect((await stack.server.api('POST', '/friends/request', { username: friend.username }, token)).status).toBeLessThan(300);
    const me = (await stack.server.api('GET', '/auth/me', undefined, token)).json;
    expect((await stack.server.api('POST', `/friends/${me.id}/accept`, undefined, friendToken)).status).toBeLessThan(300);
    const other = await signedInPerson(stack, friend);
    const { page } = person;
    await page.reload();
    await expectWorkspace(page, account);
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.getByRole('tab', { name: 'All' }).click();
    await page.getByRole('region', { name: 'Friends' }).getByRole('listitem').filter({ hasText: friend.displayName }).getByRole('button', { name: 'Message' }).click();
    await page.getByRole('button', { name: 'Start Call' }).click();
    await page.getByRole('status').getByText('Voice service unavailable').waitFor();
    await page.getByRole('button', { name: 'Start Call' }).waitFor();
    expect(await page.getByText('Calling...').count()).toBe(0);
    // No call was left ringing: the other side is not rung, and his own call is refused the same way.
    expect(await other.page.getByRole('alertdialog', { name: 'Incoming call' }).count()).toBe(0);
    const dm = (await stack.server.api('GET', '/dms', undefined, friendToken)).json.find((d: { other_user: { id: string } }) => d.other_user.id === me.id);
    const refusal = await other.page.evaluate(
      ({ wsUrl, token, dmId }) =>
        new Promise<string>((done) => {
          const socket = new WebSocket(wsUrl);
          socket.onopen = () => {
            socket.send(JSON.stringify({ type: 'auth', data: { token } }));
            socket.send(JSON.stringify({ type: 'dm_call_start', data: { dm_channel_id: dmId } }));
          };
          socket.onmessage = (message) => {
            const frame = JSON.parse(String(message.data)) as { type: string; data: { code?: string } };
            if (frame.type === 'dm_call_failed' || frame.type === 'dm_call_started') done(`${frame.type} ${frame.data.code ?? ''}`.trim());
          };
        }),
      { wsUrl: stack.server.origin.replace(/^http/, 'ws') + '/api/v1/ws', token: friendToken, dmId: dm.id }
    );
    expect(refusal).toBe('dm_call_failed voice_not_configured');
    expect(await other.page.getByRole('alertdialog', { name: 'Incoming call' }).count()).toBe(0);
  }, 60_000);
});
