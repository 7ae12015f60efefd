import { describe, expect, it, vi } from 'vitest';
import { CONTEXT, RENDER_CASES } from './render-cases';
import { isPlainText, renderMarkdown, renderMessageHtml } from './render';

describe('renderMarkdown', () => {
  it.each(RENDER_CASES)('$name', ({ text, html }) => {
    expect(renderMarkdown(text, CONTEXT)).toBe(html);
  });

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

  it('without a server context decorates only member mentions', () => {
    expect(renderMarkdown('@bob #general', undefined)).toBe('<span class="mention">@bob</span> #general');
  });
});

describe('renderMessageHtml', () => {
  it('falls back to escaped text, logged once, where the sanitiser cannot run', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(renderMessageHtml('<b>one</b>', CONTEXT)).toBe('&lt;b&gt;one&lt;/b&gt;');
    expect(renderMessageHtml('**two**', CONTEXT)).toBe('**two**');
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});
