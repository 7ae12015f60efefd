// The last gate before message HTML reaches the page: an allow-list of exactly the elements, classes
// and attributes the message renderer emits. Anything else is removed, whatever produced it.
//
// Usage:
//   const safe = sanitizeMessageHtml(html);   // throws where the page has no DOM (unless kept as it is)
//   keptAsItIs(html)                           // the fixed tags and text alone: kept without parsing
//   purifyMessageHtml(html)                    // taken apart whatever it holds (tests compare the two)

import createDOMPurify, { type DOMPurify } from 'dompurify';

const TAGS = [
  'a', 'blockquote', 'br', 'button', 'code', 'del', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr',
  'img', 'li', 'ol', 'pre', 'span', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul'
];

const ATTRIBUTES = [
  'class', 'href', 'target', 'rel', 'title', 'alt', 'loading', 'data-proxy-src', 'data-channel-id', 'tabindex',
  'role', 'type', 'aria-label', 'start', 'style'
];

/** The classes each element may carry. */
const CLASSES: Record<string, readonly string[]> = {
  a: ['md-link'],
  blockquote: ['md-blockquote'],
  button: ['code-copy-btn'],
  code: ['hljs', 'md-inline-code'],
  del: ['md-del'],
  div: ['md-codeblock', 'md-codeblock-header'],
  img: ['md-image'],
  ol: ['md-list'],
  ul: ['md-list'],
  table: ['md-table'],
  span: ['spoiler', 'code-lang', 'mention', 'mention-everyone', 'mention-role', 'mention-self', 'mention-channel']
};

/** Classes of the highlighter's spans inside code: "hljs-keyword", "function_", "language-xml". */
const HIGHLIGHT_CLASS = /^(?:hljs-[a-z0-9-]+|[a-z0-9-]+_+|language-[a-z0-9-]+)$/;

const ROLE_STYLE = /^color: #[0-9a-f]{3,8}$/i;
const SAFE_LINK = /^(?:https?:|mailto:)/i;
const SAFE_IMAGE = /^https?:/i;
const CHANNEL_ID = /^[A-Za-z0-9_-]{1,64}$/;

/** Which attributes each element may carry, and the values they may hold. */
const ATTRIBUTE_RULES: Record<string, Record<string, (value: string, element: Element) => boolean>> = {
  a: {
    class: () => true,
    href: (value) => SAFE_LINK.test(value),
    target: (value) => value === '_blank',
    rel: (value) => value === 'noopener noreferrer',
    title: () => true
  },
  img: {
    class: () => true,
    'data-proxy-src': (value) => SAFE_IMAGE.test(value),
    alt: () => true,
    title: () => true,
    loading: (value) => value === 'lazy'
  },
  button: { class: () => true, type: (value) => value === 'button', 'aria-label': (value) => value === 'Copy code' },
  span: {
    class: () => true,
    role: (value, element) => value === 'button' && (hasClass(element, 'spoiler') || hasClass(element, 'mention-channel')),
    tabindex: (value, element) => value === '0' && (hasClass(element, 'spoiler') || hasClass(element, 'mention-channel')),
    'data-channel-id': (value, element) => CHANNEL_ID.test(value) && hasClass(element, 'mention-channel'),
    style: (value, element) => ROLE_STYLE.test(value) && hasClass(element, 'mention-role')
  },
  ol: { class: () => true, start: (value) => /^\d{1,9}$/.test(value) }
};

function hasClass(element: Element, name: string): boolean {
  return (element.getAttribute('class') ?? '').split(/\s+/).includes(name);
}

function classesAllowed(element: Element, value: string): boolean {
  const tag = element.tagName.toLowerCase();
  const allowed = CLASSES[tag] ?? [];
  const inCode = tag === 'span' && element.closest('code') !== null;
  return value
    .split(/\s+/)
    .filter((name) => name !== '')
    .every((name) => allowed.includes(name) || (inCode && HIGHLIGHT_CLASS.test(name)));
}

function attributeAllowed(element: Element, name: string, value: string): boolean {
  const tag = element.tagName.toLowerCase();
  if (name === 'class') return classesAllowed(element, value);
  const rule = ATTRIBUTE_RULES[tag]?.[name];
  return rule !== undefined && rule(value, element);
}

// --- HTML kept as it is ------------------------------------------------------------------------------

/**
 * The tags the renderer writes without attributes or with fixed ones, each of which the allow-list
 * keeps exactly as it is. HTML made of these and of text without a "<" can hold no other element,
 * attribute or address, so it needs no taking apart: most message HTML is such.
 */
const FIXED_TAGS: ReadonlySet<string> = new Set([
  '<br>', '<hr>', '<strong>', '</strong>', '<em>', '</em>', '<del class="md-del">', '</del>',
  '<code class="md-inline-code">', '</code>', '<pre>', '</pre>', '<span class="code-lang">', '</span>',
  '<div class="md-codeblock">', '<div class="md-codeblock-header">', '</div>',
  '<button type="button" class="code-copy-btn" aria-label="Copy code">', '</button>',
  '<blockquote class="md-blockquote">', '</blockquote>', '<ul class="md-list">', '</ul>', '<ol class="md-list">', '</ol>',
  '<li>', '</li>', '<table class="md-table">', '</table>', '<thead>', '</thead>', '<tbody>', '</tbody>',
  '<tr>', '</tr>', '<th>', '</th>', '<td>', '</td>',
  ...[1, 2, 3, 4, 5, 6].flatMap((level) => [`<h${level}>`, `</h${level}>`]),
  '<span class="spoiler" role="button" tabindex="0">',
  '<span class="mention">', '<span class="mention mention-self">', '<span class="mention mention-everyone">'
]);
const LIST_START = /^<ol class="md-list" start="\d{1,9}">$/;
const CODE_BLOCK = '<code class="hljs">';
/** A highlighter's span, whose classes the allow-list keeps inside code only. */
const HIGHLIGHT_SPAN = new RegExp(`^<span class="${HIGHLIGHT_CLASS.source.slice(1, -1)}(?: ${HIGHLIGHT_CLASS.source.slice(1, -1)})*">$`);
/** A run of text or one tag; anything else (a "<" that opens no tag) stops the check. */
const PIECE = /[^<]+|<[^<>]*>/y;

/**
 * Whether the allow-list would keep this HTML exactly as it is: text and the renderer's fixed tags,
 * and the highlighter's spans inside a code block. Checked without parsing it.
 */
export function keptAsItIs(html: string): boolean {
  let inCodeBlock = false;
  PIECE.lastIndex = 0;
  while (PIECE.lastIndex < html.length) {
    const piece = PIECE.exec(html)?.[0];
    if (piece === undefined) return false;
    if (piece[0] !== '<') continue;
    if (piece === CODE_BLOCK) {
      if (inCodeBlock) return false;
      inCodeBlock = true;
    } else if (piece === '</code>') {
      inCodeBlock = false;
    } else if (inCodeBlock ? !HIGHLIGHT_SPAN.test(piece) && piece !== '</span>' : !FIXED_TAGS.has(piece) && !LIST_START.test(piece)) {
      return false;
    }
  }
  return true;
}

let purifier: DOMPurify | null = null;

function instance(): DOMPurify {
  if (purifier) return purifier;
  if (typeof window === 'undefined') throw new Error('sanitizer needs a DOM');
  const made = createDOMPurify(window);
  if (!made.isSupported) throw new Error('sanitizer not supported here');
  // Set once: passing the settings with every call would have them read again for every message.
  made.setConfig({
    ALLOWED_TAGS: TAGS,
    ALLOWED_ATTR: ATTRIBUTES,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    KEEP_CONTENT: true,
    RETURN_TRUSTED_TYPE: false
  });
  made.addHook('uponSanitizeAttribute', (node, data) => {
    if (!attributeAllowed(node as Element, data.attrName, data.attrValue)) data.keepAttr = false;
  });
  purifier = made;
  return made;
}

/** The allow-list applied by taking the HTML apart, whatever it holds. */
export function purifyMessageHtml(html: string): string {
  return instance().sanitize(html) as string;
}

export function sanitizeMessageHtml(html: string): string {
  // Text (and entities) alone, or the renderer's fixed tags around it: nothing to remove.
  if (keptAsItIs(html)) return html;
  return purifyMessageHtml(html);
}
