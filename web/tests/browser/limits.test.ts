// The chat server's real rate limits against a person with many tabs: a dozen tabs restored at once
// share one address's sign-in limit (ten a window), so most of their session refreshes and user
// checks are refused at first. Each tab says that it waits, tries again when the server says, and
// every one of them ends signed in. The limit's window is shortened to ten seconds (the shipped
// minute would hold the test for minutes of waiting alone).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn } from './people';

const TABS = 12;

let stack: Stack;
beforeAll(async () => {
  stack = await startStack({ timings: 'auth_rate_window=10s' });
});
afterAll(async () => {
  await stack?.stop();
});

describe('rate limits', () => {
  it(`${TABS} tabs opened at once all end signed in, saying while they wait`, async () => {
    const account = newAccount('tabs');
    await createVerifiedAccount(stack, account);
    const { context, page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    await page.close();

    const tabs: Page[] = await Promise.all(
      Array.from({ length: TABS }, async () => {
        const tab = await context.newPage();
        await tab.goto(stack.webUrl);
        return tab;
      })
    );
    // What a waiting tab says: the server's own text and when it tries again.
    let waitingSeen = '';
    const watching = (async () => {
      while (!waitingSeen) {
        for (const tab of tabs) {
          const text = await tab.evaluate(() => document.body.innerText).catch(() => '');
          const line = text.split('\n').find((entry) => entry.includes('Trying again in'));
          if (line) waitingSeen = line;
        }
        await new Promise((tick) => setTimeout(tick, 250));
      }
    })();

    // Three windows of the sign-in limit at most: a refresh and a user check for each tab.
    const signedIn = (tab: Page) => tab.getByRole('region', { name: 'User panel' }).getByText(account.displayName).waitFor({ timeout: 90_000 });
    await Promise.all(tabs.map(signedIn));
    waitingSeen ||= 'none';
    await watching;
    expect(waitingSeen).toMatch(/Too many requests\. Please try again later\. Trying again in \d+ s/);
    for (const tab of tabs) {
      expect(await tab.getByLabel('USERNAME').count()).toBe(0);
      expect(await tab.getByRole('region', { name: 'Connection failed' }).count()).toBe(0);
    }
  }, 150_000);
});
