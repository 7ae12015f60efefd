import { describe, expect, it } from 'vitest';
import { occupancyText, voiceTiles } from './tiles';

const state = (user_id: string) => ({ user_id, channel_id: 'c', server_id: 's', self_mute: false, self_deaf: false, username: user_id, display_name: '', avatar: null, joined_at: '' });

describe('voice tiles', () => {
  const base = { states: [state('me'), state('ann'), state('bo')], myId: 'me', sharingScreen: false, cameraOn: false, screenSharers: [] as string[], cameraSharers: [] as string[] };
  it.each([
    ['everyone as participants', base, ['participant:me', 'participant:ann', 'participant:bo']],
    ['a sharer with a camera gets two tiles and no participant tile', { ...base, screenSharers: ['ann'], cameraSharers: ['ann'] }, ['participant:me', 'stream:ann', 'camera:ann', 'participant:bo']],
    ['own share replaces the own participant tile', { ...base, sharingScreen: true, cameraOn: true }, ['self-stream:me', 'self-stream:me', 'participant:ann', 'participant:bo']]
  ])('%s', (_name, input, want) => expect(voiceTiles(input).map((t) => `${t.kind}:${t.userId}`)).toEqual(want));

  it('counts people', () => expect([0, 1, 2].map(occupancyText)).toEqual(['No one is currently in voice', '1 person connected', '2 people connected']));
});
