// Message text to safe HTML.
//
// The text is tokenised as GitHub-flavoured Markdown with single line breaks kept and "||spoilers||",
// and the HTML is built here from the tokens: every text and attribute is escaped, raw HTML in the
// text is shown as text, links open only for http, https and mailto, images load only through the
// chat server's image proxy (the element carries the outside address in "data-proxy-src" and no
// "src"; the message body fetches it), and mentions are decorated on text nodes. The result then
// passes the sanitiser, whose allow-list is exactly what this file emits; only the sanitised string
// is cached and inserted.
//
// Usage:
//   element.innerHTML = renderMessageHtml(text, { ownUsername, roles, ownRoleNames, channels });
//   renderMarkdown(text, context)   // the same before sanitising (tests)

import { Marked, type TokenizerAndRendererExtension, type Token, type Tokens } from 'marked';
import { escapeHtml } from './escape';
import { highlightCode } from './highlight';
import { EMPTY_MENTIONS, decorateText, prepareMentions, type MentionContext, type PreparedMentions } from './mentions';
import { isPlainText } from './plain';
import { sanitizeMessageHtml } from './sanitize';

export type { MentionContext } from './mentions';

interface SpoilerToken {
  type: 'spoiler';
  raw: string;
  tokens: Token[];
}

const spoiler: TokenizerAndRendererExtension = {
  name: 'spoiler',
  level: 'inline',
  start: (src) => src.indexOf('||'),
  tokenizer(src) {
    const match = /^\|\|([\s\S]+?)\|\|/.exec(src);
    if (!match) return undefined;
    return { type: 'spoiler', raw: match[0], tokens: this.lexer.inlineTokens(match[1]!) };
  },
  renderer: () => ''
};

const markdown = new Marked({ gfm: true, breaks: true, extensions: [spoiler] });

const SAFE_LINK = /^(https?:|mailto:)/i;
const SAFE_IMAGE = /^https?:/i;

class HtmlBuilder {
  /** The last character written in the current block, for the mention boundary rule. */
  private previous = '';
  /** Inside link text mentions are not decorated. */
  private inLink = false;

  constructor(private readonly mentions: PreparedMentions) {}

  blocks(tokens: Token[]): string {
    return tokens.map((token) => this.block(token)).join('');
  }

  private block(token: Token): string {
    this.previous = '';
    switch (token.type) {
      case 'space':
      case 'def':
        return '';
      case 'paragraph':
        return this.inline((token as Tokens.Paragraph).tokens) + '<br>';
      case 'text': {
        const text = token as Tokens.Text;
        return (text.tokens ? this.inline(text.tokens) : this.plain(text.text)) + '<br>';
      }
      case 'heading': {
        const heading = token as Tokens.Heading;
        const level = Math.min(Math.max(heading.depth, 1), 6);
        return `<h${level}>${this.inline(heading.tokens)}</h${level}>`;
      }
      case 'code':
        return codeBlock(token as Tokens.Code);
      case 'blockquote':
        return `<blockquote class="md-blockquote">${trimBreaks(this.blocks((token as Tokens.Blockquote).tokens))}</blockquote>`;
      case 'list':
        return this.list(token as Tokens.List);
      case 'table':
        return this.table(token as Tokens.Table);
      case 'hr':
        return '<hr>';
      case 'html':
        return escapeHtml((token as Tokens.HTML).text) + '<br>';
      case 'checkbox':
        return (token as Tokens.Checkbox).checked ? '☑ ' : '☐ ';
      default:
        return escapeHtml(token.raw) + '<br>';
    }
  }

  private list(list: Tokens.List): string {
    const tag = list.ordered ? 'ol' : 'ul';
    const start = list.ordered && typeof list.start === 'number' && list.start !== 1 ? ` start="${list.start}"` : '';
    const items = list.items.map((item) => `<li>${trimBreaks(this.blocks(item.tokens))}</li>`).join('');
    return `<${tag} class="md-list"${start}>${items}</${tag}>`;
  }

  private table(table: Tokens.Table): string {
    const cell = (tag: 'th' | 'td', c: Tokens.TableCell) => {
      this.previous = '';
      return `<${tag}>${this.inline(c.tokens)}</${tag}>`;
    };
    const head = `<thead><tr>${table.header.map((c) => cell('th', c)).join('')}</tr></thead>`;
    const rows = table.rows.map((row) => `<tr>${row.map((c) => cell('td', c)).join('')}</tr>`).join('');
    return `<table class="md-table">${head}${rows ? `<tbody>${rows}</tbody>` : ''}</table>`;
  }

  inline(tokens: Token[]): string {
    return tokens.map((token) => this.inlineToken(token)).join('');
  }

  private plain(text: string): string {
    const html = this.inLink ? escapeHtml(text) : decorateText(text, this.mentions, this.previous);
    if (text !== '') this.previous = text[text.length - 1]!;
    return html;
  }

  private inlineToken(token: Token): string {
    switch (token.type) {
      case 'text': {
        const text = token as Tokens.Text;
        return text.tokens && text.tokens.length > 0 ? this.inline(text.tokens) : this.plain(text.text);
      }
      case 'escape':
        return this.plain((token as Tokens.Escape).text);
      case 'strong':
        return `<strong>${this.inline((token as Tokens.Strong).tokens)}</strong>`;
      case 'em':
        return `<em>${this.inline((token as Tokens.Em).tokens)}</em>`;
      case 'del':
        return `<del class="md-del">${this.inline((token as Tokens.Del).tokens)}</del>`;
      case 'codespan': {
        const code = (token as Tokens.Codespan).text;
        if (code !== '') this.previous = code[code.length - 1]!;
        return `<code class="md-inline-code">${escapeHtml(code)}</code>`;
      }
      case 'br':
        this.previous = '\n';
        return '<br>';
      case 'link':
        return this.link(token as Tokens.Link);
      case 'image':
        return this.image(token as Tokens.Image);
      case 'spoiler':
        return `<span class="spoiler" role="button" tabindex="0">${this.inline((token as unknown as SpoilerToken).tokens)}</span>`;
      case 'checkbox':
        return (token as Tokens.Checkbox).checked ? '☑ ' : '☐ ';
      case 'html':
        return this.plain((token as Tokens.HTML).text);
      default:
        return this.plain(token.raw);
    }
  }

  private link(link: Tokens.Link): string {
    const href = link.href.trim();
    const wasInLink = this.inLink;
    this.inLink = true;
    const text = this.inline(link.tokens);
    this.inLink = wasInLink;
    if (!SAFE_LINK.test(href)) return text;
    const title = link.title ? ` title="${escapeHtml(link.title)}"` : '';
    return `<a class="md-link" href="${escapeHtml(href)}" target="_blank" rel="noopener noreferrer"${title}>${text}</a>`;
  }

  private image(image: Tokens.Image): string {
    const href = image.href.trim();
    if (!SAFE_IMAGE.test(href)) return this.plain(image.text);
    const title = image.title ? ` title="${escapeHtml(image.title)}"` : '';
    return `<img class="md-image" data-proxy-src="${escapeHtml(href)}" alt="${escapeHtml(image.text)}"${title} loading="lazy">`;
  }
}

function codeBlock(code: Tokens.Code): string {
  const language = (code.lang ?? '').trim().split(/\s+/)[0]?.toLowerCase() || null;
  const label = language ? `<span class="code-lang">${escapeHtml(language)}</span>` : '';
  return (
    `<div class="md-codeblock"><div class="md-codeblock-header">${label}` +
    `<button type="button" class="code-copy-btn" aria-label="Copy code">Copy</button></div>` +
    `<pre><code class="hljs">${highlightCode(code.text, language)}</code></pre></div>`
  );
}

function trimBreaks(html: string): string {
  return html.replace(/(?:<br>)+$/, '');
}

/** The mentions a context decorates, worked out once per context object (a context is never changed). */
const preparedMentions = new WeakMap<MentionContext, PreparedMentions>();

function mentionsOf(context: MentionContext): PreparedMentions {
  let prepared = preparedMentions.get(context);
  if (!prepared) {
    prepared = prepareMentions(context);
    preparedMentions.set(context, prepared);
  }
  return prepared;
}

/** The HTML of a message text before sanitising. */
export function renderMarkdown(text: string, context: MentionContext = EMPTY_MENTIONS): string {
  const mentions = mentionsOf(context);
  if (isPlainText(text)) return decorateText(text, mentions, '');
  const tokens = markdown.lexer(text);
  return trimBreaks(new HtmlBuilder(mentions).blocks(tokens).trim());
}

// --- Cache -------------------------------------------------------------------------------------------

const CACHE_LIMIT = 500;
const cache = new Map<string, string>();
let failureLogged = false;

/** The part of a cache key that a mention context gives, worked out once per context object. */
const contextKeys = new WeakMap<MentionContext, string>();

function cacheKey(text: string, context: MentionContext): string {
  let prefix = contextKeys.get(context);
  if (prefix === undefined) {
    prefix = JSON.stringify([
      context.ownUsername,
      context.roles.map((role) => [role.name, role.color]),
      context.ownRoleNames,
      context.channels.map((channel) => [channel.id, channel.name, channel.channel_type])
    ]);
    contextKeys.set(context, prefix);
  }
  return `${prefix}\n${text}`;
}

/** The sanitised HTML of a message text; cached (500 entries, emptied when full). */
export function renderMessageHtml(text: string, context: MentionContext = EMPTY_MENTIONS): string {
  const key = cacheKey(text, context);
  const cached = cache.get(key);
  if (cached !== undefined) return cached;
  let html: string;
  try {
    html = sanitizeMessageHtml(renderMarkdown(text, context));
  } catch (error) {
    if (!failureLogged) {
      failureLogged = true;
      console.warn('[markdown] render failed; falling back to plain text (old WebView engine?):', error);
    }
    html = escapeHtml(text);
  }
  if (cache.size >= CACHE_LIMIT) cache.clear();
  cache.set(key, html);
  return html;
}
