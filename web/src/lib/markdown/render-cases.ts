// Inputs and the exact HTML the message renderer makes of them. Shared by the renderer's unit test and
// the browser test that runs the same rows through the sanitiser in Chromium (which must keep every
// row as it is).

import type { MentionContext } from './mentions';

export const CONTEXT: MentionContext = {
  ownUsername: 'bob',
  roles: [
    { name: 'Mods', color: '#ff8800' },
    { name: 'Mods Team', color: 'red' },
    { name: 'everyone', color: null }
  ],
  ownRoleNames: ['mods team'],
  channels: [
    { id: 'c1', name: 'general', channel_type: 'text' },
    { id: 'c2', name: 'Lounge', channel_type: 'voice' }
  ]
};

const COPY = '<button type="button" class="code-copy-btn" aria-label="Copy code">Copy</button>';
const link = (href: string, text: string, title = '') =>
  `<a class="md-link" href="${href}" target="_blank" rel="noopener noreferrer"${title ? ` title="${title}"` : ''}>${text}</a>`;
const self = (name: string) => `<span class="mention mention-self">${name}</span>`;

export const RENDER_CASES: { name: string; text: string; html: string }[] = [
  { name: 'plain text', text: 'hello there', html: 'hello there' },
  { name: 'a script tag is text', text: '<script>alert(1)</script>', html: '&lt;script&gt;alert(1)&lt;/script&gt;' },
  { name: 'raw HTML in Markdown is text', text: '<img src=x onerror=alert(1)>\n\n**next**', html: '&lt;img src=x onerror=alert(1)&gt;<br><strong>next</strong>' },
  { name: 'entities and quotes are escaped', text: 'a & b "q"', html: 'a &amp; b &quot;q&quot;' },
  { name: 'emphasis and strike-through', text: '**bold** and *em* ~~gone~~', html: '<strong>bold</strong> and <em>em</em> <del class="md-del">gone</del>' },
  { name: 'a "javascript:" link is its text', text: '[click](javascript:alert(1)) and [x](JavaScript:void(0))', html: 'click and x' },
  { name: 'other link schemes are text', text: '[a](data:text/html,hi) [b](vbscript:x) [c](//evil.example)', html: 'a b c' },
  {
    name: 'http, https and mailto links open in a new window, title kept',
    text: '[y](HTTPS://ok.example "T") <https://auto.example> [m](mailto:me@x.example)',
    html: `${link('HTTPS://ok.example', 'y', 'T')} ${link('https://auto.example', 'https://auto.example')} ${link('mailto:me@x.example', 'm')}`
  },
  { name: 'a bare address becomes a link', text: 'see https://example.com/page', html: `see ${link('https://example.com/page', 'https://example.com/page')}` },
  { name: 'a quote in an address stays inside the attribute', text: '[q](https://x.example/"onmouseover="alert(1))', html: `${link('https://x.example/&quot;onmouseover=&quot;alert(1)', 'q')}` },
  { name: 'images load through the proxy only for http and https', text: '![bad](javascript:x) ![pic](https://img.example/p.png "cap")', html: 'bad <img class="md-image" data-proxy-src="https://img.example/p.png" alt="pic" title="cap" loading="lazy">' },
  { name: 'inline code is escaped and keeps mentions untouched', text: '`@bob <b>` and @bob', html: `<code class="md-inline-code">@bob &lt;b&gt;</code> and ${self('@bob')}` },
  {
    name: 'a fenced block is highlighted in its language, mentions untouched',
    text: '```js\nconst a = "@bob";\n```',
    html: `<div class="md-codeblock"><div class="md-codeblock-header"><span class="code-lang">js</span>${COPY}</div><pre><code class="hljs"><span class="hljs-keyword">const</span> a = <span class="hljs-string">&quot;@bob&quot;</span>;</code></pre></div>`
  },
  {
    name: 'a fenced block without a language is escaped only',
    text: '```\n<b>@bob</b> #general\n```',
    html: `<div class="md-codeblock"><div class="md-codeblock-header">${COPY}</div><pre><code class="hljs">&lt;b&gt;@bob&lt;/b&gt; #general</code></pre></div>`
  },
  {
    name: 'a fence inside a longer fence stays code',
    text: '````md\n```js\nx\n```\n````',
    html: `<div class="md-codeblock"><div class="md-codeblock-header"><span class="code-lang">md</span>${COPY}</div><pre><code class="hljs"><span class="hljs-code">\`\`\`js\nx\n\`\`\`</span></code></pre></div>`
  },
  {
    name: 'code inside a list inside a quote',
    text: '> - item `<i>`\n>   - deeper',
    html: '<blockquote class="md-blockquote"><ul class="md-list"><li>item <code class="md-inline-code">&lt;i&gt;</code><br><ul class="md-list"><li>deeper</li></ul></li></ul></blockquote>'
  },
  { name: 'a spoiler', text: '||secret|| and || lone', html: '<span class="spoiler" role="button" tabindex="0">secret</span> and || lone' },
  { name: 'the shortest spoiler wins and may span lines', text: '||a|| b ||c||\n||multi\nline||', html: '<span class="spoiler" role="button" tabindex="0">a</span> b <span class="spoiler" role="button" tabindex="0">c</span><br><span class="spoiler" role="button" tabindex="0">multi<br>line</span>' },
  { name: 'markup inside a spoiler', text: '||**x** @bob||', html: `<span class="spoiler" role="button" tabindex="0"><strong>x</strong> ${self('@bob')}</span>` },
  { name: 'single line breaks are kept; paragraphs end with a break', text: 'line1\nline2\n\n_p2_', html: 'line1<br>line2<br><em>p2</em>' },
  { name: 'a block quote', text: '> quote\nmore', html: '<blockquote class="md-blockquote">quote<br>more</blockquote>' },
  { name: 'lists, ordered with their start', text: '- one\n- two\n\n3. c\n4. d', html: '<ul class="md-list"><li>one</li><li>two</li></ul><ol class="md-list" start="3"><li>c</li><li>d</li></ol>' },
  { name: 'task lists show their boxes as text', text: '- [x] done\n- [ ] todo', html: '<ul class="md-list"><li>☑ done</li><li>☐ todo</li></ul>' },
  { name: 'a heading', text: '# Title', html: '<h1>Title</h1>' },
  { name: 'a table', text: '| a | b |\n|---|---|\n| 1 | @bob |', html: `<table class="md-table"><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>${self('@bob')}</td></tr></tbody></table>` },
  {
    name: 'everyone, roles longest first, members and the own name',
    text: 'hey @everyone! @Mods Team rocks @mods @bobby @BOB',
    html:
      'hey <span class="mention mention-everyone">@everyone</span>! <span class="mention mention-role mention-self">@Mods Team</span> rocks ' +
      '<span class="mention mention-role" style="color: #ff8800">@mods</span> <span class="mention">@bobby</span> ' +
      self('@BOB')
  },
  { name: '"@everyone" followed by "-" or a letter is a plain name', text: '@everyone-x @everyones', html: '<span class="mention">@everyone-x</span> <span class="mention">@everyones</span>' },
  { name: 'a role name must end where its word ends', text: '@Modsy @Mods_1', html: '<span class="mention">@Modsy</span> <span class="mention">@Mods_1</span>' },
  { name: 'an at sign after a letter starts no mention', text: 'mail a@bob.com or x@bob', html: `mail ${link('mailto:a@bob.com', 'a@bob.com')} or x@bob` },
  { name: 'mentions inside link text are not decorated', text: '[@bob](https://x.example) @bob', html: `${link('https://x.example', '@bob')} ${self('@bob')}` },
  { name: 'a mention right after bold text is not at a word start', text: '**hi**@bob and **@bob**', html: `<strong>hi</strong>@bob and <strong>${self('@bob')}</strong>` },
  {
    name: 'channels by name, voice channels with a speaker',
    text: '#general #lounge #generalx',
    html:
      '<span class="mention mention-channel" data-channel-id="c1" role="button" tabindex="0">#general</span> ' +
      '<span class="mention mention-channel" data-channel-id="c2" role="button" tabindex="0">🔊lounge</span> #generalx'
  }
];
