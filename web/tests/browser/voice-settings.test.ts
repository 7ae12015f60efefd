// The "Voice & Video" and notification settings in Chromium with its fake microphone: the processing
// graph's worklets and meters run on the settings preview, and a notification preview reaches the
// desktop host's toast window.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Stack } from './harness';
import { createVerifiedAccount, newAccount, signedInPerson } from './people';

let stack: Stack;
beforeAll(async () => {
  stack = await startStack();
});
afterAll(async () => {
  await stack?.stop();
});

async function openSection(page: Page, section: string) {
  await page.getByRole('button', { name: 'User Settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'User settings' });
  await dialog.getByRole('navigation').getByRole('button', { name: section, exact: true }).click();
  return dialog;
}

describe('voice settings', () => {
  it('chooses a microphone from the menu on the mute button, which checks the current one', async () => {
    const account = newAccount('device');
    await createVerifiedAccount(stack, account);
    const { page } = await signedInPerson(stack, account);
    // Device names are listed once the page has opened the microphone (as at a first join).
    await page.evaluate(async () => (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop()));
    const panel = page.getByRole('region', { name: 'User panel' });
    await panel.getByRole('button', { name: 'Mute' }).click({ button: 'right' });
    const menu = page.getByRole('menu', { name: 'Input device' });
    const items = menu.getByRole('menuitemradio');
    await expect.poll(() => items.count()).toBeGreaterThan(1);
    expect(await menu.getByRole('menuitemradio', { name: 'Default', exact: true }).getAttribute('aria-checked')).toBe('true');
    const device = items.nth(1);
    const label = (await device.textContent())!.trim();
    expect(label.toLowerCase().startsWith('default -')).toBe(false);
    await device.click();
    await expect.poll(() => menu.count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('tovik:audioInputDeviceId'))).toBeTruthy();
    await panel.getByRole('button', { name: 'Mute' }).click({ button: 'right' });
    expect(await menu.getByRole('menuitemradio', { name: label, exact: true }).getAttribute('aria-checked')).toBe('true');
    // A press outside closes it.
    await page.mouse.click(600, 200);
    await expect.poll(() => menu.count()).toBe(0);
  });

  it('runs the settings preview through the processing graph: the input meter moves and the gate opens', async () => {
    const account = newAccount('meter');
    await createVerifiedAccount(stack, account);
    const { page } = await signedInPerson(stack, account);
    const dialog = await openSection(page, 'Voice & Video');
    const panel = dialog.getByRole('region', { name: 'VOICE PROCESSING' });
    await panel.getByRole('group', { name: 'Noise Suppression' }).getByRole('button', { name: 'Off' }).click();
    await panel.getByRole('switch', { name: 'Noise Gate' }).click();
    await expect.poll(() => panel.getByRole('switch', { name: 'Noise Gate' }).getAttribute('aria-checked')).toBe('true');
    // The fake microphone beeps several times a second: the gate opens on each beep and closes
    // between them, while the input meter shows the beep's level.
    const gate = panel.getByTestId('gate-state');
    const input = panel.getByLabel('Processing meters').locator('.meter').first().locator('.value');
    const seen = new Set<string>();
    for (let i = 0; i < 150 && !(seen.has('OPEN') && seen.has('CLOSED') && seen.has('level')); i++) {
      seen.add((await gate.textContent())!.trim());
      if (/^-?\d+$/.test((await input.textContent())!.trim())) seen.add('level');
      await page.waitForTimeout(50);
    }
    expect([...seen].sort()).toEqual(['CLOSED', 'OPEN', 'level']);
    await page.screenshot({ path: 'build-browser-tests/voice-processing.png' });
    await dialog.getByRole('region', { name: 'INPUT DEVICE' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: 'build-browser-tests/voice-devices.png' });

    // The neural suppression loads its model from the build and the choice sticks.
    await panel.getByRole('group', { name: 'Noise Suppression' }).getByRole('button', { name: 'RNNoise' }).click();
    await panel.getByText('RNNoise AI denoise').waitFor();
    await panel.getByLabel('Strength').waitFor();
    expect(await panel.getByRole('alert').count()).toBe(0);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tovik:audioProcessing') ?? '{}'));
    expect(stored).toMatchObject({ version: 2, noiseGateEnabled: true, noiseSuppressionMode: 'rnnoise' });
  });

  it('shows the notification preview through the host toast window with its payload', async () => {
    const account = newAccount('toast');
    await createVerifiedAccount(stack, account);
    const person = await signedInPerson(stack, account);
    const dialog = await openSection(person.page, 'Notifications');
    await dialog.getByRole('switch', { name: 'Desktop notifications' }).click();
    await dialog.getByRole('button', { name: 'Top Left' }).click();
    await dialog.getByRole('button', { name: 'PREVIEW' }).click();
    await expect.poll(() => person.host!.callsOf('show_toast').length).toBe(1);
    const payload = { kind: 'dms', title: 'Tovik', body: 'This is how notifications will look.', durationMs: 5000, corner: 'top-left' };
    expect(person.host!.callsOf('show_toast')[0]!.args).toEqual({ corner: 'top-left', payload });
    expect(person.host!.callsOf('flash_main_window')).toHaveLength(1);
  });
});
