import { describe, expect, it } from 'vitest';
import {
  TypingNotices,
  findMentionTrigger,
  formatFileSize,
  mentionEntries,
  namePastedImage,
  parseCommand,
  takeMention,
  typingLine,
  uploadLine,
  type MentionSources
} from './composer';

describe('parseCommand', () => {
  it.each([
    ['/help', { kind: 'help' }],
    ['/HELP  ', { kind: 'help' }],
    ['/commands', { kind: 'help' }],
    ['/?', { kind: 'help' }],
    ['//help me', { kind: 'send', text: '/help me' }],
    ['//bug is not a report', { kind: 'send', text: '/bug is not a report' }],
    ['/giphy  dancing cat ', { kind: 'giphy', query: 'dancing cat' }],
    ['/GIPHY Cats', { kind: 'giphy', query: 'Cats' }],
    ['/giphy', { kind: 'giphy', query: '' }],
    ['/settings', { kind: 'unknown' }],
    ['/Bug broken', { kind: 'unknown' }],
    ['/bug', { kind: 'usage', text: 'Usage: /bug <what went wrong>' }],
    ['/feature   ', { kind: 'usage', text: 'Usage: /feature <what you wish existed>' }],
    ['/bug the list jumps', { kind: 'report', report: 'bug', body: 'the list jumps' }],
    ['/feature dark mode\nplease', { kind: 'report', report: 'feature', body: 'dark mode\nplease' }],
    ['hello', null],
    ['/ spaced', null],
    ['/123', null],
    ['/bugs everywhere', null]
  ])('%j', (text, command) => {
    expect(parseCommand(text)).toEqual(command);
  });
});

describe('mentions', () => {
  it.each([
    ['hi @bo', 6, { trigger: '@', query: 'bo', start: 3 }],
    ['@', 1, { trigger: '@', query: '', start: 0 }],
    ['see #gen', 8, { trigger: '#', query: 'gen', start: 4 }],
    ['mail a@bo', 9, null],
    ['hi @bo there', 12, null],
    ['hi @bo there', 6, { trigger: '@', query: 'bo', start: 3 }]
  ])('%j with the caret at %i', (text, caret, trigger) => {
    expect(findMentionTrigger(text, caret)).toEqual(trigger);
  });

  it('replaces the trigger and query by the name and a blank', () => {
    const at = findMentionTrigger('hi @bo and', 6)!;
    expect(takeMention('hi @bo and', at, 6, 'bob')).toEqual({ text: 'hi @bob  and', caret: 8 });
  });

  const sources: MentionSources = {
    directUser: null,
    channels: [{ name: 'general', channel_type: 'text' }, { name: 'Gaming', channel_type: 'voice' }, { name: 'random', channel_type: 'text' }],
    roles: [{ name: '@everyone', color: null, is_default: true }, { name: 'Mods', color: '#f00', is_default: false }],
    members: Array.from({ length: 10 }, (_, i) => ({ username: `user${i}`, display_name: `User ${i}`, avatar: null })),
    mayMentionEveryone: true
  };

  it('lists everyone and roles only with the right, then members, at most 8', () => {
    const all = mentionEntries({ trigger: '@', query: '', start: 0 }, sources);
    expect(all.map((entry) => entry.name)).toEqual(['everyone', 'Mods', 'user0', 'user1', 'user2', 'user3', 'user4', 'user5']);
    const plain = mentionEntries({ trigger: '@', query: 'USER 9', start: 0 }, { ...sources, mayMentionEveryone: false });
    expect(plain.map((entry) => entry.name)).toEqual(['user9']);
    expect(mentionEntries({ trigger: '#', query: 'ga', start: 0 }, sources)).toEqual([{ kind: 'channel', name: 'Gaming', voice: true }]);
  });

  it('offers only the other user in a direct conversation', () => {
    const direct = { ...sources, directUser: { username: 'ada', display_name: 'Ada L', avatar: null } };
    expect(mentionEntries({ trigger: '@', query: '', start: 0 }, direct).map((e) => e.name)).toEqual(['ada']);
    expect(mentionEntries({ trigger: '#', query: '', start: 0 }, direct)).toEqual([]);
  });
});

describe('the rest', () => {
  it('sends one typing notice per conversation every 3 s, and again at once after a sent message', () => {
    let time = 0;
    const sent: string[] = [];
    const notices = new TypingNotices((id) => sent.push(id), () => time);
    notices.typed('c1');
    time = 2_999;
    notices.typed('c1');
    notices.typed('c2');
    time = 3_000;
    notices.typed('c1');
    expect(sent).toEqual(['c1', 'c2', 'c1']);
    notices.sent('c1');
    time = 3_001;
    notices.typed('c1');
    expect(sent).toEqual(['c1', 'c2', 'c1', 'c1']);
  });

  it.each([
    ['', 'image/png', 'screenshot-1700.png'],
    ['image.png', 'image/jpeg', 'screenshot-1700.jpeg'],
    ['', 'image/svg+xml', 'screenshot-1700.svg'],
    ['', '', 'screenshot-1700.png'],
    ['holiday.png', 'image/png', 'holiday.png']
  ])('names a pasted image %j of type %j', (name, type, expected) => {
    expect(namePastedImage(new File(['x'], name, { type }), 1700).name).toBe(expected);
  });

  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [25 * 1024 * 1024, '25.0 MB']
  ])('shows %i bytes as %s', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });

  it.each([
    [{ sent: 0, total: 20 * 1024 * 1024 }, 'Uploading... 0% (0 B of 20.0 MB)'],
    [{ sent: 9 * 1024 * 1024, total: 20 * 1024 * 1024 }, 'Uploading... 45% (9.0 MB of 20.0 MB)'],
    [{ sent: 21 * 1024 * 1024, total: 20 * 1024 * 1024 }, 'Uploading... 100% (21.0 MB of 20.0 MB)'],
    [{ sent: 512, total: 0 }, 'Uploading... 512 B']
  ])('words the upload progress %o', (progress, text) => {
    expect(uploadLine(progress)).toBe(text);
  });

  it('words the typing line by count', () => {
    expect(typingLine([])).toBeNull();
    expect(typingLine(['ada'])).toEqual({ names: ['ada'], tail: ' is typing' });
    expect(typingLine(['ada', 'bo'])).toEqual({ names: ['ada', 'bo'], tail: ' are typing' });
    expect(typingLine(['ada', 'bo', 'cy'])).toEqual({ names: [], tail: 'Several people are typing' });
  });
});
