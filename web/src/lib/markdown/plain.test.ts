import { describe, expect, it } from 'vitest';
import { EMPTY_MENTIONS } from './mentions';
import { isPlainText, rendersAsItself } from './plain';
import { renderMarkdown, renderMessageHtml } from './render';
import { CONTEXT, RENDER_CASES } from './render-cases';

describe('isPlainText', () => {
  it.each([
    ['hello there', true],
    ['what? really! (yes) 100%', true],
    ['**x**', false],
    ['a-b', false],
    ['two\nlines', false],
    ['see https://example.com', false],
    ['www.example.com', false],
    ['me@x.example', false],
    ['@bob hi', true]
  ])('takes the plain path for %j: %s', (text, plain) => {
    expect(isPlainText(text)).toBe(plain);
  });
});

describe('rendersAsItself', () => {
  // Each text as the renderer sees it: whether the body may draw it as text, and the renderer's HTML
  // of it in a server's mention context and in none, which must then be the text itself.
  it.each([
    ['hello there', true],
    ['what? really! (yes) 100%, 3/4 = 0.75; ok.', true],
    ["it's fine: {a} (b) 'c' $5 + 10 = 15 ^ 2", true],
    ['émoji 👍 and ünïcödé ✓ 中文', true],
    ['tabs\tand  blanks', true],
    ['general channel, not #general', false],
    ['hi @bob', false],
    ['hi @everyone', false],
    ['a & b', false],
    ['say "hi"', false],
    ['1 < 2', false],
    ['2 > 1', false],
    ['a-b', false],
    ['snake_case', false],
    ['||secret||', false],
    ['see example.com/invite/AbCd1234 or www.example.com', false],
    ['https://example.com', false],
    ['line\nbreak', false]
  ])('%j: %s', (text, itself) => {
    expect(rendersAsItself(text)).toBe(itself);
    if (!itself) return;
    for (const context of [CONTEXT, EMPTY_MENTIONS]) {
      expect(renderMarkdown(text, context)).toBe(text);
      expect(renderMessageHtml(text, context)).toBe(text);
    }
  });

  it('holds for every rendered case it takes', () => {
    for (const { text, html } of RENDER_CASES.filter((row) => rendersAsItself(row.text))) expect(html).toBe(text);
  });
});
