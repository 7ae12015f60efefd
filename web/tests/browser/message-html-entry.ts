// Bundled for the sanitiser test: the message renderer and its cases, exposed on the page.
import { RENDER_CASES, CONTEXT } from '../../src/lib/markdown/render-cases';
import { renderMarkdown, renderMessageHtml } from '../../src/lib/markdown/render';
import { keptAsItIs, purifyMessageHtml, sanitizeMessageHtml } from '../../src/lib/markdown/sanitize';

Object.assign(window, { messageHtml: { RENDER_CASES, CONTEXT, renderMarkdown, renderMessageHtml, sanitizeMessageHtml, purifyMessageHtml, keptAsItIs } });
