// Steps a person takes on the sign-in screens, shared by the browser tests.
import { expect } from 'vitest';
import type { Page } from 'playwright-core';
import type { Person, Stack } from './harness';

let serial = 0;

export interface Account {
  username: string;
  displayName: string;
  email: string;
  password: string;
}

export function newAccount(prefix = 'user'): Account {
  serial += 1;
  const username = `${prefix}${Date.now().toString(36)}${serial}`;
  return { username, displayName: `${prefix} ${serial}`, email: `${username}@example.test`, password: 'correct horse battery' };
}

export async function register(page: Page, account: Account, confirmation = account.password): Promise<void> {
  await page.getByRole('button', { name: '[REGISTER]' }).click();
  await page.getByLabel('USERNAME').fill(account.username);
  await page.getByLabel('DISPLAY NAME').fill(account.displayName);
  await page.getByLabel('EMAIL').fill(account.email);
  await page.getByLabel('PASSWORD', { exact: true }).fill(account.password);
  await page.getByLabel('CONFIRM PASSWORD').fill(confirmation);
  await page.getByRole('button', { name: 'REGISTER', exact: true }).click();
}

export async function signIn(page: Page, account: Account): Promise<void> {
  await page.getByLabel('USERNAME').fill(account.username);
  await page.getByLabel('PASSWORD', { exact: true }).fill(account.password);
  await page.getByRole('button', { name: 'LOGIN', exact: true }).click();
}

/** Registers and verifies the account through the API, as if done earlier on another device. */
export async function createVerifiedAccount(stack: Stack, account: Account): Promise<void> {
  const registered = await stack.server.api('POST', '/auth/register', {
    username: account.username,
    password: account.password,
    display_name: account.displayName,
    email: account.email
  });
  expect(registered.status).toBe(201);
  const code = await stack.mail.waitForCode(account.email);
  const verified = await stack.server.api('POST', '/auth/verify-email', { code }, registered.json.token);
  expect(verified.status).toBe(200);
}

/** Signs out the way a person does: "User Settings", then "Log Out". */
export async function signOut(page: Page): Promise<void> {
  await page.getByRole('region', { name: 'User panel' }).getByRole('button', { name: 'User Settings' }).click();
  await page.getByRole('dialog', { name: 'User settings' }).getByRole('button', { name: 'Log Out' }).click();
}

export async function expectWorkspace(page: Page, account: Account): Promise<void> {
  await page.getByRole('region', { name: 'User panel' }).getByText(account.displayName).waitFor();
}

/** A new browser context (with the fake host) at the web client, signed in as the account. */
export async function signedInPerson(stack: Stack, account: Account): Promise<Person> {
  const person = await stack.newPerson({ host: true });
  await person.page.goto(stack.webUrl);
  await signIn(person.page, account);
  await expectWorkspace(person.page, account);
  return person;
}
