// What a message body draws: its poll, a GIF, or its text as Markdown followed by its attachments
// and the cards its links bring. Most bodies are a text that is its own HTML with nothing after it;
// the list draws those as plain text, without the renderer or the body's blocks.
//
// Usage:
//   const parts = bodyParts(message);    // worked out once per message object
//   const text = plainText(message);     // the text of a body that is text alone, else null

import { eventIdIn, inviteCodeIn } from '$lib/links/links';
import { isJumboEmoji, linkEmbedAddress, shownText } from '$lib/markdown/body';
import { rendersAsItself } from '$lib/markdown/plain';
import { videoOf, type VideoDescriptor } from '$lib/screens/embeds/video';
import { parseGifContent, type Gif } from '$lib/stores/messages/gif';
import type { Message } from '$lib/wire/generated';

/** The cards a text brings: at most one invite card, one event card and one link embed. */
export interface Embeds {
  invite: string | null;
  eventId: string | null;
  link: string | null;
  video: VideoDescriptor | null;
}

export interface BodyParts {
  /** The GIF the content stands for (never for a poll). */
  gif: Gif | null;
  /** The text as shown; empty for a GIF. */
  text: string;
  /** The cards of the text's links; null for a GIF. */
  embeds: Embeds | null;
  /** Attachments or cards follow the text. */
  extras: boolean;
  /** A text that is its own HTML with nothing after it: drawn as text, as the renderer would draw it. */
  textOnly: boolean;
}

const NO_EMBEDS: Embeds = { invite: null, eventId: null, link: null, video: null };

function embedsOf(content: string): Embeds {
  // Invite, event and web links all hold a "/": a text without one brings no card.
  if (!content.includes('/')) return NO_EMBEDS;
  const link = linkEmbedAddress(content);
  return { invite: inviteCodeIn(content), eventId: eventIdIn(content), link, video: link ? videoOf(link) : null };
}

function partsOf(message: Message): BodyParts {
  const gif = message.poll ? null : parseGifContent(message.content);
  const text = gif ? '' : shownText(message.content);
  const embeds = gif ? null : embedsOf(message.content);
  const extras = message.attachments.length > 0 || !!(embeds && (embeds.invite || embeds.eventId || embeds.link));
  const textOnly = !message.poll && text !== '' && rendersAsItself(text) && !isJumboEmoji(text) && !extras;
  return { gif, text, embeds, extras, textOnly };
}

// Messages are replaced, never changed, when they are edited or react: the parts are kept with the
// message object they were worked out for.
const known = new WeakMap<Message, BodyParts>();

export function bodyParts(message: Message): BodyParts {
  let parts = known.get(message);
  if (!parts) {
    parts = partsOf(message);
    known.set(message, parts);
  }
  return parts;
}

/** The text of a body that is that text alone (drawn as text), else null. */
export function plainText(message: Message): string | null {
  const parts = bodyParts(message);
  return parts.textOnly ? parts.text : null;
}
