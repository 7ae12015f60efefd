// Pieces of the voice channels in the channel sidebar: how long a channel has had company, and when
// joining a channel first asks whether to switch to the AFK channel.
//
// Usage:
//   voiceElapsed(voiceStore.getVoiceStatesForChannel(channelId), Date.now())   // "1:05:09" or null
//   asksBeforeJoining(channelId, voiceStore.afkChannelIds, inChannelId, storage.get(AFK_CONFIRM_KEY) === 'true')

/** "true" once the user chose not to be asked again before switching to an AFK channel. */
export const AFK_CONFIRM_KEY = 'tovik:afkConfirmDismissed';

/** A span as hours, minutes and seconds: "0:00:07", "1:05:09"; negative spans count as none. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return `${hours}:${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`;
}

/** The time since the earliest join among the users in a channel; null when nobody has a join time. */
export function voiceElapsed(states: readonly { joined_at: string }[], now: number): string | null {
  let earliest = Infinity;
  for (const state of states) {
    const joined = state.joined_at ? Date.parse(state.joined_at) : NaN;
    if (joined < earliest) earliest = joined;
  }
  return earliest === Infinity ? null : formatElapsed(now - earliest);
}

/**
 * Whether joining the channel first asks "You sure?": only for an AFK channel while the user is in
 * another voice channel, and not once the user chose not to be asked again.
 */
export function asksBeforeJoining(channelId: string, afkChannelIds: readonly string[], inChannelId: string | null, dismissed: boolean): boolean {
  return !dismissed && inChannelId !== null && inChannelId !== channelId && afkChannelIds.includes(channelId);
}
