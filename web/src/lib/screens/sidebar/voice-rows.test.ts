import { describe, expect, it } from 'vitest';
import { asksBeforeJoining, voiceElapsed } from './voice-rows';

describe('voice channel rows', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  const joined = (...times: string[]) => times.map((joined_at) => ({ joined_at }));
  const elapsed: [string, { joined_at: string }[], string | null][] = [
    ['counts from the earliest join', joined('2025-03-01T11:59:00Z', '2025-03-01T10:54:50.750+00:00'), '1:05:09'],
    ['pads minutes and seconds under an hour', joined('2025-03-01T11:59:53Z'), '0:00:07'],
    ['ignores users without a readable join time', joined('', 'soon', '2025-03-01T11:30:00Z'), '0:30:00'],
    ['shows nothing when nobody has one', joined('', 'soon'), null],
    ['shows nothing for an empty channel', [], null],
    ['never runs below zero when the clocks disagree', joined('2025-03-01T12:00:05Z'), '0:00:00']
  ];
  it.each(elapsed)('%s', (_name, states, label) => {
    expect(voiceElapsed(states, now)).toBe(label);
  });

  const asks: [string, string | null, boolean, boolean][] = [
    ['in another channel', 'lounge', false, true],
    ['in no voice channel', null, false, false],
    ['already in that AFK channel', 'afk', false, false],
    ['after "Don\'t ask again"', 'lounge', true, false]
  ];
  it.each(asks)('asks before joining the AFK channel when %s', (_name, inChannel, dismissed, expected) => {
    expect(asksBeforeJoining('afk', ['afk', 'other-afk'], inChannel, dismissed)).toBe(expected);
  });

  it('never asks before an ordinary voice channel', () => {
    expect(asksBeforeJoining('games', ['afk'], 'lounge', false)).toBe(false);
  });
});
