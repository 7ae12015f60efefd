// The "Voice & Video" and notification settings in Chromium with its fake microphone: the processing
// graph's worklets and meters run on the settings preview, and a notification preview reaches the
// desktop host's toast window. Closing the dialog, however it is closed, lets go of the microphone.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, newAccount, signedInPerson, type Account } from './people';

let stack: Stack;
let people: Person[] = [];
beforeAll(async () => {
  stack = await startStack();
});
afterAll(async () => {
  await stack?.stop();
});
// Each test's pages go with it: a page left open keeps its processing graph running on the fake
// microphone and slows every later test on the same cores.
afterEach(async () => {
  for (const person of people) await person.context.close().catch(() => {});
  people = [];
});

async function person(account: Account): Promise<Person> {
  const signedIn = await signedInPerson(stack, account);
  people.push(signedIn);
  return signedIn;
}

/** Records every track the page opens from here on; answers how many are still live. */
async function watchCaptures(page: Page): Promise<() => Promise<number>> {
  await page.evaluate(() => {
    const devices = navigator.mediaDevices;
    const open = devices.getUserMedia.bind(devices);
    const tracks: MediaStreamTrack[] = [];
    (window as unknown as { __captured: MediaStreamTrack[] }).__captured = tracks;
    devices.getUserMedia = async (constraints) => {
      const stream = await open(constraints);
      tracks.push(...stream.getTracks());
      return stream;
    };
  });
  return () => page.evaluate(() => (window as unknown as { __captured: MediaStreamTrack[] }).__captured.filter((t) => t.readyState === 'live').length);
}

async function openSection(page: Page, section: string) {
  await page.getByRole('button', { name: 'User Settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'User settings' });
  await dialog.getByRole('navigation').getByRole('button', { name: section, exact: true }).click();
  return dialog;
}

describe('voice settings', () => {
  it('stops the settings preview when the dialog is closed with Escape, at once or later, or with its close button', async () => {
    const account = newAccount('closing');
    await createVerifiedAccount(stack, account);
    const { page } = await person(account);
    const live = await watchCaptures(page);
    let dialog = await openSection(page, 'Voice & Video');
    const panel = dialog.getByRole('region', { name: 'VOICE PROCESSING' });
    const gate = panel.getByRole('switch', { name: 'Noise Gate' });
    if ((await gate.getAttribute('aria-checked')) !== 'true') await gate.click();
    await expect.poll(live).toBe(1);

    for (const close of ['Escape', 'Escape at once', 'close button']) {
      if (close !== 'Escape') {
        dialog = await openSection(page, 'Voice & Video');
        if (close === 'close button') await expect.poll(live).toBe(1);
      }
      if (close === 'close button') await dialog.getByRole('button', { name: 'Close settings' }).click();
      else await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await expect.poll(live, { message: close }).toBe(0);
    }
  });

  it('chooses a microphone from the menu on the mute button, which checks the current one', async () => {
    const account = newAccount('device');
    await createVerifiedAccount(stack, account);
    const { page } = await person(account);
    const live = await watchCaptures(page);
    const panel = page.getByRole('region', { name: 'User panel' });
    await panel.getByRole('button', { name: 'Mute' }).click({ button: 'right' });
    const menu = page.getByRole('menu', { name: 'Input device' });
    const items = menu.getByRole('menuitemradio');
    // Listing opens the microphone for a moment (devices have names only for a page that did) and
    // lets it go again. The boot listed them once already, so the menu can show its items before
    // this listing has opened anything: wait for the capture rather than for the items.
    await items.nth(1).waitFor();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __captured: unknown[] }).__captured.length)).toBeGreaterThan(0);
    await expect.poll(live).toBe(0);
    expect(await menu.getByRole('menuitemradio', { name: 'Default', exact: true }).getAttribute('aria-checked')).toBe('true');
    const device = items.nth(1);
    const label = (await device.textContent())!.trim();
    expect(label.toLowerCase().startsWith('default -')).toBe(false);
    await device.click();
    await menu.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => localStorage.getItem('tovik:audioInputDeviceId'))).toBeTruthy();
    await panel.getByRole('button', { name: 'Mute' }).click({ button: 'right' });
    expect(await menu.getByRole('menuitemradio', { name: label, exact: true }).getAttribute('aria-checked')).toBe('true');
    // A headset plugged in while the menu is open shows up in it.
    await page.evaluate(() => {
      const devices = navigator.mediaDevices;
      const list = devices.enumerateDevices.bind(devices);
      const headset = { kind: 'audioinput', deviceId: 'usb-headset', groupId: 'usb', label: 'USB Headset', toJSON: () => ({}) };
      devices.enumerateDevices = async () => [...(await list()), headset as MediaDeviceInfo];
      devices.dispatchEvent(new Event('devicechange'));
    });
    await menu.getByRole('menuitemradio', { name: 'USB Headset' }).waitFor();
    // A press outside closes it.
    await page.mouse.click(600, 200);
    await menu.waitFor({ state: 'detached' });
  });

  it('runs the settings preview through the processing graph: the input meter moves and the gate opens', async () => {
    const account = newAccount('meter');
    await createVerifiedAccount(stack, account);
    const { page } = await person(account);
    const dialog = await openSection(page, 'Voice & Video');
    const panel = dialog.getByRole('region', { name: 'VOICE PROCESSING' });
    await panel.getByRole('group', { name: 'Noise Suppression' }).getByRole('button', { name: 'Off' }).click();
    await panel.getByRole('switch', { name: 'Noise Gate' }).click();
    await expect.poll(() => panel.getByRole('switch', { name: 'Noise Gate' }).getAttribute('aria-checked')).toBe('true');
    // The fake microphone beeps several times a second: the gate opens on each beep and closes
    // between them, while the input meter shows the beep's level.
    // Every state the page draws is recorded as it is drawn, so a short beep is seen however slowly
    // this machine samples.
    await panel.getByTestId('gate-state').waitFor();
    await page.evaluate(() => {
      const seen = new Set<string>();
      (window as unknown as { __meterSeen: Set<string> }).__meterSeen = seen;
      const panel = document.querySelector('[aria-label="Processing meters"]')!;
      const record = () => {
        seen.add(panel.querySelector('[data-testid="gate-state"]')!.textContent!.trim());
        if (/^-?\d+$/.test(panel.querySelector('.meter .value')!.textContent!.trim())) seen.add('level');
      };
      record();
      new MutationObserver(record).observe(panel, { subtree: true, childList: true, characterData: true });
    });
    await expect
      .poll(() => page.evaluate(() => [...(window as unknown as { __meterSeen: Set<string> }).__meterSeen].sort()), {
        timeout: 60_000,
      })
      .toEqual(['CLOSED', 'OPEN', 'level']);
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
    const someone = await person(account);
    const dialog = await openSection(someone.page, 'Notifications');
    await dialog.getByRole('switch', { name: 'Desktop notifications' }).click();
    await dialog.getByRole('button', { name: 'Top Left' }).click();
    await dialog.getByRole('button', { name: 'PREVIEW' }).click();
    await expect.poll(() => someone.host!.callsOf('show_toast').length).toBe(1);
    const payload = { kind: 'dms', title: 'Tovik', body: 'This is how notifications will look.', durationMs: 5000, corner: 'top-left' };
    expect(someone.host!.callsOf('show_toast')[0]!.args).toEqual({ corner: 'top-left', payload });
    expect(someone.host!.callsOf('flash_main_window')).toHaveLength(1);
  });
});
