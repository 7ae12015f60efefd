#!/usr/bin/env node
// A local outbox that speaks the e-mail API the chat server sends through (POST /emails with a
// bearer key and a JSON message), for a machine without a mail service: every mail is kept as a
// readable text file (its HTML beside it) and announced with one terminal line that carries its
// subject and code. It listens on loopback only and accepts only the key it was started with.
//
//   TOVIK_OUTBOX_KEY="$key" node scripts/outbox.js --dir ../data/mail [--port 0] [--address-file path] \
//     [--shown-dir data/mail/]
//
// The chat server is pointed at it with RESEND_API_URL (the address written to --address-file) and
// RESEND_API_KEY (the same key, given through the environment so that no process list shows it).
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { mkdir, writeFile, rename } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

/** Messages above this size are refused (the server's mails are a few kilobytes). */
export const MAX_MESSAGE_BYTES = 1024 * 1024;

/**
 * @typedef {{ from: string, to: string[], subject: string, text: string, html: string }} Mail
 * @typedef {{ id: string, file: string, mail: Mail, code: string | null }} KeptMail
 */

/** The first six-digit number of a text: the verification or reset code of the server's mails. */
export function codeIn(/** @type {string} */ text) {
  return /\b\d{6}\b/.exec(text)?.[0] ?? null;
}

/**
 * The message of a request body, or the reason it is not one.
 * @param {string} body
 * @returns {{ mail: Mail } | { error: string }}
 */
export function readMessage(body) {
  /** @type {unknown} */
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch {
    return { error: 'The body is not JSON' };
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return { error: 'The body is not a JSON object' };
  const message = /** @type {Record<string, unknown>} */ (parsed);
  const to = typeof message.to === 'string' ? [message.to] : message.to;
  if (!Array.isArray(to) || to.length === 0 || !to.every((entry) => typeof entry === 'string' && entry !== '')) {
    return { error: 'The `to` field must be an address or a list of addresses' };
  }
  for (const field of ['from', 'subject']) {
    if (typeof message[field] !== 'string' || message[field] === '') return { error: `The \`${field}\` field is missing` };
  }
  const text = typeof message.text === 'string' ? message.text : '';
  const html = typeof message.html === 'string' ? message.html : '';
  if (text === '' && html === '') return { error: 'The message has neither `text` nor `html`' };
  return {
    mail: { from: /** @type {string} */ (message.from), to, subject: /** @type {string} */ (message.subject), text, html }
  };
}

/**
 * `text` with its control characters (C0, DEL and C1) written as visible escapes ("\n", "\r",
 * "\t", else "\x1b" and the like), except those named in `keep`: a mail's fields come from
 * whoever registered, and must neither end a line of their own nor steer the terminal.
 * @param {string} text
 * @param {string} [keep]
 */
export function escapeControls(text, keep = '') {
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => {
    if (keep.includes(c)) return c;
    if (c === '\n') return '\\n';
    if (c === '\r') return '\\r';
    if (c === '\t') return '\\t';
    return `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`;
  });
}

/** Lines and tabs stay in a mail's text and HTML; every other control character is escaped. */
const BODY_KEEPS = '\n\t';

/** A file name part made of the address: letters, digits, "." "-" "_" and "@" kept, the rest "_". */
function nameOf(/** @type {string} */ address) {
  return address.replace(/[^A-Za-z0-9.@_-]/g, '_').slice(0, 80);
}

/** The text file of one mail: its headers, a blank line and the plain text. */
export function mailFile(/** @type {Mail} */ mail, /** @type {Date} */ date) {
  return [
    `Date: ${date.toUTCString()}`,
    `From: ${escapeControls(mail.from)}`,
    `To: ${escapeControls(mail.to.join(', '))}`,
    `Subject: ${escapeControls(mail.subject)}`,
    '',
    escapeControls(mail.text, BODY_KEEPS) || '(this mail has only an HTML part, in the .html file beside this one)',
    ''
  ].join('\n');
}

/** The one terminal line of a kept mail. */
export function announcement(/** @type {Mail} */ mail, /** @type {string | null} */ code, /** @type {string} */ shownDir) {
  const what = `"${mail.subject}" to ${mail.to.join(', ')}${code ? `, code ${code}` : ''}`;
  return escapeControls(`Mail is not configured: mails are kept in ${shownDir} (${what})`);
}

/**
 * @param {import('node:http').IncomingMessage} req
 * @returns {Promise<string | null>} the body, or null when it is too large
 */
function readBody(req) {
  return new Promise((done, fail) => {
    /** @type {Buffer[]} */
    const chunks = [];
    let size = 0;
    req.on('data', (/** @type {Buffer} */ chunk) => {
      size += chunk.length;
      if (size <= MAX_MESSAGE_BYTES) chunks.push(chunk);
    });
    req.on('end', () => done(size > MAX_MESSAGE_BYTES ? null : Buffer.concat(chunks).toString('utf8')));
    req.on('error', fail);
  });
}

/**
 * @param {import('node:http').ServerResponse} res
 * @param {number} status
 * @param {Record<string, unknown>} body
 */
function answer(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

/**
 * Starts the outbox; resolves once it listens.
 * @param {{ dir: string, key: string, host?: string, port?: number, shownDir?: string,
 *           print?: (line: string) => void, now?: () => Date }} options
 */
export async function startOutbox({ dir, key, host = '127.0.0.1', port = 0, shownDir, print = console.log, now = () => new Date() }) {
  if (!key) throw new Error('the outbox needs a key');
  const folder = resolve(dir);
  await mkdir(folder, { recursive: true, mode: 0o700 });
  const shown = shownDir ?? folder + '/';
  /** @type {KeptMail[]} */
  const mails = [];
  let sequence = 0;

  const keep = async (/** @type {Mail} */ mail) => {
    const date = now();
    sequence += 1;
    const stamp = date.toISOString().replace(/[:.]/g, '-');
    const base = join(folder, `${stamp}-${String(sequence).padStart(3, '0')}-${nameOf(mail.to[0] ?? '')}`);
    // Written under a temporary name and renamed, so a reader never sees half a mail.
    if (mail.html) {
      await writeFile(base + '.html.part', escapeControls(mail.html, BODY_KEEPS), { mode: 0o600 });
      await rename(base + '.html.part', base + '.html');
    }
    await writeFile(base + '.txt.part', mailFile(mail, date), { mode: 0o600 });
    await rename(base + '.txt.part', base + '.txt');
    const kept = { id: randomUUID(), file: base + '.txt', mail, code: codeIn(mail.text || mail.html) };
    mails.push(kept);
    print(announcement(mail, kept.code, shown));
    return kept;
  };

  const server = createServer(async (req, res) => {
    try {
      const path = (req.url ?? '/').split('?')[0];
      if (path !== '/emails') return answer(res, 404, { statusCode: 404, name: 'not_found', message: 'Only POST /emails is served here' });
      if (req.method !== 'POST') return answer(res, 405, { statusCode: 405, name: 'method_not_allowed', message: 'Use POST' });
      if (req.headers.authorization !== `Bearer ${key}`) {
        return answer(res, 401, { statusCode: 401, name: 'invalid_api_key', message: 'API key is invalid' });
      }
      const body = await readBody(req);
      if (body === null) return answer(res, 413, { statusCode: 413, name: 'too_large', message: 'The message is too large' });
      const read = readMessage(body);
      if ('error' in read) return answer(res, 422, { statusCode: 422, name: 'validation_error', message: read.error });
      const kept = await keep(read.mail);
      answer(res, 200, { id: kept.id });
    } catch (error) {
      answer(res, 500, { statusCode: 500, name: 'internal_server_error', message: String(error) });
    }
  });
  await new Promise((ready, fail) => {
    server.once('error', fail);
    server.listen(port, host, () => ready(undefined));
  });
  const address = server.address();
  const actualPort = typeof address === 'object' && address ? address.port : port;
  return {
    server,
    url: `http://${host}:${actualPort}`,
    mails,
    /** @returns {Promise<void>} */
    stop: () => new Promise((done) => server.close(() => done())),
  };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  /** @type {(name: string) => string | undefined} */
  const option = (name) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : undefined;
  };
  const key = process.env.TOVIK_OUTBOX_KEY ?? '';
  const outbox = await startOutbox({
    dir: option('--dir') ?? 'mail',
    key,
    port: Number(option('--port') ?? '0'),
    shownDir: option('--shown-dir')
  });
  const addressFile = option('--address-file');
  if (addressFile) {
    await writeFile(addressFile + '.part', outbox.url + '\n', { mode: 0o600 });
    await rename(addressFile + '.part', addressFile);
  }
  const stop = () => void outbox.stop().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
