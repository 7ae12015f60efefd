// Pictures chosen in the client: the cropper opens on the chosen file, a drag and the zoom pick the
// part that is saved, and the saved avatar, banner and server icon show on the screens that use them,
// for the person who chose them and for the other members.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, newAccount, signedInPerson, type Account } from './people';

let stack: Stack;
let alice: Person;
let bob: Person;
const aliceAccount: Account = newAccount('alice');
const bobAccount: Account = newAccount('bob');
let aliceToken: string;

async function api(method: string, path: string, body?: unknown, token = aliceToken) {
  const answer = await stack.server.api(method, path, body, token);
  expect(answer.status, `${method} ${path}`).toBeLessThan(300);
  return answer.json;
}

/** A PNG of 200 × 100 pixels, its left half red and its right half blue, drawn by the page itself. */
async function twoColourPng(page: Page): Promise<Buffer> {
  const dataUrl = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 200;
    canvas.height = 100;
    const context = canvas.getContext('2d')!;
    context.fillStyle = '#ff0000';
    context.fillRect(0, 0, 100, 100);
    context.fillStyle = '#0000ff';
    context.fillRect(100, 0, 100, 100);
    return canvas.toDataURL('image/png');
  });
  return Buffer.from(dataUrl.split(',')[1]!, 'base64');
}

/** The colour at the middle of an image the page shows, as [r, g, b]. */
async function middleColour(image: Locator): Promise<number[]> {
  return image.evaluate(async (element: HTMLImageElement) => {
    await element.decode();
    const canvas = document.createElement('canvas');
    canvas.width = element.naturalWidth;
    canvas.height = element.naturalHeight;
    const context = canvas.getContext('2d')!;
    context.drawImage(element, 0, 0);
    const [r, g, b] = context.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
    return [r!, g!, b!];
  });
}

const isRed = ([r, g, b]: number[]) => r! > 200 && g! < 60 && b! < 60;
const isBlue = ([r, g, b]: number[]) => b! > 200 && r! < 60 && g! < 60;

async function dragBy(page: Page, target: Locator, dx: number): Promise<void> {
  const box = (await target.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + dx, box.y + box.height / 2, { steps: 6 });
  await page.mouse.up();
}

async function openUserSettings(page: Page): Promise<Locator> {
  await page.getByRole('button', { name: 'User Settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'User settings' });
  await dialog.waitFor();
  return dialog;
}

beforeAll(async () => {
  stack = await startStack();
  await createVerifiedAccount(stack, aliceAccount);
  await createVerifiedAccount(stack, bobAccount);
  aliceToken = (await stack.server.api('POST', '/auth/login', { username: aliceAccount.username, password: aliceAccount.password })).json.token;
  const bobToken = (await stack.server.api('POST', '/auth/login', { username: bobAccount.username, password: bobAccount.password })).json.token;
  const server = await api('POST', '/servers', { name: 'Cairn Makers' });
  const invite = await api('POST', `/servers/${server.id}/invites`, {});
  await api('POST', '/servers/join', { invite_code: invite.code }, bobToken);
  alice = await signedInPerson(stack, aliceAccount);
  bob = await signedInPerson(stack, bobAccount);
});

afterAll(async () => {
  await stack?.stop();
});

describe('the cropper', () => {
  it('an avatar dragged to its left half and saved shows red in the user panel', async () => {
    const dialog = await openUserSettings(alice.page);
    await dialog.getByText('Change Avatar').locator('input[type=file]').setInputFiles({
      name: 'cairn.png',
      mimeType: 'image/png',
      buffer: await twoColourPng(alice.page)
    });
    const cropper = alice.page.getByRole('dialog', { name: 'CROP AVATAR' });
    const viewport = cropper.getByRole('application', { name: 'Drag to reposition image' });
    await viewport.waitFor();
    await expect.poll(() => cropper.getByRole('button', { name: 'SAVE' }).isEnabled()).toBe(true);

    // Zoomed in and back out, then dragged right: the image's left (red) half fills the viewport.
    await cropper.getByRole('slider').fill('2');
    await cropper.getByRole('slider').fill('1');
    await dragBy(alice.page, viewport, 400);
    await cropper.getByRole('button', { name: 'SAVE' }).click();
    await expect.poll(() => cropper.count()).toBe(0);

    const preview = dialog.getByRole('img', { name: 'User avatar' });
    expect(await preview.getAttribute('src')).toMatch(/^data:image\/jpeg;base64,/);
    expect(isRed(await middleColour(preview))).toBe(true);

    await dialog.getByRole('button', { name: 'SAVE CHANGES' }).click();
    await dialog.getByText('SAVED', { exact: true }).waitFor();
    await dialog.getByRole('button', { name: 'Close settings' }).click();
    const panelAvatar = alice.page.getByRole('region', { name: 'User panel' }).getByRole('img').first();
    await expect.poll(() => panelAvatar.getAttribute('src')).not.toBeNull();
    // The chat server keeps the picture as a file and hands out its address, not the bytes.
    expect(await panelAvatar.getAttribute('src')).toMatch(/^https?:\/\/[^/]+\/api\/v1\/images\/avatars\/[^/]+\.jpg$/);
    expect(isRed(await middleColour(panelAvatar))).toBe(true);
    expect(alice.console.some((line) => line.includes('effect_update_depth_exceeded'))).toBe(false);
  });

  it('a banner is cropped in its own wide frame; cancelling leaves the profile unchanged', async () => {
    const dialog = await openUserSettings(alice.page);
    const png = await twoColourPng(alice.page);
    await dialog.getByText('Add Banner').locator('input[type=file]').setInputFiles({ name: 'wide.png', mimeType: 'image/png', buffer: png });
    const cropper = alice.page.getByRole('dialog', { name: 'CROP BANNER' });
    await cropper.getByRole('button', { name: 'CANCEL' }).click();
    await expect.poll(() => cropper.count()).toBe(0);
    expect(await dialog.getByText('You have unsaved changes').count()).toBe(0);

    await dialog.getByText('Add Banner').locator('input[type=file]').setInputFiles({ name: 'wide.png', mimeType: 'image/png', buffer: png });
    const viewport = cropper.getByRole('application', { name: 'Drag to reposition image' });
    expect((await viewport.boundingBox())!.width).toBeCloseTo(384, 0);
    await expect.poll(() => cropper.getByRole('button', { name: 'SAVE' }).isEnabled()).toBe(true);
    await cropper.getByRole('button', { name: 'SAVE' }).click();
    await dialog.getByRole('button', { name: 'SAVE CHANGES' }).click();
    await dialog.getByText('SAVED', { exact: true }).waitFor();
    const me = await api('GET', '/auth/me');
    expect(me.header).toBeTruthy();
    await dialog.getByRole('button', { name: 'Close settings' }).click();
  });

  it('a server icon cropped to its right half is saved and shows blue on both members\' rails', async () => {
    const rail = (page: Page) => page.getByRole('navigation', { name: 'Servers' });
    await rail(alice.page).getByRole('button', { name: 'Cairn Makers', exact: true }).click();
    await alice.page.getByRole('complementary', { name: 'Channels' }).getByRole('button', { name: 'Cairn Makers', exact: true }).click();
    await alice.page.getByRole('menuitem', { name: /Server Settings/ }).click();
    const settings = alice.page.getByRole('dialog', { name: 'Server settings' });
    await settings.getByTitle('Upload icon').locator('input[type=file]').setInputFiles({
      name: 'icon.png',
      mimeType: 'image/png',
      buffer: await twoColourPng(alice.page)
    });
    const cropper = alice.page.getByRole('dialog', { name: 'CROP ICON' });
    const viewport = cropper.getByRole('application', { name: 'Drag to reposition image' });
    await expect.poll(() => cropper.getByRole('button', { name: 'SAVE' }).isEnabled()).toBe(true);
    await dragBy(alice.page, viewport, -400);
    await cropper.getByRole('button', { name: 'SAVE' }).click();
    // "SAVED" shows only a moment in the test build; the answer and the bar's going stay.
    const saved = alice.page.waitForResponse((response) => response.request().method() === 'PATCH' && /\/api\/v1\/servers\/[^/]+$/.test(new URL(response.url()).pathname));
    await settings.getByRole('button', { name: 'SAVE CHANGES' }).click();
    expect((await saved).status()).toBe(200);
    await expect.poll(() => settings.getByText('You have unsaved changes').count()).toBe(0);
    await settings.getByRole('button', { name: 'Close settings' }).click();

    for (const person of [alice, bob]) {
      const icon = rail(person.page).getByRole('button', { name: 'Cairn Makers', exact: true }).locator('img');
      await expect.poll(() => icon.count()).toBe(1);
      expect(isBlue(await middleColour(icon))).toBe(true);
    }
  });
});
