// Which message texts need no Markdown. The renderer escapes a plain text and decorates its mentions
// without tokenising it; a text that is moreover its own HTML (nothing to escape, no mention) is
// drawn by the message body as text, without the renderer or the sanitiser.
//
// Usage:
//   if (isPlainText(text)) html = decorateText(text, mentions, '');
//   if (rendersAsItself(text)) element.textContent = text;   // what renderMessageHtml(text) is

/** Texts without any of these characters (and without links) are plain: escaped, mentions decorated. */
const MARKDOWN_CHARS = /[*`[~>#_\-|\n\r]/;
/** Bare addresses and e-mail addresses become links through the Markdown path. */
const AUTOLINK_HINT = /:\/\/|www\.|\S@/i;
/**
 * What the renderer changes in a plain text: the characters it escapes (">" and "#" are Markdown
 * characters already) and the sign that starts a member or role mention.
 */
const CHANGED_IN_PLAIN_TEXT = /[&<"@]/;

/** Whether the text needs the Markdown renderer; plain texts are escaped and decorated only. */
export function isPlainText(text: string): boolean {
  return !MARKDOWN_CHARS.test(text) && !AUTOLINK_HINT.test(text);
}

/** Whether the message HTML of the text, in any mention context, is the text itself. */
export function rendersAsItself(text: string): boolean {
  return isPlainText(text) && !CHANGED_IN_PLAIN_TEXT.test(text);
}
