import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { participant } from '$lib/voice/testing/scripted-room';
import { state, voiceHarness as setup } from './testing';
import { FORCE_RELAY_KEY } from './voice.svelte';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('joining a voice channel', () => {
  it('sends voice_join, connects on the token and plays the join sound', async () => {
    const { store, sent, sounds, join } = setup();
    await join();
    expect(sent).toEqual(['voice_join c1']);
    expect(store.currentChannelId).toBe('c1');
    expect(store.connectingChannelId).toBeNull();
    expect(store.e2eeActive).toBe(true);
    expect(sounds).toEqual(['self-join']);
  });

  it('retries once through the relay, then gives up with voice_leave and the error sound', async () => {
    const { store, rooms, sent, sounds, join } = setup({ connect: 'fail' });
    await join();
    expect(rooms.rooms.map((r) => r.connects[0]?.options.rtcConfig)).toEqual([undefined, { iceTransportPolicy: 'relay' }]);
    expect(sent).toEqual(['voice_join c1', 'voice_leave']);
    expect(sounds).toEqual(['error']);
    expect([store.currentChannelId, store.connectingChannelId, store.targetChannelId]).toEqual([null, null, null]);
  });

  it('does not retry when relay was already forced', async () => {
    const { rooms, join } = setup({ connect: 'fail', stored: { [FORCE_RELAY_KEY]: 'true' } });
    await join();
    expect(rooms.rooms).toHaveLength(1);
  });

  it('abandons the attempt when no token arrives within 15 s, and ignores a late token', async () => {
    const { store, sent, frame, rooms, token } = setup();
    await store.joinChannel('c1', 's1');
    await vi.advanceTimersByTimeAsync(15_000);
    expect(sent).toEqual(['voice_join c1', 'voice_leave']);
    await frame('voice_token', token);
    expect(rooms.rooms).toHaveLength(0);
    expect(store.currentChannelId).toBeNull();
  });

  it("shows the server's refusal of a join at once and leaves the connecting state; other errors pass by", async () => {
    const { store, sent, sounds, frame, join } = setup();
    await store.joinChannel('c1', 's1');
    await frame('error', { message: 'Message not found' });
    expect(store.connectingChannelId).toBe('c1');

    await frame('error', { message: 'Voice is not configured' });
    expect([store.connectingChannelId, store.currentChannelId, store.targetChannelId]).toEqual([null, null, null]);
    expect(store.joinRefusal).toBe('Voice is not configured');
    expect(sounds).toEqual(['error']);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(sent).toEqual(['voice_join c1']);

    // The next join starts afresh, and an error once the token came is none of the join's business.
    await join();
    expect(store.joinRefusal).toBeNull();
    await frame('error', { message: 'Not a voice channel' });
    expect(store.currentChannelId).toBe('c1');
    expect(store.joinRefusal).toBeNull();
  });

  it('skips a second join of a connected channel; rejoins when the room is gone', async () => {
    const { store, sent, join, service } = setup();
    await join();
    await store.joinChannel('c1', 's1');
    expect(sent).toEqual(['voice_join c1']);
    await service.disconnect();
    await store.joinChannel('c1', 's1');
    expect(sent).toEqual(['voice_join c1', 'voice_join c1']);
  });

  it('the room disconnecting on its own leaves the channel without telling the server', async () => {
    const { store, sent, rooms, join } = setup();
    await join();
    rooms.last.emit('disconnected', 1);
    expect(store.currentChannelId).toBeNull();
    expect(sent).toEqual(['voice_join c1']);
  });

  it.each([
    ['switching to another channel', 'switch_channel', '[STREAM-SESSION] stopping share: switching voice channels'],
    ['the room disconnecting on its own', 'room_disconnected', '[STREAM] Voice room disconnected while natively sharing — stopping orphaned stream']
  ])('a running share is stopped on %s', async (_case, reason, line) => {
    const { store, rooms, join } = setup();
    const log = vi.spyOn(console, reason === 'switch_channel' ? 'info' : 'warn').mockImplementation(() => {});
    const ended: string[] = [];
    store.endNativeShareSession = (why) => ended.push(why);
    await join('c1');
    store.isScreenSharing = true;
    if (reason === 'switch_channel') await store.joinChannel('c2', 's1');
    else rooms.last.emit('disconnected', 1);
    expect(ended).toEqual([reason]);
    expect(log).toHaveBeenCalledWith(line);
  });

  it('switching channels without a share stops nothing', async () => {
    const { store, join } = setup();
    const ended: string[] = [];
    store.endNativeShareSession = (why) => ended.push(why);
    await join('c1');
    await store.joinChannel('c2', 's1');
    expect(ended).toEqual([]);
  });

  it('clears a leftover server state of an earlier session at boot', async () => {
    const { frame, sent } = setup();
    await frame('voice_states_bulk', [state('me', 'c1'), state('ann', 'c1')]);
    expect(sent).toEqual(['voice_leave']);
  });

  it('rejoins after a WebSocket reconnect with the mute flags', async () => {
    const { store, sent, join } = setup();
    await join();
    store.toggleMute();
    store.rejoinAfterReconnect();
    expect(sent.slice(-2)).toEqual(['voice_join c1', 'voice_state_update true false']);
  });
});

describe('voice states', () => {
  it('moves a user between channels and plays the join sound only on arrival in the current one', async () => {
    const { store, frame, sounds, join } = setup();
    await join('c1');
    sounds.length = 0;
    await frame('voice_state_update', state('ann', 'c2'));
    await frame('voice_state_update', state('ann', 'c1'));
    await frame('voice_state_update', state('ann', 'c1', { self_mute: true }));
    expect(store.getVoiceStatesForChannel('c2')).toEqual([]);
    expect(store.getVoiceStatesForChannel('c1').map((s) => [s.user_id, s.self_mute])).toEqual([['ann', true]]);
    expect(sounds).toEqual(['user-join']);
    await frame('voice_state_remove', { user_id: 'ann', channel_id: 'c1' });
    expect(sounds).toEqual(['user-join', 'user-leave']);
    expect(store.voiceStates).toEqual({});
  });

  it('leaves speakers who are muted out', async () => {
    const { store, frame, rooms, join } = setup();
    await join('c1');
    await frame('voice_state_update', state('ann', 'c1', { self_mute: true }));
    await frame('voice_state_update', state('bo', 'c1'));
    rooms.last.emit('activeSpeakersChanged', [participant('ann'), participant('bo')]);
    expect(store.activeSpeakers).toEqual(['bo']);
  });
});

describe('mute, deafen and push-to-talk', () => {
  it('a mute toggle while deafened clears both and plays only "undeafen"', async () => {
    const { store, sounds, join } = setup();
    await join();
    store.toggleDeaf();
    sounds.length = 0;
    store.toggleMute();
    expect([store.selfMute, store.selfDeaf]).toEqual([false, false]);
    expect(sounds).toEqual(['undeafen']);
  });

  it('undeafening keeps the mute that deafening set', async () => {
    const { store, sent, join } = setup();
    await join();
    store.toggleDeaf();
    store.toggleDeaf();
    expect([store.selfMute, store.selfDeaf]).toEqual([true, false]);
    expect(sent.slice(-2)).toEqual(['voice_state_update true true', 'voice_state_update true false']);
  });

  it('push-to-talk transmits while held even when muted, and never while deafened', async () => {
    const { store, join } = setup();
    await join();
    store.toggleMute();
    store.mute.togglePtt();
    store.mute.pttKeyDown();
    expect(store.getEffectiveMicMutedState()).toBe(false);
    store.mute.pttKeyUp();
    expect(store.getEffectiveMicMutedState()).toBe(true);
    store.toggleDeaf();
    store.mute.pttKeyDown();
    expect([store.mute.pttActive, store.getEffectiveMicMutedState()]).toEqual([false, true]);
  });

  it('the microphone cannot be unmuted in the AFK channel', async () => {
    const { store, join } = setup({ server: { afk_channel_id: 'afk', afk_timeout: '5' } });
    await join('afk');
    expect(store.isInAfkChannel()).toBe(true);
    expect(store.selfMute).toBe(true);
    store.toggleMute();
    expect(store.selfMute).toBe(true);
  });
});

describe('AFK', () => {
  it.each([
    ['10', 599, false],
    ['10', 600, true],
    ['off', 100_000, false]
  ])('timeout %s, idle %i s: moved %s', async (timeout, idle, moved) => {
    const { store, sent, join } = setup({ server: { afk_channel_id: 'afk', afk_timeout: timeout } });
    await join('c1');
    store.moveToAfkIfIdle(idle);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.includes('voice_join afk')).toBe(moved);
  });

  it('with timeout "off" an away presence mutes and deafens in place, and coming back restores', async () => {
    const { store, join, sent, setPresence } = setup({ server: { afk_channel_id: 'afk', afk_timeout: 'off' } });
    await join('c1');
    setPresence('away');
    store.onIdle(10);
    expect([store.selfMute, store.selfDeaf]).toEqual([true, true]);
    setPresence('online');
    store.onIdle(0);
    expect([store.selfMute, store.selfDeaf]).toEqual([false, false]);
    expect(sent.slice(-2)).toEqual(['voice_state_update true true', 'voice_state_update false false']);
  });
});

describe('volumes and devices', () => {
  it('reads stored volumes only when they are numbers in range', () => {
    expect(setup({ stored: { 'tovik:inputVolume': '55.4', 'tovik:outputVolume': '140' } }).store.devices).toMatchObject({ inputVolume: 55, outputVolume: 100 });
  });

  it('a locally muted user stays silent after rejoining, even with a stored volume', async () => {
    const { store, rooms, join } = setup({ stored: { 'tovik:userVolumes': '{"ann":150}', 'tovik:mutedUsers': '{"ann":true}' } });
    await join();
    const ann = rooms.last.addRemote(participant('ann'));
    store.userAudio.setUserVolume('ann', 180);
    await store.leaveChannel();
    await join();
    const again = rooms.last.addRemote(participant('ann'));
    store.devices.setOutputVolume(100);
    expect(ann.volumes).toEqual([]);
    expect(again.volumes.map((v) => v.volume)).toEqual([0]);
  });
});

describe('overlay payload', () => {
  it('puts the own entry first when the list lacks it, and is empty while the overlay is off', async () => {
    const { store, frame, join } = setup();
    await join('c1');
    await frame('voice_state_update', state('ann', 'c1', { self_deaf: true }));
    expect(store.overlayPayload()).toBeNull();
    store.setOverlayEnabled(true);
    expect(store.overlayPayload()?.participants.map((p) => [p.id, p.deafened])).toEqual([['me', false], ['ann', true]]);
    expect(store.flashBadgeOnOverlay('🏅', 'T', 'B', '#fff')).toBe(false);
  });
});
