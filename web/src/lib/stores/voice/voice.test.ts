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

describe('direct calls', () => {
  const caller = { id: 'ann', username: 'ann', display_name: 'Ann', avatar: null, created_at: '' };

  it('rings the callee, who can reject; the caller sees "Call declined" for 5 s', async () => {
    const callee = setup();
    await callee.frame('dm_call_incoming', { dm_channel_id: 'd1', caller });
    expect(callee.store.calls.incomingCall?.caller.display_name).toBe('Ann');
    expect(callee.sounds).toEqual(['ring:start']);
    expect(callee.notes).toEqual(['calls: Ann / Incoming call']);
    callee.store.calls.rejectDmCall();
    expect(callee.sent).toEqual(['dm_call_reject d1']);
    expect(callee.store.calls.incomingCall).toBeNull();

    const caller2 = setup();
    caller2.store.calls.startDmCall('d1');
    caller2.store.calls.startDmCall('d1');
    expect(caller2.sent).toEqual(['dm_call_start d1']);
    await caller2.frame('dm_call_rejected', { dm_channel_id: 'd1' });
    expect([caller2.store.dmCall, caller2.store.calls.dmCallError]).toEqual([null, 'Call declined']);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(caller2.store.calls.dmCallError).toBeNull();
  });

  it('rejects an unanswered call after exactly 60 s', async () => {
    const { store, frame, sent } = setup();
    await frame('dm_call_incoming', { dm_channel_id: 'd1', caller });
    await vi.advanceTimersByTimeAsync(59_999);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual(['dm_call_reject d1']);
    expect(store.calls.incomingCall).toBeNull();
  });

  it('times the start request out after 40 s without acknowledgement', async () => {
    const { store } = setup();
    store.calls.startDmCall('d1');
    await vi.advanceTimersByTimeAsync(40_000);
    expect([store.dmCall, store.calls.dmCallError]).toEqual([null, 'Call request timed out']);
  });

  it('an accepted call connects and goes live; a failed connect tells the peer', async () => {
    const ok = setup();
    await ok.frame('dm_call_incoming', { dm_channel_id: 'd1', caller });
    ok.store.calls.acceptDmCall();
    await ok.frame('dm_call_accepted', { dm_channel_id: 'd1', ...ok.token });
    expect(ok.store.dmCall).toEqual({ dm_channel_id: 'd1', startedAt: 1_000 });
    expect(ok.store.isLiveConnected()).toBe(true);
    expect(ok.sounds).toEqual(['ring:start', 'ring:stop', 'self-join']);
    expect(ok.rooms.last.connects).toHaveLength(1);

    const failing = setup({ connect: 'fail' });
    failing.store.calls.startDmCall('d1');
    await failing.frame('dm_call_accepted', { dm_channel_id: 'd1', ...failing.token });
    expect(failing.rooms.rooms).toHaveLength(2);
    expect(failing.sent.at(-1)).toBe('dm_call_connect_failed d1 [room_connect] could not establish pc connection');
    expect(failing.store.dmCall).toBeNull();
    await failing.frame('dm_call_failed', { dm_channel_id: 'd1', code: 'peer_connect_failed', message: '' });
    expect(failing.store.calls.dmCallError).toBe('Call failed to connect');
  });

  it('an acceptance taken by another session of the user stops the ring without connecting', async () => {
    const { store, frame, rooms, sounds } = setup();
    await frame('dm_call_incoming', { dm_channel_id: 'd1', caller });
    await frame('dm_call_accepted', { dm_channel_id: 'd1', token: 't', url: 'u', e2ee_key: '' });
    expect(store.calls.incomingCall).toBeNull();
    expect(sounds).toEqual(['ring:start', 'ring:stop']);
    expect(rooms.rooms).toHaveLength(0);
  });

  it('an end of another conversation leaves the current and the incoming call alone', async () => {
    const { store, frame } = setup();
    store.calls.startDmCall('d1');
    await frame('dm_call_incoming', { dm_channel_id: 'd2', caller });
    await frame('dm_call_ended', { dm_channel_id: 'd3' });
    expect([store.dmCall?.dm_channel_id, store.calls.incomingCall?.dm_channel_id]).toEqual(['d1', 'd2']);
  });

  it('connecting a call leaves the voice channel first', async () => {
    const { store, sent, join, frame, token } = setup();
    await join('c1');
    store.calls.startDmCall('d1');
    await frame('dm_call_accepted', { dm_channel_id: 'd1', ...token });
    expect(store.currentChannelId).toBeNull();
    expect(sent).toEqual(['voice_join c1', 'dm_call_start d1', 'voice_leave']);
    expect(store.dmCall?.startedAt).toBe(1_000);
  });

  it.each([
    ['callee_offline', '', 'User is offline'],
    ['caller_busy', '', 'You are already in another call'],
    ['something_new', 'Server said no', 'Server said no'],
    ['something_new', '', 'Call failed']
  ])('failure %s shows %s', async (code, message, text) => {
    const { store, frame } = setup();
    store.calls.startDmCall('d1');
    await frame('dm_call_failed', { dm_channel_id: 'd1', code, message });
    expect(store.calls.dmCallError).toBe(text);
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
