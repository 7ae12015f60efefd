// The soundboard page of the server settings against the real server: a clip is added with the name
// taken from its file and its loudness measured, renamed, turned up and deleted; a clip over five
// seconds is refused before anything is sent.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, newAccount, signedInPerson } from './people';

let stack: Stack;
let owner: Person;
let serverId: string;
let token: string;
const account = newAccount('board');

/** A mono 16-bit WAV of a 440 Hz tone. */
function wav(seconds: number, rate = 8_000): Buffer {
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8_000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

const settings = (page: Page) => page.getByRole('dialog', { name: 'Server settings' });

beforeAll(async () => {
  stack = await startStack();
  await createVerifiedAccount(stack, account);
  token = (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
  serverId = (await stack.server.api('POST', '/servers', { name: 'Brass Band' }, token)).json.id;
  owner = await signedInPerson(stack, account);
});

afterAll(async () => {
  await stack?.stop();
});

describe('soundboard page', () => {
  it('adds, renames, turns up and deletes a clip, and refuses one over five seconds', async () => {
    const { page } = owner;
    await page.getByRole('navigation', { name: 'Servers' }).getByRole('button', { name: 'Brass Band', exact: true }).click();
    await page.getByRole('complementary', { name: 'Channels' }).getByRole('button', { name: 'Brass Band', exact: true }).click();
    await page.getByRole('menuitem', { name: /Server Settings/ }).click();
    const dialog = settings(page);
    await dialog.getByRole('navigation').getByRole('button', { name: 'Soundboard', exact: true }).click();
    await dialog.getByText('No sounds yet — add one above.').waitFor();

    const chooser = dialog.getByLabel('Audio file');
    await chooser.setInputFiles({ name: 'long tone.wav', mimeType: 'audio/wav', buffer: wav(6) });
    await dialog.getByRole('alert').getByText('Too long: 6.0s (max 5s)').waitFor();
    expect(await dialog.getByRole('button', { name: 'Add', exact: true }).isDisabled()).toBe(true);

    await chooser.setInputFiles({ name: 'Air Horn.wav', mimeType: 'audio/wav', buffer: wav(0.5) });
    await expect.poll(() => dialog.getByLabel('New sound name').inputValue()).toBe('Air Horn');
    await dialog.getByRole('button', { name: 'Add', exact: true }).click();
    const row = dialog.getByRole('region', { name: 'Sounds' }).getByRole('listitem');
    await expect.poll(() => row.count()).toBe(1);
    await dialog.getByText('1 / 24').waitFor();
    expect(await dialog.getByLabel('New sound name').inputValue()).toBe('');

    const listed = async () => (await stack.server.api('GET', `/servers/${serverId}/soundboard`, undefined, token)).json;
    const [stored] = await listed();
    expect(stored).toMatchObject({ name: 'Air Horn', emoji: '🎵', duration_ms: 500 });
    // A steady tone at a quarter of full scale: its RMS is about −15 dBFS, so the gain lowers it by 3 dB.
    expect(stored.norm_gain).toBeCloseTo(10 ** (-3 / 20), 1);

    const name = row.getByLabel('Sound name');
    await name.fill('   ');
    await name.press('Enter');
    expect(await name.inputValue()).toBe('Air Horn');
    await name.fill('Fog Horn');
    await name.press('Enter');
    await expect.poll(async () => (await listed())[0].name).toBe('Fog Horn');

    await row.getByLabel('Volume').fill('150');
    await row.getByText('150%').waitFor();
    await expect.poll(async () => (await listed())[0].volume_gain).toBe(1.5);
    await page.screenshot({ path: 'build-browser-tests/soundboard.png' });

    await row.getByRole('button', { name: 'Delete sound' }).click();
    await dialog.getByText('No sounds yet — add one above.').waitFor();
    expect(await listed()).toEqual([]);
  });
});
