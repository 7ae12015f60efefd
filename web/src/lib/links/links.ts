// Invite and event links: the one home of their patterns and of the addresses they point at.
//
// A link opens the deployment it was made on: PUBLIC_ORIGIN, which is VITE_PUBLIC_URL when the client
// was built with one, else the page's own origin in a browser; the desktop host's pages have no
// public origin of their own, so their links are "tovik://" links (opened by the app) unless the
// build names a public address. Links are recognised in three forms: "tovik://", this
// deployment's origin and the product's domain (older links).
//
//   invite  "https://chat.example/invite/CODE", "tovik://invite/CODE", "[https://]tovik.app/invite/CODE"
//           (CODE: 4 to 64 of A-Z a-z 0-9 _ -)
//   event   "https://chat.example/event/ID", "tovik://event/ID", "https://[www.]tovik.app/event/ID"
//           (ID: 16 to 64 of the same)
//
// Usage:
//   inviteLink('AbC123')                  // "https://chat.example/invite/AbC123"
//   inviteCodeIn('join https://chat.example/invite/AbC123 now')   // "AbC123"
//   linkInAddress('https://chat.example/invite/AbC123')           // {kind: 'invite', code: 'AbC123'}
//   removeEventLinks(text)

/** The product's web domain: the last default, and the host of links made before deployments had their own. */
export const WEB_DOMAIN = 'tovik.app';

/** The origin links point at, or null for "tovik://" links. */
export function publicOriginFrom(configured: string | undefined, page?: { protocol: string; origin: string }): string | null {
  const value = (configured ?? '').trim().replace(/\/+$/, '');
  if (value) return value;
  if (page && (page.protocol === 'http:' || page.protocol === 'https:')) return page.origin;
  return null;
}

export const PUBLIC_ORIGIN = publicOriginFrom(
  import.meta.env.VITE_PUBLIC_URL,
  typeof location === 'undefined' ? undefined : location
);

const CODE = '[A-Za-z0-9_-]';
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** The web hosts whose /invite/ and /event/ addresses are links: the product's and this deployment's. */
function webHosts(origin: string | null): string {
  const hosts = [`(?:www\\.)?${escape(WEB_DOMAIN)}`];
  if (origin) {
    try {
      const host = new URL(origin).host;
      if (host && host !== WEB_DOMAIN) hosts.push(escape(host));
    } catch {
      // Not an address: only the product's domain then.
    }
  }
  return `(?:${hosts.join('|')})`;
}

export interface LinkPatterns {
  invite: RegExp;
  event: RegExp;
}

/** The link patterns for a deployment's origin (exported for tests; the client uses `patterns`). */
export function linkPatterns(origin: string | null): LinkPatterns {
  const hosts = webHosts(origin);
  return {
    invite: new RegExp(`(?<![\\w.-])(?:tovik://invite/|(?:https?://)?${hosts}/invite/)(${CODE}{4,64})(?!${CODE})`, 'i'),
    event: new RegExp(`(?:tovik://event/|https?://${hosts}/event/)(${CODE}{16,64})(?!${CODE})/?`, 'gi')
  };
}

const patterns = linkPatterns(PUBLIC_ORIGIN);

export function inviteLink(code: string, origin: string | null = PUBLIC_ORIGIN): string {
  return origin ? `${origin}/invite/${code}` : `tovik://invite/${code}`;
}

export function eventLink(id: string, origin: string | null = PUBLIC_ORIGIN): string {
  return origin ? `${origin}/event/${id}` : `tovik://event/${id}`;
}

/** The code of the first invite link in the text, or null. */
export function inviteCodeIn(text: string, from: LinkPatterns = patterns): string | null {
  return from.invite.exec(text)?.[1] ?? null;
}

/** The id of the first event link in the text, or null. */
export function eventIdIn(text: string, from: LinkPatterns = patterns): string | null {
  from.event.lastIndex = 0;
  const id = from.event.exec(text)?.[1] ?? null;
  from.event.lastIndex = 0;
  return id;
}

export function removeEventLinks(text: string): string {
  return text.replace(patterns.event, '');
}

/** Whether an address is an invite or event link (such links get their own card, not a preview). */
export function isInviteOrEventLink(url: string): boolean {
  return inviteCodeIn(url) !== null || eventIdIn(url) !== null;
}

export type Link = { kind: 'invite'; code: string } | { kind: 'event'; id: string } | null;

/** What a whole address opens: an invite or event link in any of its forms, or null. */
export function linkInAddress(address: string, from: LinkPatterns = patterns): Link {
  const text = address.trim();
  const invite = from.invite.exec(text);
  if (invite && invite.index === 0 && /^\/?$/.test(text.slice(invite[0].length))) return { kind: 'invite', code: invite[1]! };
  from.event.lastIndex = 0;
  const event = from.event.exec(text);
  from.event.lastIndex = 0;
  if (event && event.index === 0 && event[0].length === text.length) return { kind: 'event', id: event[1]! };
  return null;
}
