// What the web client fetches at first navigation, on a cold cache, in two steps: the sign-in screen
// (the first screen without a session), then signing in until the newest messages of a channel show
// (the workspace's first screen, a channel without emoji). For each step: script files and bytes, fonts and other assets, as
// served (transferred, headers excluded) and uncompressed, plus the scripts' size once compressed
// with Brotli (quality 11) and gzip (level 9), computed here from the same files. Three rounds, each
// on a fresh browser context; the figures are the same every round unless a load is lazy on timing.
//
//   node bench/web/first_load.mjs --build DIR --server BIN --api-port PORT

import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { parseArgs } from 'node:util';
import { Stack, READER, SERVER_NAME, CHANNEL_NAME, newestText } from './stack.mjs';

const { values } = parseArgs({
  options: {
    build: { type: 'string' },
    server: { type: 'string' },
    'api-port': { type: 'string' },
    rounds: { type: 'string', default: process.env.ROUNDS ?? '3' }
  }
});
const ROUNDS = Number(values.rounds);
const KiB = 1024;

const kindOf = (url, type) => {
  if (type === 'script' || /\.m?js(\?|$)/.test(url)) return 'script';
  if (type === 'font' || /\.(woff2?|ttf|otf)(\?|$)/.test(url)) return 'font';
  if (type === 'stylesheet') return 'style';
  return 'other';
};

/** Collects every finished response of the web client's origin. */
function recorder(page, webUrl) {
  const seen = [];
  page.on('requestfinished', async (request) => {
    if (!request.url().startsWith(webUrl)) return;
    const entry = { url: request.url(), kind: kindOf(request.url(), request.resourceType()), pending: true };
    seen.push(entry);
    try {
      const response = await request.response();
      const sizes = await request.sizes();
      const body = response ? await response.body() : Buffer.alloc(0);
      entry.transferred = sizes.responseBodySize;
      entry.plain = body.length;
      entry.body = body;
    } finally {
      entry.pending = false;
    }
  });
  return {
    async settled() {
      while (seen.some((entry) => entry.pending)) await new Promise((resolve) => setTimeout(resolve, 20));
      return seen.splice(0);
    }
  };
}

function summarise(entries) {
  const of = (kind) => entries.filter((entry) => entry.kind === kind);
  const total = (list, key) => list.reduce((sum, entry) => sum + entry[key], 0);
  const scripts = of('script');
  return {
    scripts: scripts.length,
    scriptPlain: total(scripts, 'plain'),
    scriptTransferred: total(scripts, 'transferred'),
    scriptBrotli: scripts.reduce((sum, entry) => sum + brotliCompressSync(entry.body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length, 0),
    scriptGzip: scripts.reduce((sum, entry) => sum + gzipSync(entry.body, { level: 9 }).length, 0),
    largestScript: Math.max(0, ...scripts.map((entry) => entry.plain)),
    fonts: of('font').map((entry) => `${entry.url.split('/').pop()} ${(entry.plain / KiB).toFixed(0)} KiB`),
    fontPlain: total(of('font'), 'plain'),
    otherPlain: total([...of('style'), ...of('other')], 'plain'),
    transferred: total(entries, 'transferred'),
    plain: total(entries, 'plain')
  };
}

const kib = (bytes) => `${(bytes / KiB).toFixed(1)} KiB`;
function report(label, s) {
  console.log(
    `  ${label}: ${s.scripts} scripts, ${kib(s.scriptPlain)} plain, ${kib(s.scriptTransferred)} transferred ` +
      `(Brotli ${kib(s.scriptBrotli)}, gzip ${kib(s.scriptGzip)}); largest script ${kib(s.largestScript)}; ` +
      `fonts ${kib(s.fontPlain)} [${s.fonts.join(', ')}]; styles and other ${kib(s.otherPlain)}; ` +
      `all ${kib(s.plain)} plain, ${kib(s.transferred)} transferred`
  );
}

const stack = await Stack.start({ build: values.build, serverBin: values.server, apiPort: Number(values['api-port']), messages: 200, reactions: false });
try {
  for (let round = 1; round <= ROUNDS; round += 1) {
    if (round > 1) await stack.restartServer();
    const { context, page } = await stack.newPage();
    const recorded = recorder(page, stack.webUrl);
    await page.goto(stack.webUrl);
    await page.getByLabel('USERNAME').waitFor();
    await page.waitForLoadState('networkidle');
    const signIn = summarise(await recorded.settled());

    await page.getByLabel('USERNAME').fill(READER.username);
    await page.getByLabel('PASSWORD', { exact: true }).fill(READER.password);
    await page.getByRole('button', { name: 'LOGIN', exact: true }).click();
    await page.getByRole('navigation', { name: 'Servers' }).getByRole('button', { name: SERVER_NAME, exact: true }).click();
    await page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: new RegExp(`^# ${CHANNEL_NAME}`) }).click();
    await page.getByRole('region', { name: 'Messages' }).getByText(newestText(200), { exact: true }).waitFor();
    await page.waitForLoadState('networkidle');
    await page.waitForTimeout(500);
    const workspace = summarise(await recorded.settled());
    await context.close();

    console.log(`round ${round}:`);
    report('sign-in screen', signIn);
    report('then the workspace with a channel open', workspace);
  }
} finally {
  await stack.stop();
}
