// The message sanitiser in a real browser: it keeps exactly what the renderer emits and removes
// everything else, whoever wrote the HTML.
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const CHROMIUM = process.env.TOVIK_CHROMIUM ?? '/usr/bin/chromium';

let browser: Browser;
let page: Page;

async function bundle(): Promise<string> {
  const output = await build({
    configFile: false,
    logLevel: 'warn',
    build: {
      write: false,
      minify: false,
      lib: { entry: fileURLToPath(new URL('./message-html-entry.ts', import.meta.url)), formats: ['iife'], name: 'messageHtmlBundle' }
    }
  });
  const results = Array.isArray(output) ? output : [output];
  const first = results[0] as { output: { code?: string }[] };
  return first.output[0]!.code!;
}

beforeAll(async () => {
  const code = await bundle();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  page = await browser.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  await page.addScriptTag({ content: code });
});

afterAll(async () => {
  await browser?.close();
});

type Api = {
  RENDER_CASES: { name: string; text: string; html: string }[];
  CONTEXT: unknown;
  renderMarkdown(text: string, context: unknown): string;
  renderMessageHtml(text: string, context: unknown): string;
  sanitizeMessageHtml(html: string): string;
  purifyMessageHtml(html: string): string;
  keptAsItIs(html: string): boolean;
  normalise(html: string): string;
};

describe('message sanitiser', () => {
  it('keeps every rendered case as it is', async () => {
    const changed = await page.evaluate(() => {
      const api = (window as unknown as { messageHtml: Api }).messageHtml;
      return api.RENDER_CASES.map(({ name, text }) => {
        const html = api.renderMarkdown(text, api.CONTEXT);
        return { name, expected: api.normalise(html), got: api.normalise(api.purifyMessageHtml(html)) };
      }).filter((row) => row.expected !== row.got);
    });
    expect(changed).toEqual([]);
  });

  it('passes unparsed only HTML that taking it apart would keep as it is', async () => {
    const differing = await page.evaluate(() => {
      const api = (window as unknown as { messageHtml: Api }).messageHtml;
      const code = 'const x = "a<b" && y; // c\n<div class="x">&amp;</div>\nSELECT * FROM t WHERE a = \'1\';\ndef f(): return {"k": [1, 2]}';
      const languages = ['js', 'ts', 'python', 'rust', 'go', 'cpp', 'java', 'sql', 'xml', 'css', 'bash', 'json', 'yaml', 'markdown', 'klingon'];
      const texts = [
        ...api.RENDER_CASES.map((row) => row.text),
        ...languages.map((language) => '```' + language + '\n' + code + '\n```'),
        '1. **a** `b`\n2. ||c||\n\n> - d\n> - ~~e~~\n\n# *h*'
      ];
      return texts
        .map((text) => api.renderMarkdown(text, api.CONTEXT))
        .filter((html) => api.keptAsItIs(html) && api.normalise(api.purifyMessageHtml(html)) !== api.normalise(html));
    });
    expect(differing).toEqual([]);
  });

  it.each([
    ['script elements', '<script>alert(1)</script>ok', 'ok'],
    ['event handlers and a direct image source', '<img src="https://evil.example/x.png" onerror="alert(1)" class="md-image">', '<img class="md-image">'],
    ['a "javascript:" address', '<a class="md-link" href="javascript:alert(1)">x</a>', '<a class="md-link">x</a>'],
    ['a proxied image with another scheme', '<img class="md-image" data-proxy-src="javascript:x">', '<img class="md-image">'],
    ['a window target other than a new one', '<a class="md-link" href="https://ok.example" target="_top">x</a>', '<a class="md-link" href="https://ok.example">x</a>'],
    ['classes the renderer never emits', '<span class="mention evil">x</span>', '<span>x</span>'],
    ['highlighter classes outside code', '<span class="hljs-keyword">x</span>', '<span>x</span>'],
    ['styles other than a role colour', '<span class="mention mention-role" style="background: url(https://x)">x</span><span style="color: #fff">y</span>', '<span class="mention mention-role">x</span><span>y</span>'],
    ['channel ids that are not ids', '<span class="mention mention-channel" data-channel-id="a b" role="button" tabindex="0">#x</span>', '<span class="mention mention-channel" role="button" tabindex="0">#x</span>'],
    ['frames, forms and inline SVG', '<iframe src="https://x"></iframe><form><input name="a"></form><svg><a href="javascript:x">s</a></svg>ok', 'ok'],
    ['other attributes on allowed elements', '<div class="md-codeblock" id="x" onclick="x" data-x="1"><button type="submit" class="code-copy-btn" formaction="https://x">Copy</button></div>', '<div class="md-codeblock"><button class="code-copy-btn">Copy</button></div>']
  ])('removes %s', async (_name, html, expected) => {
    expect(await page.evaluate((input) => (window as unknown as { messageHtml: Api }).messageHtml.sanitizeMessageHtml(input), html)).toBe(expected);
  });

  it('renders through the sanitiser in the page, highlighter classes kept inside code', async () => {
    const html = await page.evaluate(() => {
      const api = (window as unknown as { messageHtml: Api }).messageHtml;
      return api.renderMessageHtml('```ts\nconst x: number = 1;\n```\n<b>hi</b> [a](javascript:x)', api.CONTEXT);
    });
    expect(html).toContain('<span class="hljs-keyword">const</span>');
    expect(html).toContain('&lt;b&gt;hi&lt;/b&gt;');
    expect(html).not.toContain('javascript');
  });
});
