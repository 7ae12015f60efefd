import { describe, expect, it, vi } from 'vitest';
import { CONTEXT, RENDER_CASES } from './render-cases';
import { renderMarkdown, renderMessageHtml } from './render';

describe('renderMarkdown', () => {
  it.each(RENDER_CASES)('$name', ({ text, html }) => {
    expect(renderMarkdown(text, CONTEXT)).toBe(html);
  });

  it('without a server context decorates only member mentions', () => {
    expect(renderMarkdown('@bob #general', undefined)).toBe('<span class="mention">@bob</span> #general');
  });
});

describe('renderMessageHtml', () => {
  it('falls back to escaped text, logged once, where the sanitiser cannot run; HTML it keeps as it is needs none', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(renderMessageHtml('<b>one</b>', CONTEXT)).toBe('&lt;b&gt;one&lt;/b&gt;');
    expect(renderMessageHtml('[two](https://x.example)', CONTEXT)).toBe('[two](https://x.example)');
    expect(renderMessageHtml('see <https://x.example>', CONTEXT)).toBe('see &lt;https://x.example&gt;');
    expect(renderMessageHtml('**three**', CONTEXT)).toBe('<strong>three</strong>');
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});
