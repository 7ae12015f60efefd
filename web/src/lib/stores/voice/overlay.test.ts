import { describe, expect, it, vi } from 'vitest';
import { VoiceOverlay, type OverlayRoom } from './overlay.svelte';

function setup(channelId: string | null) {
  const calls: [string, unknown][] = [];
  const saved = new Map<string, string>();
  const room: OverlayRoom = {
    currentChannelId: () => channelId,
    statesOf: () => [],
    speakers: () => [],
    sharers: () => [],
    me: () => ({ id: 'me', username: 'me', display_name: 'Me', avatar: null }) as never,
    selfMute: () => false,
    selfDeaf: () => false
  };
  const overlay = new VoiceOverlay({
    room,
    storage: { get: (k) => saved.get(k) ?? null, set: (k, v) => void saved.set(k, v) },
    host: { inside: () => true, invoke: async (command, args) => void calls.push([command, args ?? null]) },
    timings: { overlaySyncMs: 100, badgeMs: 5_200 }
  });
  return { overlay, calls, saved };
}

describe('voice overlay window', () => {
  it('shows the payload once the changes settle, takes a badge while shown, and hides when switched off', async () => {
    vi.useFakeTimers();
    try {
      const { overlay, calls, saved } = setup('c1');
      overlay.setOverlayEnabled(true);
      expect(saved.get('tovik:voiceOverlay')).toBe('true');
      expect(overlay.flashBadgeOnOverlay('🏅', 'T', 'B', '#fff')).toBe(false);
      overlay.scheduleSync();
      overlay.scheduleSync();
      await vi.advanceTimersByTimeAsync(100);
      expect(calls).toEqual([['show_voice_overlay', { payload: { participants: [expect.objectContaining({ id: 'me', name: 'Me' })], badge: null } }]]);

      expect(overlay.flashBadgeOnOverlay('🏅', 'T', 'B', '#fff')).toBe(true);
      await vi.advanceTimersByTimeAsync(100);
      expect(calls.at(-1)).toEqual(['show_voice_overlay', { payload: expect.objectContaining({ badge: { emoji: '🏅', title: 'T', blurb: 'B', color: '#fff' } }) }]);

      overlay.setOverlayEnabled(false);
      overlay.scheduleSync();
      await vi.advanceTimersByTimeAsync(100);
      expect(calls.at(-1)).toEqual(['hide_voice_overlay', null]);
      const count = calls.length;
      overlay.scheduleSync();
      await vi.advanceTimersByTimeAsync(100);
      expect(calls).toHaveLength(count);
    } finally {
      vi.useRealTimers();
    }
  });
});
