import { describe, expect, it } from 'vitest';
import type { VoiceTokenResponse } from '$lib/wire/generated';
import { fakeTrack, participant, publication, scriptedRooms, type ConnectScript } from '$lib/voice/testing/scripted-room';
import { StreamHoverPreview, type HoverPreviewDeps } from './stream-hover-preview.svelte';

const TOKEN: VoiceTokenResponse = { url: 'wss://media.example', token: 'preview-token', e2ee_key: 'room-key', ice_servers: [{ urls: ['turn:relay.example'] }] };

function setup(options: { connect?: ConnectScript | ConnectScript[]; encryption?: 'ok' | 'fail'; token?: (channelId: string) => Promise<VoiceTokenResponse>; relay?: boolean } = {}) {
  const rooms = scriptedRooms({ connect: options.connect ?? 'ok', encryption: options.encryption });
  const logs: string[] = [];
  const asked: string[] = [];
  const deps: HoverPreviewDeps = {
    previewToken: async (channelId) => {
      asked.push(channelId);
      return options.token ? options.token(channelId) : TOKEN;
    },
    createRoom: rooms.factory,
    forceRelay: () => options.relay ?? false,
    log: (level, message) => void logs.push(`${level} ${message}`)
  };
  return { preview: new StreamHoverPreview(deps), rooms, logs, asked };
}

function videoTrack() {
  return { ...fakeTrack('video'), receiver: { playoutDelayHint: 0 } as unknown as RTCRtpReceiver & { playoutDelayHint: number } };
}

const deferred = <T>() => {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

describe('the hover card preview connection', () => {
  it("connects watch-only and shows the target's screen at low quality, nobody else's", async () => {
    const screen = publication({ source: 'screen_share' });
    const screenAudio = publication({ source: 'screen_share_audio' });
    const other = publication({ source: 'screen_share' });
    let connecting: boolean | null = null;
    // The room already holds the sharer and somebody else when the connection is made.
    const { preview, rooms, asked } = setup({
      relay: true,
      connect: async () => {
        connecting = preview.connecting;
        rooms.last.addRemote(participant('ann:screen', [screen, screenAudio]));
        rooms.last.addRemote(participant('bob', [other]));
      }
    });
    await preview.open('ann', 'stage');
    const room = rooms.last;
    expect(connecting).toBe(true);

    expect(asked).toEqual(['stage']);
    expect(room.recipe).toMatchObject({ e2eeKey: 'room-key', adaptiveStream: false, dynacast: false, ice: { iceTransportPolicy: 'relay' } });
    expect(room.connects).toEqual([{ url: TOKEN.url, token: TOKEN.token, options: expect.objectContaining({ autoSubscribe: false }) }]);
    expect([screen.subscribed, screen.quality]).toEqual([true, 0]);
    expect(screenAudio.subscribed).toBeNull();
    expect(other.subscribed).toBeNull();

    const track = videoTrack();
    room.emit('trackSubscribed', fakeTrack('video'), other, room.remoteParticipants.get('bob'));
    expect(preview.track).toBeNull();
    room.emit('trackSubscribed', track, screen, room.remoteParticipants.get('ann:screen'));
    expect(preview.track).toBe(track);
    expect(preview.connecting).toBe(false);
    expect(track.receiver.playoutDelayHint).toBe(0.3);

    room.emit('trackUnsubscribed', track, screen, room.remoteParticipants.get('ann:screen'));
    expect(preview.track).toBeNull();
    const later = publication({ source: 'screen_share' });
    room.emit('trackPublished', later, participant('ann'));
    expect([later.subscribed, later.quality]).toEqual([true, 0]);

    preview.close();
    await new Promise((r) => setTimeout(r, 0));
    expect(room.calls).toContain('disconnect');
    expect([preview.track, preview.connecting, preview.target]).toEqual([null, false, null]);
  });

  it('a newer open overtakes an older one: only the newest user gets a connection', async () => {
    const tokens = new Map([
      ['one', deferred<VoiceTokenResponse>()],
      ['two', deferred<VoiceTokenResponse>()]
    ]);
    const { preview, rooms } = setup({ token: (channelId) => tokens.get(channelId)!.promise });
    const first = preview.open('ann', 'one');
    const second = preview.open('bob', 'two');
    tokens.get('two')!.resolve(TOKEN);
    tokens.get('one')!.resolve(TOKEN);
    await Promise.all([first, second]);
    expect(rooms.rooms).toHaveLength(1);
    expect(preview.target).toBe('bob');
    // The same user again while connected changes nothing.
    await preview.open('bob', 'two');
    expect(rooms.rooms).toHaveLength(1);
  });

  it.each([
    ['a refused token', { token: async () => Promise.reject(new Error('Not a member')) }, 'warn [STREAM-PREVIEW] token failed: Not a member', 0],
    ['an unreachable media server', { connect: 'fail' as const }, 'warn [STREAM-PREVIEW] connect failed: could not establish pc connection', 1]
  ])('%s is logged and leaves no preview', async (_name, options, line, roomCount) => {
    const { preview, rooms, logs } = setup(options);
    await preview.open('ann', 'stage');
    expect(logs).toEqual([line]);
    expect([preview.track, preview.connecting, preview.target]).toEqual([null, false, null]);
    expect(rooms.rooms).toHaveLength(roomCount);
    if (roomCount) expect(rooms.last.calls).toContain('disconnect');
  });

  it('connects without encryption when it cannot be set up, and logs it', async () => {
    const { preview, rooms, logs } = setup({ encryption: 'fail' });
    await preview.open('ann', 'stage');
    expect(logs).toEqual(['error [STREAM-PREVIEW] e2ee setup failed: no encryption worker']);
    expect(rooms.last.connects).toHaveLength(1);
    expect(preview.connecting).toBe(true);
  });
});
