import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { voiceHarness as setup } from '$lib/stores/voice/testing';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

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
