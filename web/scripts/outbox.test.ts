import { afterEach, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readMessage, startOutbox } from './outbox.js';

const KEY = 'outbox-test-key';
const VERIFICATION = {
  from: 'Tovik <no-reply@tovik.app>',
  to: ['alice@example.com'],
  subject: 'Verify your Tovik email',
  text: 'Your Tovik verification code is: 123456. It expires in 15 minutes.',
  html: '<p>Enter this code</p><span>123456</span>'
};

const folders: string[] = [];
const stops: (() => Promise<void>)[] = [];
afterEach(async () => {
  for (const stop of stops.splice(0)) await stop();
  for (const dir of folders.splice(0)) rmSync(dir, { recursive: true, force: true });
});

async function outbox() {
  const dir = mkdtempSync(join(tmpdir(), 'tovik-outbox-test-'));
  folders.push(dir);
  const lines: string[] = [];
  const box = await startOutbox({ dir, key: KEY, shownDir: 'data/mail/', print: (line) => lines.push(line) });
  stops.push(box.stop);
  const post = (body: string, headers: Record<string, string> = { authorization: `Bearer ${KEY}` }, method = 'POST', path = '/emails') =>
    fetch(box.url + path, { method, headers: { 'content-type': 'application/json', ...headers }, body: method === 'GET' ? undefined : body });
  return { box, dir, lines, post };
}

describe('the local outbox', () => {
  it('keeps a mail as a readable file and announces its subject and code in one line', async () => {
    const { dir, lines, post } = await outbox();
    const answer = await post(JSON.stringify(VERIFICATION));
    expect(answer.status).toBe(200);
    expect((await answer.json()).id).toMatch(/^[0-9a-f-]{36}$/);

    expect(lines).toEqual([
      'Mail is not configured: mails are kept in data/mail/ ("Verify your Tovik email" to alice@example.com, code 123456)'
    ]);
    const files = readdirSync(dir).sort();
    expect(files).toHaveLength(2);
    const text = readFileSync(join(dir, files.find((f) => f.endsWith('.txt'))!), 'utf8');
    expect(text).toContain('To: alice@example.com\n');
    expect(text).toContain('Subject: Verify your Tovik email\n');
    expect(text).toContain('\n\nYour Tovik verification code is: 123456. It expires in 15 minutes.\n');
    expect(readFileSync(join(dir, files.find((f) => f.endsWith('.html'))!), 'utf8')).toBe(VERIFICATION.html);
  });

  it('escapes the control characters of a mail in its terminal line and its files', async () => {
    const { dir, lines, post } = await outbox();
    // An address registered with a line end, a forged line and terminal control sequences.
    const hostile = 'eve@example.com\r\nMail is not configured: forged\u001b[2J\u009b31m';
    const mail = { ...VERIFICATION, to: [hostile], subject: 'Hi\u0007\u007f', text: 'line one\n\tline two\u001b[0m\r', html: '<p>a\u001bb</p>\n' };
    expect((await post(JSON.stringify(mail))).status).toBe(200);

    expect(lines).toHaveLength(1);
    expect(lines[0]).toBe(
      'Mail is not configured: mails are kept in data/mail/ ("Hi\\x07\\x7f" to ' +
        'eve@example.com\\r\\nMail is not configured: forged\\x1b[2J\\x9b31m)'
    );
    const files = readdirSync(dir).sort();
    const text = readFileSync(join(dir, files.find((f) => f.endsWith('.txt'))!), 'utf8');
    expect(text).toContain('To: eve@example.com\\r\\nMail is not configured: forged\\x1b[2J\\x9b31m\n');
    expect(text).toContain('Subject: Hi\\x07\\x7f\n');
    expect(text).toContain('\n\nline one\n\tline two\\x1b[0m\\r\n');
    expect(text).not.toMatch(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/);
    expect(readFileSync(join(dir, files.find((f) => f.endsWith('.html'))!), 'utf8')).toBe('<p>a\\x1bb</p>\n');
  });

  it('refuses what is not a mail with the key it was given, and keeps nothing', async () => {
    const { box, dir, lines, post } = await outbox();
    const mail = JSON.stringify(VERIFICATION);
    const cases: { label: string; send: () => Promise<Response>; status: number }[] = [
      { label: 'no key', send: () => post(mail, {}), status: 401 },
      { label: 'another key', send: () => post(mail, { authorization: 'Bearer re_real_key' }), status: 401 },
      { label: 'not JSON', send: () => post('{"to":'), status: 422 },
      { label: 'no recipient', send: () => post(JSON.stringify({ ...VERIFICATION, to: [] })), status: 422 },
      { label: 'no subject', send: () => post(JSON.stringify({ ...VERIFICATION, subject: '' })), status: 422 },
      { label: 'no body', send: () => post(JSON.stringify({ ...VERIFICATION, text: '', html: '' })), status: 422 },
      { label: 'too large', send: () => post(JSON.stringify({ ...VERIFICATION, text: 'x'.repeat(1024 * 1024) })), status: 413 },
      { label: 'another method', send: () => post('', undefined, 'GET'), status: 405 },
      { label: 'another path', send: () => post(mail, undefined, 'POST', '/domains'), status: 404 }
    ];
    for (const c of cases) {
      const answer = await c.send();
      expect(answer.status, c.label).toBe(c.status);
      expect(typeof (await answer.json()).message, c.label).toBe('string');
    }
    expect(lines).toEqual([]);
    expect(readdirSync(dir)).toEqual([]);
    expect(box.mails).toEqual([]);
  });

  it('reads a single address as a list of one and names a mail without a code without one', async () => {
    expect(readMessage(JSON.stringify({ ...VERIFICATION, to: 'bob@example.com' }))).toEqual({
      mail: { ...VERIFICATION, to: ['bob@example.com'] }
    });
    const { lines, post } = await outbox();
    await post(JSON.stringify({ ...VERIFICATION, subject: 'Hello', text: 'No digits here', html: '' }));
    expect(lines).toEqual(['Mail is not configured: mails are kept in data/mail/ ("Hello" to alice@example.com)']);
  });

  it('listens on loopback only', async () => {
    const { box } = await outbox();
    expect(new URL(box.url).hostname).toBe('127.0.0.1');
    await expect(startOutbox({ dir: folders[0]!, key: '' })).rejects.toThrow('key');
  });
});
