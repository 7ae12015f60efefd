// The composer's rules, apart from the component: slash commands, mention completion, typing
// notices, pasted and staged files, and the typing line.
//
// Usage:
//   const command = parseCommand(text);          // null: an ordinary message
//   const trigger = findMentionTrigger(text, caret);
//   const { text, caret } = takeMention(text, trigger, '@', 'bob');

export const MAX_FILE_BYTES = 25 * 1024 * 1024;
export const TYPING_INTERVAL_MS = 3_000;
export const MAX_MENTION_ENTRIES = 8;
export const COMMAND_NOTICE_MS = 5_000;
export const ERROR_NOTICE_MS = 8_000;

export const UNKNOWN_COMMAND = 'Unknown command — try /help';
export const NO_SEND_PERMISSION = 'You do not have permission to send messages in this channel';

export type Command =
  | { kind: 'help' }
  | { kind: 'send'; text: string }
  | { kind: 'giphy'; query: string }
  | { kind: 'unknown' }
  | { kind: 'report'; report: 'bug' | 'feature'; body: string }
  | { kind: 'usage'; text: string };

const USAGE = { bug: 'Usage: /bug <what went wrong>', feature: 'Usage: /feature <what you wish existed>' } as const;

/** What a typed text asks for, or null when it is an ordinary message. */
export function parseCommand(text: string): Command | null {
  if (/^\/(help|commands|\?)\s*$/i.test(text)) return { kind: 'help' };
  if (text.startsWith('//')) return { kind: 'send', text: text.slice(1) };
  const giphy = /^\/giphy(?:\s+([\s\S]*))?$/i.exec(text);
  if (giphy) return { kind: 'giphy', query: (giphy[1] ?? '').trim() };
  if (/^\/[A-Za-z?]+(?:\s|$)/.test(text) && !/^\/(bug|feature|giphy)/.test(text)) return { kind: 'unknown' };
  const report = /^\/(bug|feature)(?:\s+([\s\S]*))?$/.exec(text);
  if (report) {
    const kind = report[1] as 'bug' | 'feature';
    const body = (report[2] ?? '').trim();
    return body === '' ? { kind: 'usage', text: USAGE[kind] } : { kind: 'report', report: kind, body };
  }
  return null;
}

export interface MentionTrigger {
  trigger: '@' | '#';
  query: string;
  /** Index of the trigger character. */
  start: number;
}

/** The nearest "@" or "#" before the caret at the start or after a blank, with no blank since. */
export function findMentionTrigger(text: string, caret: number): MentionTrigger | null {
  for (let i = caret - 1; i >= 0; i--) {
    const char = text[i]!;
    if (/\s/.test(char)) return null;
    if (char !== '@' && char !== '#') continue;
    if (i > 0 && !/\s/.test(text[i - 1]!)) return null;
    return { trigger: char, query: text.slice(i + 1, caret), start: i };
  }
  return null;
}

/** The text with the trigger and query replaced by the chosen name and a blank, and the caret after it. */
export function takeMention(text: string, at: MentionTrigger, caret: number, name: string): { text: string; caret: number } {
  const inserted = `${at.trigger}${name} `;
  return { text: text.slice(0, at.start) + inserted + text.slice(caret), caret: at.start + inserted.length };
}

export type MentionEntry =
  | { kind: 'everyone'; name: 'everyone' }
  | { kind: 'role'; name: string; color: string | null }
  | { kind: 'member'; name: string; displayName: string; avatar: string | null }
  | { kind: 'channel'; name: string; voice: boolean };

export interface MentionSources {
  /** In a direct conversation only the other user is offered. */
  directUser: { username: string; display_name: string; avatar: string | null } | null;
  channels: readonly { name: string; channel_type: string }[];
  roles: readonly { name: string; color: string | null; is_default: boolean }[];
  members: readonly { username: string; display_name: string; avatar: string | null }[];
  mayMentionEveryone: boolean;
}

export function mentionEntries(at: MentionTrigger, sources: MentionSources): MentionEntry[] {
  const query = at.query.toLowerCase();
  const matches = (name: string) => name.toLowerCase().includes(query);
  const member = (m: MentionSources['members'][number]): MentionEntry => ({ kind: 'member', name: m.username, displayName: m.display_name, avatar: m.avatar });
  let entries: MentionEntry[];
  if (sources.directUser) {
    const other = sources.directUser;
    entries = at.trigger === '@' && (matches(other.username) || matches(other.display_name)) ? [member(other)] : [];
  } else if (at.trigger === '#') {
    entries = sources.channels.filter((c) => matches(c.name)).map((c) => ({ kind: 'channel', name: c.name, voice: c.channel_type === 'voice' }));
  } else {
    entries = [];
    if (sources.mayMentionEveryone) {
      if (matches('everyone')) entries.push({ kind: 'everyone', name: 'everyone' });
      for (const role of sources.roles) if (!role.is_default && matches(role.name)) entries.push({ kind: 'role', name: role.name, color: role.color });
    }
    for (const m of sources.members) if (matches(m.username) || matches(m.display_name)) entries.push(member(m));
  }
  return entries.slice(0, MAX_MENTION_ENTRIES);
}

/**
 * Sends a typing notice at most once per interval and conversation. A sent message ends the stretch
 * of typing (the others drop the indicator when it arrives), so the next keystroke notifies again.
 */
export class TypingNotices {
  private last = new Map<string, number>();

  constructor(
    private readonly send: (conversationId: string) => void,
    private readonly now: () => number = () => Date.now()
  ) {}

  typed(conversationId: string): void {
    const time = this.now();
    const previous = this.last.get(conversationId);
    if (previous !== undefined && time - previous < TYPING_INTERVAL_MS) return;
    this.last.set(conversationId, time);
    this.send(conversationId);
  }

  sent(conversationId: string): void {
    this.last.delete(conversationId);
  }
}

/** A pasted image without a real name gets "screenshot-<ms>.<subtype>". */
export function namePastedImage(file: File, now: number): File {
  if (file.name && file.name !== 'image.png') return file;
  const subtype = (file.type.split('/')[1] ?? '').split('+')[0] || 'png';
  return new File([file], `screenshot-${now}.${subtype}`, { type: file.type });
}

/** "512 B", "1.5 KB", "25.0 MB". */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The progress of an upload: "Uploading... 45% (9.0 MB of 20.0 MB)". */
export function uploadLine(progress: { sent: number; total: number }): string {
  if (progress.total <= 0) return `Uploading... ${formatFileSize(progress.sent)}`;
  const percent = Math.min(100, Math.floor((progress.sent / progress.total) * 100));
  return `Uploading... ${percent}% (${formatFileSize(progress.sent)} of ${formatFileSize(progress.total)})`;
}

export type TypingLine = { names: string[]; tail: string } | { names: []; tail: 'Several people are typing' } | null;

/** The typing line: names shown in bold, then the rest of the sentence. */
export function typingLine(names: readonly string[]): TypingLine {
  if (names.length === 0) return null;
  if (names.length === 1) return { names: [names[0]!], tail: ' is typing' };
  if (names.length === 2) return { names: [names[0]!, names[1]!], tail: ' are typing' };
  return { names: [], tail: 'Several people are typing' };
}
