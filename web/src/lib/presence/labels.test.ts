import { describe, expect, it } from 'vitest';
import { activityText, mediaActivity, statusLabel, statusLine, type MediaActivity } from './labels';

describe('media activity', () => {
  const facts = {
    sharerIds: ['sharer'],
    voiceStates: [
      { user_id: 'sharer', channel_id: 'v1' },
      { user_id: 'talker', channel_id: 'v1' },
      { user_id: 'afk', channel_id: 'afk-channel' }
    ],
    afkChannelIds: new Set(['afk-channel'])
  };
  it.each([
    ['sharer', 'streaming'],
    ['talker', 'voice'],
    ['afk', null],
    ['nobody', null]
  ])('%s -> %s', (user, expected) => {
    expect(mediaActivity(user, facts)).toBe(expected);
  });
});

describe('status label', () => {
  it.each<[string, MediaActivity, string]>([
    ['offline', 'streaming', 'Offline'],
    ['online', 'streaming', 'Streaming'],
    ['busy', 'voice', 'In Voice'],
    ['online', null, 'Online'],
    ['away', null, 'Away'],
    ['busy', null, 'Busy'],
    ['invisible', null, 'Offline']
  ])('%s with %s -> %s', (status, media, label) => {
    expect(statusLabel(status, media)).toBe(label);
  });
});

describe('status line', () => {
  it.each([
    ['offline shows nothing', { status: 'offline', media: null, statusText: 'hi' }, null],
    ['a listening activity with an artist', { status: 'online', media: null, activity: { name: ' Song ', kind: 'listening', artist: ' Band ' } }, { kind: 'listening', text: 'Listening to Band - Song' }],
    ['a game while streaming', { status: 'online', media: 'streaming', activity: { name: 'Chess', kind: 'game' } }, { kind: 'streaming', text: 'Streaming Chess' }],
    ['music while streaming stays music', { status: 'online', media: 'streaming', activity: { name: 'Song', kind: 'listening' } }, { kind: 'listening', text: 'Listening to Song' }],
    ['a blank activity falls through to voice', { status: 'away', media: 'voice', activity: { name: '  ', kind: 'game' } }, { kind: 'voice', text: 'In Voice' }],
    ['a custom status', { status: 'online', media: null, statusText: ' brb ' }, { kind: 'custom', text: 'brb' }],
    ['nothing to say', { status: 'online', media: null, statusText: '   ' }, null]
  ] as const)('%s', (_name, input, expected) => {
    expect(statusLine(input as Parameters<typeof statusLine>[0])).toEqual(expected);
  });

  it('reads a game as playing', () => {
    expect(activityText({ name: 'Go', kind: 'game' })).toBe('Playing Go');
  });
});
