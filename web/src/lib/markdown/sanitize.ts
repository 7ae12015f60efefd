// The last gate before message HTML reaches the page: an allow-list of exactly the elements, classes
// and attributes the message renderer emits. Anything else is removed, whatever produced it.
//
// Usage:
//   const safe = sanitizeMessageHtml(html);   // throws where the page has no DOM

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

export function sanitizeMessageHtml(html: string): string {
  // Without a "<" there is no element to remove: such HTML is text (and entities) only.
  if (!html.includes('<')) return html;
  return instance().sanitize(html) as string;
}
