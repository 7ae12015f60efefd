// The operator reaches the reports dialog from the user panel and reads a filed report as text;
// anyone else is not offered it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { OPERATOR_USERNAME, startStack, type Stack } from './harness';
import { createVerifiedAccount, newAccount, signedInPerson } from './people';

let stack: Stack;
beforeAll(async () => {
  stack = await startStack();
});
afterAll(async () => {
  await stack?.stop();
});

const popover = (page: Page) => page.getByRole('dialog', { name: 'Your status' });
const openPopover = (page: Page, name: string) =>
  page.getByRole('region', { name: 'User panel' }).getByRole('button', { name: new RegExp(name), expanded: false }).click();

describe('the reports entry', () => {
  it("opens for the operator from the user panel and shows a filed report's body as text", async () => {
    const operator = { ...newAccount('ops'), username: OPERATOR_USERNAME };
    const reporter = newAccount('reporter');
    await createVerifiedAccount(stack, operator);
    await createVerifiedAccount(stack, reporter);
    const token = (await stack.server.api('POST', '/auth/login', { username: reporter.username, password: reporter.password })).json.token;
    const body = '<b>map</b> does not load on the second bridge';
    const filed = await stack.server.api('POST', '/reports', { kind: 'bug', body, platform: 'linux', context: '', app_version: '0.8.10', log_tail: '' }, token);
    expect(filed.status).toBeLessThan(300);

    const someone = await signedInPerson(stack, reporter);
    await openPopover(someone.page, reporter.displayName);
    await popover(someone.page).getByRole('button', { name: 'Edit Profile' }).waitFor();
    expect(await popover(someone.page).getByRole('button', { name: 'Reports' }).count()).toBe(0);

    const ops = await signedInPerson(stack, operator);
    await openPopover(ops.page, operator.displayName);
    await popover(ops.page).getByRole('button', { name: 'Reports' }).click();
    const dialog = ops.page.getByRole('dialog', { name: 'REPORTS' });
    await dialog.getByText(body).waitFor();
    await expect.poll(() => popover(ops.page).count()).toBe(0);
  });
});
