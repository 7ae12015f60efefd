// Scrolling back through a long channel in the web client, beside the same history requests made
// bare from the same page. A channel of MESSAGES (5,000) messages is opened at its newest page; the
// list is then scrolled to its top PAGES (20) times, each time waiting until the older page is merged,
// drawn and the view put back in place (1,000 messages). Per round it reports:
//   - the bare requests: the same PAGES history pages fetched one after another (fetch and JSON);
//   - the scroll-back: its total and its ratio to the bare requests (target 3x or less);
//   - page costs: the first and the last page (target: the last within 1.5x of the first), and the
//     means of the first and last five;
//   - the heap after a full collection, in the workspace and after the scroll-back (target: less
//     than 10 MiB apart), and the document's nodes and drawn messages then.
// Three rounds, each on a fresh browser context and a restarted chat server (fresh rate limits).
//
//   node bench/web/message_list.mjs --build DIR --server BIN --api-port PORT

import { parseArgs } from 'node:util';
import { Stack, READER, domNodes, heapAfterGc, median } from './stack.mjs';

const { values } = parseArgs({
  options: {
    build: { type: 'string' },
    server: { type: 'string' },
    'api-port': { type: 'string' },
    messages: { type: 'string', default: process.env.MESSAGES ?? '5000' },
    pages: { type: 'string', default: process.env.PAGES ?? '20' },
    rounds: { type: 'string', default: process.env.ROUNDS ?? '3' }
  }
});
const MESSAGES = Number(values.messages);
const PAGES = Number(values.pages);
const ROUNDS = Number(values.rounds);
const PAGE_SIZE = 50;
const MiB = 1024 * 1024;

/** In the page: PAGES history pages fetched one after another; each page's time in ms. */
function bareRequests({ api, channelId, token, before, pages, pageSize }) {
  return (async () => {
    const times = [];
    let next = before;
    for (let i = 0; i < pages; i += 1) {
      const started = performance.now();
      const response = await fetch(`${api}/channels/${channelId}/messages?before=${next}&limit=${pageSize}`, {
        headers: { Authorization: `Bearer ${token}` }
      });
      const page = await response.json();
      times.push(performance.now() - started);
      if (page.length !== pageSize) throw new Error(`page ${i + 1} held ${page.length} messages`);
      next = Math.min(...page.map((message) => message.sequence));
    }
    return times;
  })();
}

/**
 * In the page: scrolls the message list to its top PAGES times; each time waits until the older page
 * is in and the view is put back (the loader shows no load and the list is no longer at its top);
 * each page's time in ms, from the scroll to the first moment the page's script is free again.
 */
function scrollBack({ pages }) {
  return (async () => {
    const list = document.querySelector('[aria-label="Messages"]');
    const scroller = [...list.querySelectorAll('div')].find((element) => getComputedStyle(element).overflowY === 'auto');
    // The line at the top of the list that offers older messages or says they are loading. Only that
    // line is read on every task: reading the whole list's text each time made about a tenth of the
    // time measured here.
    const loader = [...list.querySelectorAll('button')].find((button) => button.textContent === 'Load older messages')?.parentElement;
    if (!loader) throw new Error('the list offers no older messages');
    const loading = () => loader.isConnected && loader.textContent.includes('loading older messages...');
    const channel = new MessageChannel();
    let wake = () => {};
    channel.port1.onmessage = () => wake();
    const nextTask = () => new Promise((resolve) => ((wake = resolve), channel.port2.postMessage(0)));
    const times = [];
    for (let i = 0; i < pages; i += 1) {
      const started = performance.now();
      scroller.scrollTop = 0;
      // The event at once, not at the next frame: the frame clock is not part of the cost.
      scroller.dispatchEvent(new Event('scroll'));
      for (;;) {
        await nextTask();
        if (scroller.scrollTop > 0 && !loading()) break;
        if (performance.now() - started > 20_000) throw new Error(`page ${i + 1} did not arrive`);
      }
      times.push(performance.now() - started);
    }
    return times;
  })();
}

const sum = (values) => values.reduce((total, value) => total + value, 0);
const mean = (values) => sum(values) / values.length;
const ms = (value) => `${value.toFixed(1)} ms`;

const stack = await Stack.start({ build: values.build, serverBin: values.server, apiPort: Number(values['api-port']), messages: MESSAGES });
const rounds = [];
try {
  for (let round = 1; round <= ROUNDS; round += 1) {
    if (round > 1) await stack.restartServer();
    const { context, page, cdp } = await stack.signedIn();
    let olderRequests = 0;
    page.on('request', (request) => {
      if (request.method() === 'GET' && /\/messages\?before=/.test(request.url())) olderRequests += 1;
    });
    await page.waitForTimeout(1000);
    const workspaceHeap = await heapAfterGc(cdp);
    const workspaceNodes = await domNodes(cdp);

    const token = await stack.token(READER);
    const bare = await page.evaluate(bareRequests, {
      api: `${stack.origin}/api/v1`,
      channelId: stack.channelId,
      token,
      before: MESSAGES - PAGE_SIZE + 1,
      pages: PAGES,
      pageSize: PAGE_SIZE
    });
    olderRequests = 0;
    const pageTimes = await page.evaluate(scrollBack, { pages: PAGES });
    if (olderRequests !== PAGES) throw new Error(`the list made ${olderRequests} older-history requests, not ${PAGES}`);
    await page.waitForTimeout(500);
    const afterHeap = await heapAfterGc(cdp);
    const afterNodes = await domNodes(cdp);
    const drawn = await page.locator('[aria-label="Messages"] article').count();
    await context.close();

    const result = {
      bare: sum(bare),
      scroll: sum(pageTimes),
      first: pageTimes[0],
      last: pageTimes.at(-1),
      firstFive: mean(pageTimes.slice(0, 5)),
      lastFive: mean(pageTimes.slice(-5)),
      heapGrowth: (afterHeap - workspaceHeap) / MiB,
      workspaceHeap: workspaceHeap / MiB,
      workspaceNodes,
      afterNodes,
      drawn
    };
    rounds.push(result);
    console.log(
      `round ${round}: bare ${ms(result.bare)}, scroll-back ${ms(result.scroll)} (${(result.scroll / result.bare).toFixed(2)}x); ` +
        `page 1 ${ms(result.first)}, page ${PAGES} ${ms(result.last)} (${(result.last / result.first).toFixed(2)}x), ` +
        `first five ${ms(result.firstFive)}, last five ${ms(result.lastFive)} (${(result.lastFive / result.firstFive).toFixed(2)}x); ` +
        `heap ${result.workspaceHeap.toFixed(1)} MiB + ${result.heapGrowth.toFixed(1)} MiB; ` +
        `nodes ${result.workspaceNodes} -> ${result.afterNodes}; messages drawn ${result.drawn}`
    );
    console.log(`  pages (ms): ${pageTimes.map((time) => time.toFixed(1)).join(' ')}`);
    console.log(`  bare  (ms): ${bare.map((time) => time.toFixed(1)).join(' ')}`);
  }
} finally {
  await stack.stop();
}

const pick = (key) => median(rounds.map((round) => round[key]));
console.log(
  `median of ${ROUNDS}: bare ${ms(pick('bare'))}, scroll-back ${ms(pick('scroll'))} ` +
    `(${median(rounds.map((r) => r.scroll / r.bare)).toFixed(2)}x, target <= 3x); ` +
    `page ${PAGES} / page 1 ${median(rounds.map((r) => r.last / r.first)).toFixed(2)}x ` +
    `(last five / first five ${median(rounds.map((r) => r.lastFive / r.firstFive)).toFixed(2)}x, target <= 1.5x); ` +
    `heap growth ${pick('heapGrowth').toFixed(1)} MiB (target < 10 MiB); nodes after ${pick('afterNodes')}; drawn ${pick('drawn')}`
);
