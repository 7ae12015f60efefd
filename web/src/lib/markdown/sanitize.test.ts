import { describe, expect, it } from 'vitest';
import { RENDER_CASES } from './render-cases';
import { keptAsItIs } from './sanitize';

const CODE = '<div class="md-codeblock"><div class="md-codeblock-header"><span class="code-lang">js</span>' +
  '<button type="button" class="code-copy-btn" aria-label="Copy code">Copy</button></div>';

describe('HTML kept as it is', () => {
  it.each([
    ['text and entities', 'a &amp; b &gt; c'],
    ['inline Markdown', 'a <strong>bold</strong> and <code class="md-inline-code">code</code><br>line <em>two</em> <del class="md-del">x</del>'],
    ['a highlighted code block', `${CODE}<pre><code class="hljs"><span class="hljs-keyword">const</span> a = <span class="hljs-title function_">f</span>(<span class="hljs-number">1</span>);</code></pre></div>`],
    ['lists, a quote and a table', '<ol class="md-list" start="3"><li>a</li></ol><blockquote class="md-blockquote">q</blockquote><table class="md-table"><thead><tr><th>h</th></tr></thead><tbody><tr><td>d</td></tr></tbody></table>'],
    ['a spoiler and own mentions', '<span class="spoiler" role="button" tabindex="0">x</span> <span class="mention mention-self">@bob</span> <span class="mention mention-everyone">@everyone</span>']
  ])('keeps %s', (_name, html) => {
    expect(keptAsItIs(html)).toBe(true);
  });

  it.each([
    ['a script', '<script>alert(1)</script>'],
    ['an image', '<img class="md-image" data-proxy-src="https://x.example/a.png" alt="a" loading="lazy">'],
    ['a link', '<a class="md-link" href="https://x.example" target="_blank" rel="noopener noreferrer">x</a>'],
    ['an attribute on a fixed tag', '<strong onclick="alert(1)">x</strong>'],
    ['a fixed tag written otherwise', '<STRONG>x</STRONG>'],
    ['a self-closing break', 'a<br/>b'],
    ['a comment', 'a<!-- b -->c'],
    ['a "<" that opens no tag', 'a < b'],
    ['a tag left open', 'a <strong'],
    ['a role mention with its colour', '<span class="mention mention-role" style="color: #ff8800">@Mods</span>'],
    ['a channel mention', '<span class="mention mention-channel" data-channel-id="c1" role="button" tabindex="0">#general</span>'],
    ['a highlighter span outside code', '<span class="hljs-keyword">x</span>'],
    ['a highlighter span with an attribute', '<pre><code class="hljs"><span class="hljs-keyword" onclick="x">x</span></code></pre>'],
    ['a highlighter span with a class of its own', '<pre><code class="hljs"><span class="hljs-keyword evil">x</span></code></pre>'],
    ['another tag inside a code block', '<pre><code class="hljs"><strong>x</strong></code></pre>'],
    ['a code block inside a code block', '<code class="hljs"><code class="hljs">x</code></code>'],
    ['a list start that is no number', '<ol class="md-list" start="1e3"><li>a</li></ol>']
  ])('takes apart %s', (_name, html) => {
    expect(keptAsItIs(html)).toBe(false);
  });

  it('keeps most of what the renderer writes', () => {
    const kept = (name: string) => keptAsItIs(RENDER_CASES.find((row) => row.name === name)!.html);
    const names = ['emphasis and strike-through', 'a fenced block is highlighted in its language, mentions untouched', 'a spoiler', 'a block quote', 'a table'];
    expect(names.map(kept)).toEqual(names.map(() => true));
  });
});
