// Two people in two browsers: a server made and joined through an invite link, messages both ways,
// history, rendering, mentions with unread badges, commands and typing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn, type Account } from './people';

let stack: Stack;
let alice: Person;
let bob: Person;
let aliceAccount: Account;
let bobAccount: Account;
let aliceToken: string;
let serverId: string;
let generalId: string;

const composer = (page: Page) => page.getByRole('textbox', { name: 'Message' });
const messages = (page: Page) => page.getByRole('region', { name: 'Messages' });

async function say(page: Page, text: string): Promise<void> {
  await composer(page).fill(text);
  await composer(page).press('Enter');
}

async function openChannel(page: Page, name: string): Promise<void> {
  await page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: new RegExp(`^# ${name}`) }).click();
}

beforeAll(async () => {
  stack = await startStack();
  aliceAccount = newAccount('alice');
  bobAccount = newAccount('bob');
  await createVerifiedAccount(stack, aliceAccount);
  await createVerifiedAccount(stack, bobAccount);
  const login = await stack.server.api('POST', '/auth/login', { username: aliceAccount.username, password: aliceAccount.password });
  aliceToken = login.json.token;
  alice = await stack.newPerson({ host: true });
  bob = await stack.newPerson({ host: true });
  for (const [person, account] of [
    [alice, aliceAccount],
    [bob, bobAccount]
  ] as const) {
    await person.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.webUrl });
    await person.page.goto(stack.webUrl);
    await signIn(person.page, account);
    await expectWorkspace(person.page, account);
  }
});

afterAll(async () => {
  await stack?.stop();
});

describe('a conversation between two people', () => {
  it('A creates a server and an invite, B joins through the full link, and they talk live', async () => {
    await alice.page.getByRole('button', { name: 'Add a Server' }).click();
    await alice.page.getByRole('button', { name: /Create a Server/ }).click();
    await alice.page.getByLabel('SERVER NAME').fill('Trail Crew');
    await alice.page.getByRole('button', { name: 'CREATE', exact: true }).click();
    await alice.page.getByRole('heading', { name: '# general' }).waitFor();

    await alice.page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: 'Trail Crew' }).click();
    await alice.page.getByRole('menuitem', { name: /Invite to Server/ }).click();
    const link = alice.page.getByRole('status', { name: 'Invite link' }).or(alice.page.getByLabel('Invite link'));
    await link.waitFor();
    const invite = (await link.textContent())!.trim();
    // The link opens this deployment: the page's own origin.
    expect(invite.startsWith(`${stack.webUrl}/invite/`)).toBe(true);
    expect(invite).toMatch(/\/invite\/[A-Za-z0-9_-]{4,64}$/);
    // The invite the server made with the server lasts for ever, and the dialog says so.
    await alice.page.getByText('This invite never expires').waitFor();
    await alice.page.getByRole('dialog', { name: 'INVITE CODE' }).getByRole('button', { name: 'Close' }).click();

    const servers = await stack.server.api('GET', '/servers', undefined, aliceToken);
    serverId = servers.json[0].id;
    const channels = await stack.server.api('GET', `/servers/${serverId}/channels`, undefined, aliceToken);
    generalId = channels.json.find((c: { name: string }) => c.name === 'general').id;

    await bob.page.getByRole('button', { name: 'Add a Server' }).click();
    await bob.page.getByRole('button', { name: /Join a Server/ }).click();
    await bob.page.getByLabel('INVITE CODE').fill(invite);
    await bob.page.getByRole('button', { name: 'JOIN', exact: true }).click();
    await bob.page.getByRole('heading', { name: '# general' }).waitFor();

    await say(alice.page, 'hello from alice');
    await messages(bob.page).getByText('hello from alice').waitFor();
    await say(bob.page, 'hi alice, bob here');
    await messages(alice.page).getByText('hi alice, bob here').waitFor();
    // Both the send answer and the live echo arrive; each person sees his own message once.
    await messages(bob.page).getByText('hello from alice').waitFor();
    await expect.poll(() => messages(alice.page).getByText('hello from alice').count()).toBe(1);
    await expect.poll(() => messages(bob.page).getByText('hi alice, bob here').count()).toBe(1);
  });

  it('shows markup safely: a script tag as text, a copyable code block and a spoiler', async () => {
    await say(alice.page, '<script>window.pwned = 1</script>');
    await say(alice.page, '```js\nconst trail = "long";\n```');
    await say(alice.page, 'the ending is ||a twist||');
    const list = messages(bob.page);
    await list.getByText('<script>window.pwned = 1</script>').waitFor();
    expect(await bob.page.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBeUndefined();

    const copy = list.getByRole('button', { name: 'Copy code' });
    await copy.click();
    await expect.poll(() => copy.textContent()).toBe('Copied');
    expect(await bob.page.evaluate(() => navigator.clipboard.readText())).toBe('const trail = "long";');
    await expect.poll(() => copy.textContent(), { timeout: 4000 }).toBe('Copy');

    const spoiler = list.getByRole('button', { name: 'a twist' });
    await spoiler.click();
    await expect.poll(() => spoiler.count()).toBe(0);
    await list.getByText('a twist').waitFor();
  });

  it('a GIF plays its full rendition at its own size and enlarges over the window until closed', async () => {
    const gif = {
      provider: 'giphy',
      version: 1,
      id: 'xT9IgG50Fb7Mi0prBC',
      title: 'Summit Dance',
      mp4Url: 'https://media.giphy.com/media/xT9IgG50Fb7Mi0prBC/200.mp4',
      previewUrl: 'https://media.giphy.com/media/xT9IgG50Fb7Mi0prBC/200w.gif',
      stillUrl: 'https://media.giphy.com/media/xT9IgG50Fb7Mi0prBC/200_s.gif',
      pageUrl: 'https://giphy.com/gifs/xT9IgG50Fb7Mi0prBC',
      fullUrl: 'https://media.giphy.com/media/xT9IgG50Fb7Mi0prBC/giphy.mp4',
      width: 480,
      height: 360,
      altText: 'a person dancing on a peak'
    };
    const sent = await stack.server.api(
      'POST',
      `/channels/${generalId}/messages`,
      { content: `tovik:giphy:v1:${JSON.stringify(gif)}`, nonce: '', reply_to_id: null },
      aliceToken
    );
    expect(sent.status).toBe(201);
    const page = bob.page;
    const shown = messages(page).getByRole('button', { name: 'Expand GIF: Summit Dance' });
    await shown.waitFor();
    expect(await shown.getAttribute('title')).toBe('Summit Dance');
    const video = shown.locator('video');
    expect(await video.getAttribute('src')).toBe(gif.fullUrl);
    expect(await video.getAttribute('poster')).toBe(gif.stillUrl);
    expect(await video.evaluate((v: HTMLVideoElement) => [v.autoplay, v.loop, v.muted])).toEqual([true, true, true]);
    const box = (await shown.boundingBox())!;
    expect([Math.round(box.width), Math.round(box.height)]).toEqual([480, 360]);

    const overlay = page.getByRole('button', { name: 'Close enlarged GIF' });
    for (const close of ['Escape', 'Enter', 'click'] as const) {
      await shown.click();
      await overlay.waitFor();
      expect(await overlay.locator('figcaption').textContent()).toBe('Summit DanceGIPHY');
      if (close === 'click') await overlay.click();
      else await page.keyboard.press(close);
      await overlay.waitFor({ state: 'detached' });
    }
  });

  it('"/help" opens the command panel and an unknown command shows its notice', async () => {
    await say(bob.page, '/help');
    await bob.page.getByRole('region', { name: 'Tovik commands' }).waitFor();
    await bob.page.getByRole('region', { name: 'Tovik commands' }).getByRole('button', { name: 'Close' }).click();
    await say(bob.page, '/teleport home');
    await bob.page.getByText('Unknown command — try /help').waitFor();
    expect(await composer(bob.page).inputValue()).toBe('/teleport home');
  });

  it("B's typing shows on A's screen, under his display name, within a second", async () => {
    // A message ends any earlier typing, on both screens.
    await say(bob.page, 'one moment');
    await messages(alice.page).getByText('one moment').waitFor();
    expect(await alice.page.getByText(`${bobAccount.displayName} is typing`).count()).toBe(0);
    await composer(bob.page).pressSequentially('on my way');
    const started = Date.now();
    await alice.page.getByText(`${bobAccount.displayName} is typing`).first().waitFor({ timeout: 1000 });
    expect(Date.now() - started).toBeLessThan(1000);
    await composer(bob.page).fill('');
  });

  it('a mention in another channel gives B the "@ 1" badge; opening the channel clears it and shows "NEW"', async () => {
    const created = await stack.server.api(
      'POST',
      `/servers/${serverId}/channels`,
      { name: 'camp', topic: null, category_id: null, channel_type: 'text' },
      aliceToken
    );
    expect(created.status).toBeLessThan(300);
    const campId = created.json.id;
    await stack.server.api('POST', `/channels/${campId}/messages`, { content: 'first light', nonce: '', reply_to_id: null }, aliceToken);
    await openChannel(bob.page, 'camp');
    await messages(bob.page).getByText('first light').waitFor();
    await openChannel(bob.page, 'general');
    await bob.page.getByRole('heading', { name: '# general' }).waitFor();

    await stack.server.api('POST', `/channels/${campId}/messages`, { content: `@${bobAccount.username} bring the map`, nonce: '', reply_to_id: null }, aliceToken);
    const camp = bob.page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: /^# camp/ });
    await camp.getByTitle('You were mentioned').getByText('@ 1').waitFor();
    await camp.click();
    await expect.poll(() => camp.getByTitle('You were mentioned').count()).toBe(0);
    await messages(bob.page).getByRole('separator', { name: 'New messages' }).waitFor();
    await messages(bob.page).getByText('bring the map').waitFor();
    await openChannel(bob.page, 'general');

    // A channel he never opened: the mention alone makes it stand out.
    const ridge = await stack.server.api('POST', `/servers/${serverId}/channels`, { name: 'ridge', topic: null, category_id: null, channel_type: 'text' }, aliceToken);
    const row = bob.page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: /^# ridge/ });
    await row.waitFor();
    await stack.server.api('POST', `/channels/${ridge.json.id}/messages`, { content: `@${bobAccount.username} up here`, nonce: '', reply_to_id: null }, aliceToken);
    await row.getByTitle('You were mentioned').getByText('@ 1').waitFor();
    expect(await row.evaluate((button) => getComputedStyle(button).fontWeight)).toBe('600');
  });

  it('in a channel read to its end, neither one\'s own new message nor one arriving live gets a "NEW" divider', async () => {
    await bob.page.getByRole('heading', { name: '# general' }).waitFor();
    await say(bob.page, 'back at base camp');
    await messages(bob.page).getByText('back at base camp').waitFor();
    await say(alice.page, 'welcome back');
    await messages(bob.page).getByText('welcome back').waitFor();
    expect(await messages(bob.page).getByRole('separator', { name: 'New messages' }).count()).toBe(0);
  });

  it('pages back through 120 messages keeping the view in place, and "Jump to latest" returns', async () => {
    for (let n = 1; n <= 120; n += 1) {
      const sent = await stack.server.api('POST', `/channels/${generalId}/messages`, { content: `trail marker ${n}`, nonce: '', reply_to_id: null }, aliceToken);
      expect(sent.status).toBe(201);
    }
    const list = messages(bob.page);
    await list.getByText('trail marker 120', { exact: true }).waitFor();
    await bob.page.reload();
    await expectWorkspace(bob.page, bobAccount);
    await list.getByText('trail marker 120', { exact: true }).waitFor();
    expect(await list.getByText('trail marker 60', { exact: true }).count()).toBe(0);

    // Scrolled to the top, the oldest message on screen is noted; the older page that this pulls in
    // lands above it and leaves it where it was.
    const topOf = (text: string) =>
      bob.page.evaluate((wanted) => {
        const article = [...document.querySelectorAll('article')].find((a) => a.textContent?.includes(wanted));
        return article ? article.getBoundingClientRect().top : null;
      }, text);
    const before = await bob.page.evaluate(() => {
      const scroller = document.querySelector('[aria-label="Messages"] > div') as HTMLElement;
      scroller.scrollTop = 0;
      const article = [...document.querySelectorAll('article')].find((a) => a.textContent?.includes('trail marker 71'));
      return article!.getBoundingClientRect().top;
    });
    await list.getByText('trail marker 60', { exact: true }).waitFor({ state: 'attached' });
    await expect.poll(async () => Math.abs((await topOf('trail marker 71'))! - before)).toBeLessThan(40);
    await bob.page.evaluate(() => {
      const scroller = document.querySelector('[aria-label="Messages"] > div') as HTMLElement;
      scroller.scrollTop = 0;
    });
    await list.getByText('trail marker 1', { exact: true }).waitFor({ state: 'attached' });

    const latest = bob.page.getByRole('button', { name: 'Jump to latest' });
    await latest.click();
    await expect.poll(() => latest.count()).toBe(0);
    await expect.poll(() => list.getByText('trail marker 120', { exact: true }).isVisible()).toBe(true);
  });

  it('a reply quote jumps to its message far back in the history, paging it in and showing it', async () => {
    const post = async (content: string, reply_to_id: string | null = null) => {
      const sent = await stack.server.api('POST', `/channels/${generalId}/messages`, { content, nonce: '', reply_to_id }, aliceToken);
      expect(sent.status).toBe(201);
      return sent.json.id as string;
    };
    const origin = await post('the spring is past the second fork');
    for (let n = 1; n <= 130; n += 1) await post(`switchback ${n}`);
    await post('which fork was it?', origin);
    const list = messages(bob.page);
    await bob.page.reload();
    await expectWorkspace(bob.page, bobAccount);
    await list.getByText('which fork was it?').waitFor();
    const target = list.getByRole('article').filter({ hasText: 'the spring is past the second fork' }).filter({ hasNotText: 'which fork' });
    expect(await target.count()).toBe(0);

    await list.getByRole('button', { name: /the spring is past the second fork/ }).click();
    await expect.poll(() => target.isVisible()).toBe(true);
    await expect.poll(() => target.evaluate((article) => {
      const view = article.closest('[aria-label="Messages"]')!.getBoundingClientRect();
      const box = article.getBoundingClientRect();
      return box.top >= view.top && box.bottom <= view.bottom;
    })).toBe(true);
    await bob.page.getByRole('button', { name: 'Jump to latest' }).click();
    await expect.poll(() => list.getByText('which fork was it?').isVisible()).toBe(true);
  });
});
