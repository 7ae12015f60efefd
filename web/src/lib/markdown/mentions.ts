// Mentions in rendered message text: "@everyone", "@role name", "@username" and "#channel".
//
// Decoration runs on text nodes only (never on code, link text or markup) and emits escaped HTML: a
// mention starts at the beginning of the text or after white space, and a name ends where no letter,
// digit, "_" or "-" follows.
//
// Usage:
//   const prepared = prepareMentions(context);
//   html += decorateText('hi @bob', prepared, previousChar);

import { escapeHtml } from './escape';

export interface MentionContext {
  ownUsername: string;
  roles: readonly { name: string; color: string | null }[];
  ownRoleNames: readonly string[];
  channels: readonly { id: string; name: string; channel_type: string }[];
}

export interface PreparedMentions {
  ownUsername: string;
  roles: { lower: string; color: string | null; mine: boolean }[];
  channels: { id: string; lower: string; voice: boolean }[];
}

const NAME_CHAR = /[\p{L}\p{N}_-]/u;
const NAME_RUN = /^[\p{L}\p{N}_-]+/u;
const ROLE_COLOR = /^#[0-9a-f]{3,8}$/i;

export const EMPTY_MENTIONS: MentionContext = { ownUsername: '', roles: [], ownRoleNames: [], channels: [] };

export function prepareMentions(context: MentionContext): PreparedMentions {
  const own = new Set(context.ownRoleNames.map((name) => name.toLowerCase()));
  return {
    ownUsername: context.ownUsername.toLowerCase(),
    roles: context.roles
      .filter((role) => role.name !== '' && role.name.toLowerCase() !== 'everyone')
      .map((role) => ({ lower: role.name.toLowerCase(), color: role.color, mine: own.has(role.name.toLowerCase()) }))
      .sort((a, b) => b.lower.length - a.lower.length),
    channels: context.channels
      .filter((channel) => channel.name !== '')
      .map((channel) => ({ id: channel.id, lower: channel.name.toLowerCase(), voice: channel.channel_type === 'voice' }))
      .sort((a, b) => b.lower.length - a.lower.length)
  };
}

const isSpace = (char: string | undefined) => char === undefined || char === '' || /\s/u.test(char);

/** Whether the name ends at `end`: no letter, digit, "_" or "-" follows. */
function endsAt(text: string, end: number): boolean {
  const next = text.codePointAt(end);
  return next === undefined || !NAME_CHAR.test(String.fromCodePoint(next));
}

/** Whether `lower` (a lower-case name) stands at `at`, ignoring case, and ends there. */
function nameAt(text: string, at: number, lower: string): boolean {
  return text.slice(at, at + lower.length).toLowerCase() === lower && endsAt(text, at + lower.length);
}

/** The longest of `names` (sorted longest first) that stands at `at`, or null. */
function longestAt<T extends { lower: string }>(text: string, at: number, names: T[]): T | null {
  return names.find((name) => nameAt(text, at, name.lower)) ?? null;
}

interface Found {
  length: number;
  html: string;
}

function mentionAt(text: string, at: number, prepared: PreparedMentions): Found | null {
  const body = at + 1;
  if (text[at] === '@') {
    if (nameAt(text, body, 'everyone')) {
      return { length: 9, html: `<span class="mention mention-everyone">${escapeHtml(text.slice(at, body + 8))}</span>` };
    }
    const role = longestAt(text, body, prepared.roles);
    if (role) {
      const shown = escapeHtml(text.slice(at, body + role.lower.length));
      const classes = role.mine ? 'mention mention-role mention-self' : 'mention mention-role';
      const style = role.color && ROLE_COLOR.test(role.color) ? ` style="color: ${role.color}"` : '';
      return { length: 1 + role.lower.length, html: `<span class="${classes}"${style}>${shown}</span>` };
    }
    const run = NAME_RUN.exec(text.slice(body))?.[0];
    if (run) {
      const self = prepared.ownUsername !== '' && run.toLowerCase() === prepared.ownUsername;
      return { length: 1 + run.length, html: `<span class="${self ? 'mention mention-self' : 'mention'}">@${escapeHtml(run)}</span>` };
    }
    return null;
  }
  const channel = longestAt(text, body, prepared.channels);
  if (!channel) return null;
  const name = escapeHtml(text.slice(body, body + channel.lower.length));
  return {
    length: 1 + channel.lower.length,
    html:
      `<span class="mention mention-channel" data-channel-id="${escapeHtml(channel.id)}" role="button" tabindex="0">` +
      `${channel.voice ? '🔊' : '#'}${name}</span>`
  };
}

/**
 * Escaped HTML of one text node with its mentions decorated. `before` is the character just before
 * the text in the same block ("" at the start of a block).
 */
export function decorateText(text: string, prepared: PreparedMentions, before: string): string {
  if (!text.includes('@') && !(text.includes('#') && prepared.channels.length > 0)) return escapeHtml(text);
  let html = '';
  let plainFrom = 0;
  for (let i = 0; i < text.length; i++) {
    const char = text[i];
    if (char !== '@' && char !== '#') continue;
    if (!isSpace(i === 0 ? before : text[i - 1])) continue;
    const found = mentionAt(text, i, prepared);
    if (!found) continue;
    html += escapeHtml(text.slice(plainFrom, i)) + found.html;
    i += found.length - 1;
    plainFrom = i + 1;
  }
  return html + escapeHtml(text.slice(plainFrom));
}
