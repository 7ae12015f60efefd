// What a message body shows of its text, besides the Markdown itself.
//
// Usage:
//   const text = shownText(message.content);     // event links out, blanks tidied
//   if (isJumboEmoji(text)) classes.push('emoji-jumbo');
//   const embed = linkEmbedAddress(message.content);

import { isInviteOrEventLink, removeEventLinks } from '$lib/links/links';

const FENCE = /(```[\s\S]*?(?:```|$))/;

/**
 * The content as shown: event links removed (their card stands in for them), runs of blanks and tabs
 * collapsed to one blank, blanks and tabs beside line breaks dropped, the ends trimmed. Fenced code
 * keeps its spacing, since indentation is part of code.
 */
export function shownText(content: string): string {
  return removeEventLinks(content)
    .split(FENCE)
    .map((part, index) => (index % 2 === 1 ? part : part.replace(/[ \t]{2,}/g, ' ').replace(/[ \t]*(\r?\n)[ \t]*/g, '$1')))
    .join('')
    .trim();
}

const JUMBO = /^[\p{Emoji_Presentation}\p{Extended_Pictographic}\u{1F3FB}-\u{1F3FF}\u{1F1E6}-\u{1F1FF}\u200D\uFE0E\uFE0F\u20E3\s]+$/u;

/** Short texts made only of emoji (and white space) are drawn large. */
export function isJumboEmoji(text: string): boolean {
  const trimmed = text.trim();
  return trimmed !== '' && trimmed.length <= 30 && JUMBO.test(trimmed);
}

/**
 * The address a link embed is made for: the first http or https address outside code, or null when
 * there is none or it is an invite or event link (those get their own cards).
 */
export function linkEmbedAddress(content: string): string | null {
  const outsideCode = content.replace(/```[\s\S]*?```/g, ' ').replace(/`[^`]*`/g, ' ');
  const address = /https?:\/\/[^\s<>\])"']+/i.exec(outsideCode)?.[0] ?? null;
  if (address === null || isInviteOrEventLink(address)) return null;
  return address;
}
