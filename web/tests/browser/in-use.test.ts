// The web client in use by two people (and a third who leaves): nothing typed is lost to a refused,
// lost or limited send, a draft outlives a reload, an upload shows its progress and can be
// cancelled, activity after a member's join is shown unread, the pinned messages leave the message
// list readable at 1024x700, and the small things: a member who may not write is told so, editing
// sends no typing notice, Escape closes the server menu, the avatar cropper says what it crops, and
// a deleted account goes offline in the others' member list.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signedInPerson, type Account } from './people';

let stack: Stack;
let ana: Person;
let ben: Person;
const anaAccount = newAccount('ana');
const benAccount = newAccount('ben');
const tokens: Record<string, string> = {};
const ids = { server: '', general: '', news: '', old: '', random: '', everyone: '' };
const SEND_MESSAGES = 128;

async function token(account: Account): Promise<string> {
  return (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
}

async function api(method: string, path: string, body?: unknown, as = tokens.ana) {
  const answer = await stack.server.api(method, path, body, as);
  expect(answer.status, `${method} ${path}: ${JSON.stringify(answer.json)}`).toBeLessThan(300);
  return answer.json;
}

async function post(channelId: string, content: string, as = tokens.ana) {
  return api('POST', `/channels/${channelId}/messages`, { content, nonce: '', reply_to_id: null }, as);
}

const sidebar = (page: Page) => page.getByRole('complementary', { name: 'Channels' });
const channelButton = (page: Page, name: string) => sidebar(page).getByRole('button', { name: new RegExp(`^# ${name}\\b`) });
const messages = (page: Page) => page.getByRole('region', { name: 'Messages' });
const composer = (page: Page) => page.getByRole('textbox', { name: 'Message' });
const failure = (page: Page) => page.getByRole('alert').filter({ hasText: /^(Message not sent|Upload failed|Message not edited)/ });

async function open(page: Page, channel: string): Promise<void> {
  await channelButton(page, channel).click();
  await expect.poll(() => channelButton(page, channel).getAttribute('aria-current')).toBe('page');
}

beforeAll(async () => {
  stack = await startStack();
  for (const account of [anaAccount, benAccount]) await createVerifiedAccount(stack, account);
  tokens.ana = await token(anaAccount);
  tokens.ben = await token(benAccount);
  const server = await api('POST', '/servers', { name: 'Workshop' });
  ids.server = server.id;
  const channels = await api('GET', `/servers/${server.id}/channels`);
  ids.general = channels.find((c: { name: string }) => c.name === 'general').id;
  for (const name of ['news', 'old'] as const) {
    ids[name] = (await api('POST', `/servers/${server.id}/channels`, { name, topic: null, category_id: null, channel_type: 'text' })).id;
  }
  const roles = await api('GET', `/servers/${server.id}/roles`);
  ids.everyone = roles.find((r: { is_default: boolean }) => r.is_default).id;
  // What was said before ben joined is no news to him.
  for (const channel of [ids.general, ids.news, ids.old]) for (const n of [1, 2, 3]) await post(channel, `before ben ${n}`);
  const invite = await api('POST', `/servers/${server.id}/invites`, {});
  await api('POST', '/servers/join', { invite_code: invite.code }, tokens.ben);
  // After his join: 60 in a channel he has never opened, and a new channel with two.
  for (let n = 1; n <= 60; n++) await post(ids.news, `news ${n}`);
  ids.random = (await api('POST', `/servers/${server.id}/channels`, { name: 'random', topic: null, category_id: null, channel_type: 'text' })).id;
  for (const n of [1, 2]) await post(ids.random, `random ${n}`);

  ana = await signedInPerson(stack, anaAccount);
  ben = await signedInPerson(stack, benAccount);
}, 180_000);

afterAll(async () => {
  await stack?.stop();
});

describe('unread activity', () => {
  it('what came after a member joined shows unread, what came before does not, and new posts show at once', async () => {
    const page = ben.page;
    await channelButton(page, 'news').waitFor();
    // The badge counts the messages after his join; a channel made since counts all of its own.
    await expect.poll(() => channelButton(page, 'news').textContent()).toMatch(/news\s*60$/);
    await expect.poll(() => channelButton(page, 'random').textContent()).toMatch(/random\s*2$/);
    expect((await channelButton(page, 'old').textContent())?.replace(/\s+/g, '')).toBe('#old');

    await post(ids.old, 'fresh news in old');
    await expect.poll(() => channelButton(page, 'old').textContent()).toMatch(/old\s*1$/);

    await page.reload();
    await expectWorkspace(page, benAccount);
    await expect.poll(() => channelButton(page, 'news').textContent()).toMatch(/news\s*60$/);
    await open(page, 'news');
    await messages(page).getByText('news 60').waitFor();
    await expect.poll(() => channelButton(page, 'news').textContent()).toMatch(/news\s*$/);
  });
});

describe('the composer keeps what was typed', () => {
  it('a lost or limited send keeps the text and says what failed; the next try sends it', async () => {
    // A person of his own: the rate limit he runs into is his address's alone.
    const cyAccount = newAccount('cy');
    await createVerifiedAccount(stack, cyAccount);
    const invite = await api('POST', `/servers/${ids.server}/invites`, {});
    await api('POST', '/servers/join', { invite_code: invite.code }, await token(cyAccount));
    const cy = await signedInPerson(stack, cyAccount);
    const page = cy.page;
    await open(page, 'general');
    await composer(page).fill('a thought worth keeping');
    await cy.context.setOffline(true);
    await composer(page).press('Enter');
    await failure(page).filter({ hasText: 'Message not sent: Could not reach the server' }).waitFor();
    expect(await composer(page).inputValue()).toBe('a thought worth keeping');
    await cy.context.setOffline(false);
    await composer(page).press('Enter');
    await messages(page).getByText('a thought worth keeping').waitFor();
    await expect.poll(() => composer(page).inputValue()).toBe('');
    expect(await failure(page).count()).toBe(0);
    await messages(ana.page).getByText('a thought worth keeping').waitFor();

    // The address's 120 requests of the minute used up: the server's own text, the text kept.
    await composer(page).fill('one more thought');
    await page.evaluate(() => Promise.all(Array.from({ length: 120 }, () => fetch('/api/v1/servers').catch(() => null))));
    await composer(page).press('Enter');
    await failure(page).filter({ hasText: 'Message not sent: Too many requests. Please try again later.' }).waitFor();
    expect(await composer(page).inputValue()).toBe('one more thought');
    await cy.context.close();
  });

  it('a member whose roles, or the channel\'s rules, do not let him send is told so instead of typing', async () => {
    const page = ben.page;
    await open(page, 'general');
    const notice = 'You do not have permission to send messages in this channel';
    const roles = await api('GET', `/servers/${ids.server}/roles`);
    const everyone = roles.find((r: { is_default: boolean }) => r.is_default);
    await api('PATCH', `/roles/${ids.everyone}`, { permissions: everyone.permissions & ~SEND_MESSAGES });
    await expect.poll(() => composer(page).getAttribute('placeholder')).toBe(notice);
    expect(await composer(page).isDisabled()).toBe(true);
    await api('PATCH', `/roles/${ids.everyone}`, { permissions: everyone.permissions });
    await expect.poll(() => composer(page).isDisabled()).toBe(false);

    await api('PUT', `/channels/${ids.general}/overrides/${ids.everyone}`, { role_id: ids.everyone, allow: 0, deny: SEND_MESSAGES });
    await expect.poll(() => composer(page).getAttribute('placeholder')).toBe(notice);
    await open(page, 'old');
    expect(await composer(page).isDisabled()).toBe(false);
    await api('DELETE', `/channels/${ids.general}/overrides/${ids.everyone}`);
    await open(page, 'general');
    await expect.poll(() => composer(page).isDisabled()).toBe(false);
  });

  it('a failed upload keeps the file and its caption; sent again, both arrive', async () => {
    const page = ben.page;
    await open(page, 'general');
    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Add file' }).click();
    await (await chooser).setFiles({ name: 'plan.txt', mimeType: 'text/plain', buffer: Buffer.from('step one, step two') });
    await composer(page).fill('the plan');
    await page.route('**/api/v1/channels/*/upload', (route) => route.abort('connectionreset'));
    await composer(page).press('Enter');
    await failure(page).filter({ hasText: 'Upload failed: Could not reach the server' }).waitFor();
    expect(await page.getByText('plan.txt', { exact: true }).count()).toBe(1);
    expect(await composer(page).inputValue()).toBe('the plan');

    await page.unroute('**/api/v1/channels/*/upload');
    await composer(page).press('Enter');
    await messages(page).getByText('the plan').waitFor();
    await messages(ana.page).getByText('plan.txt').waitFor();
    await expect.poll(() => composer(page).inputValue()).toBe('');
    expect(await page.getByRole('button', { name: 'Remove file' }).count()).toBe(0);
  });

  it('a 20 MB upload shows how far it is, and cancelling it sends nothing', async () => {
    const page = ben.page;
    await open(page, 'general');
    // An intercepted request hands its whole body over before it is sent, so this upload goes
    // out unrouted to show its progress.
    const routed = `${stack.webUrl}/api/**`;
    await ben.context.unroute(routed);
    const cdp = await ben.context.newCDPSession(page);
    // About 4 MB a second, so the upload is seen under way.
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 4 * 1024 * 1024 });
    // Chosen from a file on disk: a buffer would cross to the browser base64-encoded, which takes
    // longer than the upload itself on a loaded machine.
    const folder = mkdtempSync(join(tmpdir(), 'tovik-upload-'));
    const file = join(folder, 'archive.bin');
    writeFileSync(file, Buffer.alloc(20 * 1024 * 1024, 7));
    try {
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Add file' }).click();
      await (await chooser).setFiles(file);
      await composer(page).press('Enter');
      const progress = page.getByRole('status', { name: 'Upload progress' });
      await expect
        .poll(async () => ((await progress.textContent()) ?? '').match(/Uploading\.\.\. (\d+)% \([\d.]+ (?:B|KB|MB) of 20\.0 MB\)/)?.[1] ?? '-1', { timeout: 10_000 })
        .toMatch(/^(?:[1-9]|[1-9]\d)$/);
      await progress.getByRole('button', { name: 'Cancel upload' }).click();
      await progress.waitFor({ state: 'detached' });
    } finally {
      rmSync(folder, { recursive: true, force: true });
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      await ben.context.route(routed, (route) =>
        route.continue({ headers: { ...route.request().headers(), 'x-forwarded-for': ben.address } })
      );
    }
    expect(await failure(page).count()).toBe(0);
    // The file stays staged for another try; nothing reached the channel.
    expect(await page.getByText('archive.bin', { exact: true }).count()).toBe(1);
    const held = await api('GET', `/channels/${ids.general}/messages?limit=5`);
    expect(held.some((m: { attachments: { filename: string }[] }) => m.attachments.some((a) => a.filename === 'archive.bin'))).toBe(false);
    await page.getByRole('button', { name: 'Remove file' }).click();
  });

  it('drafts come back after a reload and on returning to their conversation', async () => {
    const page = ben.page;
    await open(page, 'general');
    await composer(page).fill('half a thought');
    await open(page, 'old');
    await composer(page).fill('another draft');
    await page.reload();
    await expectWorkspace(page, benAccount);
    await open(page, 'old');
    await expect.poll(() => composer(page).inputValue()).toBe('another draft');
    await open(page, 'general');
    await expect.poll(() => composer(page).inputValue()).toBe('half a thought');
    await composer(page).press('Enter');
    await messages(page).getByText('half a thought').waitFor();
    await page.reload();
    await expectWorkspace(page, benAccount);
    await open(page, 'general');
    expect(await composer(page).inputValue()).toBe('');
  });
});

describe('small things', () => {
  it('editing a message sends no typing notice; writing one does', async () => {
    const page = ben.page;
    // Counts the notices the page's gateway client sends (the test build's handle on it).
    await page.evaluate(() => {
      const seams = window as unknown as { __tovikTest: { wsClient: { typingStart(id: string): void } }; __typing: number };
      const client = seams.__tovikTest.wsClient;
      const send = client.typingStart.bind(client);
      seams.__typing = 0;
      client.typingStart = (id) => {
        seams.__typing += 1;
        send(id);
      };
    });
    const notices = () => page.evaluate(() => (window as unknown as { __typing: number }).__typing);
    await open(page, 'general');
    await composer(page).fill('a mesage with a typo');
    await composer(page).press('Enter');
    const mine = messages(page).getByRole('article').filter({ hasText: 'a mesage with a typo' });
    await mine.waitFor();
    const before = await notices();
    await mine.hover();
    await mine.getByRole('button', { name: 'Edit' }).click();
    await composer(page).pressSequentially(' (fixed: message)');
    await composer(page).press('Enter');
    await messages(page).getByText('a mesage with a typo (fixed: message)').waitFor();
    expect(await notices()).toBe(before);

    await composer(page).pressSequentially('now typing');
    await expect.poll(notices).toBeGreaterThan(before);
    await ana.page.getByText(/is typing/).waitFor();
    await composer(page).fill('');
  });

  it('Escape closes the server menu', async () => {
    const page = ben.page;
    await sidebar(page).getByRole('button', { name: 'Workshop' }).click();
    const menu = page.getByRole('menu', { name: 'Server menu' });
    await menu.waitFor();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
  });

  it('the avatar cropper is titled for the avatar', async () => {
    const page = ben.page;
    await page.getByRole('region', { name: 'User panel' }).getByRole('button', { name: 'User Settings' }).click();
    const settings = page.getByRole('dialog', { name: 'User settings' });
    const png = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEklEQVR4nGP4z8CAFWEXHbQSACj/P8Fu7N9hAAAAAElFTkSuQmCC',
      'base64'
    );
    await settings.getByText('Change Avatar').locator('input[type=file]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: png });
    await page.getByRole('dialog', { name: 'CROP AVATAR' }).waitFor();
    expect(await page.getByRole('dialog', { name: 'CROP ICON' }).count()).toBe(0);
    await page.getByRole('dialog', { name: 'CROP AVATAR' }).getByRole('button', { name: 'CANCEL' }).click();
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
  });

  it('at 1024x700 the pinned messages take the member list\'s place and leave the messages readable; they close on a switch', async () => {
    const page = ana.page;
    await page.setViewportSize({ width: 1024, height: 700 });
    await open(page, 'general');
    const pinned = await post(ids.general, 'pin me');
    await api('POST', `/channels/${ids.general}/messages/${pinned.id}/pin`);
    const members = page.getByRole('complementary', { name: 'Members' });
    await members.waitFor();
    await page.getByRole('button', { name: 'Pinned Messages' }).click();
    const pins = page.getByRole('complementary', { name: 'Pinned Messages' });
    await pins.getByText('pin me').waitFor();
    await members.waitFor({ state: 'detached' });
    const list = (await messages(page).boundingBox())!;
    const panel = (await pins.boundingBox())!;
    // Beside the messages, not over them.
    expect(panel.x).toBeGreaterThanOrEqual(list.x + list.width - 1);
    expect(list.width).toBeGreaterThanOrEqual(300);

    await open(page, 'old');
    await pins.waitFor({ state: 'detached' });
    await members.waitFor();
    await open(page, 'general');
    expect(await pins.count()).toBe(0);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('a deleted account goes offline in the others\' member list', async () => {
    const dee = newAccount('dee');
    await createVerifiedAccount(stack, dee);
    const deeToken = await token(dee);
    const invite = await api('POST', `/servers/${ids.server}/invites`, {});
    await api('POST', '/servers/join', { invite_code: invite.code }, deeToken);
    const deePerson = await signedInPerson(stack, dee);
    const page = ana.page;
    await page.reload();
    await expectWorkspace(page, anaAccount);
    await open(page, 'general');
    const members = page.getByRole('complementary', { name: 'Members' });
    const online = members.getByRole('region', { name: /^ONLINE — / });
    await online.getByText(dee.displayName).waitFor();

    expect((await stack.server.api('DELETE', '/auth/delete-account', undefined, deeToken)).status).toBe(204);
    await online.getByText(dee.displayName).waitFor({ state: 'detached' });
    await members.getByRole('region', { name: /^OFFLINE — / }).getByText(dee.displayName).waitFor();
    await deePerson.context.close();
  });
});
