// Whether an incoming message mentions the signed-in user.
//
// A name is mentioned by "@" + the name at the start of the text or after white space, not followed
// by a letter, digit, "_" or "-", ignoring case. The own username always counts; "@everyone" and the
// user's role names count only when the sender may mention everyone (the owner, or a holder of
// MENTION_EVERYONE).
//
// Usage:
//   mentionsUser(text, { username: 'bob', roleNames: ['Mods'], senderMayMentionEveryone: false })

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

export function mentionsName(text: string, name: string): boolean {
  if (name === '') return false;
  return new RegExp(`(?:^|\\s)@${escapeRegExp(name)}(?![\\p{L}\\p{N}_-])`, 'iu').test(text);
}

export interface MentionTarget {
  username: string;
  roleNames: readonly string[];
  senderMayMentionEveryone: boolean;
}

export function mentionsUser(text: string, target: MentionTarget): boolean {
  if (!text.includes('@')) return false;
  if (mentionsName(text, target.username)) return true;
  if (!target.senderMayMentionEveryone) return false;
  return mentionsName(text, 'everyone') || target.roleNames.some((role) => mentionsName(text, role));
}
