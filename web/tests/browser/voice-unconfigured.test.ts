// Voice on a chat server without media-server settings: a join is refused at once with the server's
// text, in the voice view and the user panel, and nothing stays "Connecting"; the soundboard never
// opens onto a room that cannot connect.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn } from './people';

let stack: Stack;
let person: Person;

beforeAll(async () => {
  stack = await startStack({ voice: false });
  const account = newAccount('quiet');
  await createVerifiedAccount(stack, account);
  const token = (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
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
    await expect.poll(() => page.getByRole('alert').filter({ hasText: 'Voice is not configured' }).count()).toBe(2);
    expect(await page.getByRole('region', { name: 'Voice connection' }).count()).toBe(0);
    expect(await page.getByText('Connecting', { exact: true }).count()).toBe(0);
    expect(await panel.getByText('Connecting...').count()).toBe(0);
    await page.getByRole('button', { name: 'Join Voice' }).waitFor();
    await page.screenshot({ path: 'build-browser-tests/voice-unconfigured.png' });
  }, 60_000);
});
