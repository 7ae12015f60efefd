// Bundled for the sanitiser test: the message renderer and its cases, exposed on the page.
import { RENDER_CASES, CONTEXT } from '../../src/lib/markdown/render-cases';
import { renderMarkdown, renderMessageHtml } from '../../src/lib/markdown/render';
import { keptAsItIs, purifyMessageHtml, sanitizeMessageHtml } from '../../src/lib/markdown/sanitize';

/** HTML as the page's parser writes it back, so two ways of writing the same elements compare equal. */
function normalise(html: string): string {
  const template = document.createElement('template');
  template.innerHTML = html;
  return template.innerHTML;
}

Object.assign(window, { messageHtml: { RENDER_CASES, CONTEXT, renderMarkdown, renderMessageHtml, sanitizeMessageHtml, purifyMessageHtml, keptAsItIs, normalise } });
