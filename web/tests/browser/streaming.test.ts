// Screen sharing from the desktop host. The media rooms of these pages are scripted (no media server
// runs here), while the chat server is real: the voice join, the screen-share token and the stream
// presence all go through it. The picker lists the host's sources with their thumbnails, "Go Live"
// starts the host's share with the server's media address and token, the other member sees the
// sharer as streaming (and what he shares on the card over his name), and a host error ends the share with its text.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FAKE_SOURCES } from './fake-host';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn, type Account } from './people';

let stack: Stack;
let alice: Person;
let bob: Person;
let aliceAccount: Account;

async function token(account: Account): Promise<string> {
  return (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
}

beforeAll(async () => {
  stack = await startStack();
  aliceAccount = newAccount('alice');
  const bobAccount = newAccount('bob');
  await createVerifiedAccount(stack, aliceAccount);
  await createVerifiedAccount(stack, bobAccount);
  const aliceToken = await token(aliceAccount);
  const bobToken = await token(bobAccount);
  const server = await stack.server.api('POST', '/servers', { name: 'Studio' }, aliceToken);
  const voice = await stack.server.api(
    'POST',
    `/servers/${server.json.id}/channels`,
    { name: 'Stage', topic: null, category_id: null, channel_type: 'voice' },
    aliceToken
  );
  expect(voice.status).toBeLessThan(300);
  const invite = await stack.server.api('POST', `/servers/${server.json.id}/invites`, {}, aliceToken);
  expect((await stack.server.api('POST', '/servers/join', { invite_code: invite.json.code }, bobToken)).status).toBeLessThan(300);
  alice = await stack.newPerson({ host: true });
  bob = await stack.newPerson();
  for (const [person, account] of [
    [alice, aliceAccount],
    [bob, bobAccount]
  ] as const) {
    await person.page.goto(stack.webUrl);
    await signIn(person.page, account);
    await expectWorkspace(person.page, account);
  }
  await alice.page.evaluate(() => (window as unknown as { __tovikTest: { useScriptedRooms(): Promise<void> } }).__tovikTest.useScriptedRooms());
}, 120_000);

afterAll(async () => {
  await stack?.stop();
});

describe('sharing a window from the desktop host', () => {
  it('the picker lists the host\'s sources, "Go Live" starts the share, the other member sees it with its hover card, a host error ends it', async () => {
    const page = alice.page;
    const host = alice.host!;
    const server = (p: Person['page']) => p.getByRole('complementary', { name: 'Server' });
    await server(page).getByRole('button', { name: /Stage/ }).click();
    await page.getByText('Connected', { exact: true }).first().waitFor();

    await page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Share Screen' }).click();
    const picker = page.getByRole('dialog', { name: 'Share Your Screen' });
    await picker.getByRole('tab', { name: 'Applications (2)' }).waitFor();
    await picker.getByRole('tab', { name: 'Screens (1)' }).waitFor();
    const tile = picker.getByRole('button', { name: /Quarterly slides/ });
    await expect.poll(() => tile.locator('img').count()).toBe(1);
    expect(await tile.locator('img').getAttribute('src')).toMatch(/^data:image\/jpeg;base64,\/9j\//);
    const go = picker.getByRole('button', { name: 'Go Live' });
    expect(await go.isDisabled()).toBe(true);
    await tile.click();
    await picker.getByText('→ 1920×1080').waitFor();
    await picker.getByRole('button', { name: 'Crystal text' }).click();
    expect(await picker.getByRole('button', { name: '30fps' }).getAttribute('aria-pressed')).toBe('true');
    await page.screenshot({ path: 'build-browser-tests/screen-share-picker.png' });

    await picker.getByRole('tab', { name: /Screens/ }).click();
    expect(await go.isDisabled()).toBe(true);
    await picker.getByRole('tab', { name: /Applications/ }).click();
    await tile.click();
    await go.click();
    await picker.waitFor({ state: 'detached' });

    await expect.poll(() => host.callsOf('start_streaming').length).toBe(1);
    const args = host.callsOf('start_streaming')[0]!.args;
    expect(args).toMatchObject({
      sourceId: FAKE_SOURCES[1]!.id,
      livekitUrl: stack.server.mediaUrl,
      fps: 30,
      maxWidth: 1920,
      maxHeight: 1080,
      codec: 'h264',
      enableSimulcast: true,
      allowSoftwareFallback: true,
      shareAudio: true,
      shareMode: 'text',
      forceRelay: false
    });
    expect(String(args.livekitToken).split('.')).toHaveLength(3);
    expect(await page.evaluate(() => localStorage.getItem('tovik:stream:mode'))).toBe('text');

    await server(bob.page).getByRole('button', { name: /general/ }).click();
    const members = bob.page.getByRole('complementary', { name: 'Members' });
    await members.getByText('Streaming', { exact: true }).waitFor({ timeout: 15_000 });
    await page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Stop Sharing' }).waitFor();
    await server(bob.page).getByRole('list', { name: 'In voice' }).getByText(aliceAccount.displayName).hover();
    const card = bob.page.getByRole('dialog', { name: 'Streaming Now' });
    await card.getByText('Quarterly slides').waitFor();
    await card.getByText('in Stage').waitFor();
    await card.getByRole('button', { name: 'Join Voice' }).waitFor();
    await bob.page.screenshot({ path: 'build-browser-tests/stream-hover-card.png' });
    await bob.page.mouse.move(700, 700);
    await card.waitFor({ state: 'detached' });

    await host.emit(page, 'streaming-error', { reason: 'source_lost' });
    await page.getByText('Screen share failed: source_lost').waitFor();
    await page.screenshot({ path: 'build-browser-tests/screen-share-error.png' });
    await expect.poll(() => host.callsOf('stop_streaming').length).toBe(1);
    await page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Share Screen' }).waitFor();
    await members.getByText('Streaming', { exact: true }).waitFor({ state: 'detached', timeout: 15_000 });
  }, 90_000);
});
