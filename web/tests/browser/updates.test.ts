// The update dialog the shell shows after the boot when the host's updater finds a newer version:
// its release notes read as text, "LATER" puts it off, "UPDATE NOW" downloads with progress and
// restarts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startStack, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn } from './people';

let stack: Stack;
beforeAll(async () => {
  stack = await startStack();
});
afterAll(async () => {
  await stack?.stop();
});

describe('the update dialog', () => {
  it('offers a newer version after the boot; "LATER" puts it off and "UPDATE NOW" installs and restarts', async () => {
    const account = newAccount('hiker');
    await createVerifiedAccount(stack, account);
    const { page, host } = await stack.newPerson({ host: true });
    const notes = '<img src=x onerror="window.hacked=1">Faster sign-in';
    host!.on('updater_check', () => ({ version: '99.1.0', currentVersion: '0.8.10', notes }));
    let finishDownload: () => void = () => {};
    host!.on('updater_download_and_install', () => new Promise<void>((resolve) => (finishDownload = resolve)));
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);

    const dialog = page.getByRole('dialog', { name: 'SYSTEM UPDATE' });
    await dialog.getByText('v99.1.0').waitFor();
    await dialog.getByText(notes).waitFor();
    expect(await page.evaluate(() => (window as unknown as { hacked?: number }).hacked)).toBeUndefined();
    await dialog.getByRole('button', { name: 'LATER' }).click();
    await expect.poll(() => dialog.count()).toBe(0);

    // The next check offers it again.
    await page.getByRole('button', { name: 'User Settings' }).click();
    await page.getByRole('button', { name: /CHECK FOR UPDATES/i }).click();
    await dialog.getByRole('button', { name: 'UPDATE NOW' }).click();
    await dialog.getByText('DOWNLOADING UPDATE...').waitFor();
    await host!.emit(page, 'updater-download', { event: 'Started', data: { contentLength: 2 * 1024 * 1024 } });
    await host!.emit(page, 'updater-download', { event: 'Progress', data: { chunkLength: 1024 * 1024 } });
    await dialog.getByText('1.0 MB / 2.0 MB').waitFor();
    await dialog.getByText('50%').waitFor();
    finishDownload();
    await expect.poll(() => host!.callsOf('process_restart').length).toBe(1);
    await dialog.getByText('INSTALLING AND RESTARTING...').waitFor();
  });

  it('in a plain browser "CHECK FOR UPDATES" claims nothing it did not check', async () => {
    const account = newAccount('browser');
    await createVerifiedAccount(stack, account);
    const { page } = await stack.newPerson();
    await page.goto(stack.webUrl);
    await signIn(page, account);
    await expectWorkspace(page, account);
    await page.getByRole('button', { name: 'User Settings' }).click();
    await page.getByRole('button', { name: /CHECK FOR UPDATES/i }).click();
    await page.getByText('Updates are checked by the desktop app').waitFor();
    expect(await page.getByText("You're up to date").count()).toBe(0);
  });
});
