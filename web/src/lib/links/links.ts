// Invite and event links: the one home of their patterns and of the product's web address.
//
//   invite  "https://tovik.app/invite/CODE"   (scheme optional; CODE: 4 to 64 of A-Z a-z 0-9 _ -)
//   event   "tovik://event/ID" or "https://[www.]tovik.app/event/ID"   (ID: 16 to 64 of the same)
//
// Usage:
//   inviteLink('AbC123')                  // "https://tovik.app/invite/AbC123"
//   inviteCodeIn('join https://tovik.app/invite/AbC123 now')   // "AbC123"
//   removeEventLinks(text)

/** The product's web domain: invite links point here, and its /event/ addresses are event links. */
export const WEB_DOMAIN = 'tovik.app';

const domain = WEB_DOMAIN.replace(/\./g, '\\.');
const CODE = '[A-Za-z0-9_-]';

/** An invite link anywhere in a text; group 1 is the code. */
const INVITE_IN_TEXT = new RegExp(`(?<![\\w.-])(?:https?://)?${domain}/invite/(${CODE}{4,64})(?!${CODE})`, 'i');
/** An event link anywhere in a text; group 1 is the id. */
const EVENT_IN_TEXT = new RegExp(`(?:tovik://event/|https?://(?:www\\.)?${domain}/event/)(${CODE}{16,64})(?!${CODE})/?`, 'gi');

export function inviteLink(code: string): string {
  return `https://${WEB_DOMAIN}/invite/${code}`;
}

/** The code of the first invite link in the text, or null. */
export function inviteCodeIn(text: string): string | null {
  return INVITE_IN_TEXT.exec(text)?.[1] ?? null;
}

/** The id of the first event link in the text, or null. */
export function eventIdIn(text: string): string | null {
  EVENT_IN_TEXT.lastIndex = 0;
  const id = EVENT_IN_TEXT.exec(text)?.[1] ?? null;
  EVENT_IN_TEXT.lastIndex = 0;
  return id;
}

export function removeEventLinks(text: string): string {
  return text.replace(EVENT_IN_TEXT, '');
}

/** Whether an address is an invite or event link (such links get their own card, not a preview). */
export function isInviteOrEventLink(url: string): boolean {
  return inviteCodeIn(url) !== null || eventIdIn(url) !== null;
}
