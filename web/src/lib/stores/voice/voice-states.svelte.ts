// Who is in which voice channel, as the chat server reports it: a list of voice states per channel,
// kept from the gateway's updates, removals and whole lists. A user is in one channel at a time, so
// an update anywhere takes him out of every other list; a list that empties is dropped. The voice
// store owns one and decides what the changes mean for the own channel (sounds, a stale own state).
//
// Usage:
//   const states = new VoiceStates();
//   if (states.update(state)) ...        // true when the user arrived in that channel
//   states.forChannel(channelId);  states.forUser(userId, serverId);

import type { VoiceState } from '$lib/wire/generated';

export class VoiceStates {
  byChannel = $state<Record<string, VoiceState[]>>({});

  forChannel(channelId: string | null): VoiceState[] {
    return channelId ? (this.byChannel[channelId] ?? []) : [];
  }

  forUser(userId: string, serverId?: string): VoiceState | null {
    for (const list of Object.values(this.byChannel)) {
      const found = list.find((state) => state.user_id === userId && (serverId === undefined || state.server_id === serverId));
      if (found) return found;
    }
    return null;
  }

  /** Sets a user's state in its channel and takes him out of the others; true when he was not in it. */
  update(state: VoiceState): boolean {
    const next: Record<string, VoiceState[]> = {};
    let arrived = false;
    for (const [channelId, list] of Object.entries(this.byChannel)) {
      if (channelId === state.channel_id) continue;
      const kept = list.filter((entry) => entry.user_id !== state.user_id);
      if (kept.length > 0) next[channelId] = kept;
    }
    const list = [...(this.byChannel[state.channel_id] ?? [])];
    const at = list.findIndex((entry) => entry.user_id === state.user_id);
    if (at >= 0) list[at] = state;
    else {
      list.push(state);
      arrived = true;
    }
    next[state.channel_id] = list;
    this.byChannel = next;
    return arrived;
  }

  /** Takes a user out of a channel; true when he was in it. */
  remove(userId: string, channelId: string): boolean {
    const list = this.byChannel[channelId] ?? [];
    const present = list.some((entry) => entry.user_id === userId);
    const kept = list.filter((entry) => entry.user_id !== userId);
    const next = { ...this.byChannel };
    if (kept.length > 0) next[channelId] = kept;
    else delete next[channelId];
    this.byChannel = next;
    return present;
  }

  replaceAll(states: readonly VoiceState[]): void {
    const next: Record<string, VoiceState[]> = {};
    for (const state of states) (next[state.channel_id] ??= []).push(state);
    this.byChannel = next;
  }

  /** A user's new name and picture, in every state of his. */
  updateProfile(userId: string, displayName: VoiceState['display_name'], avatar: VoiceState['avatar']): void {
    for (const list of Object.values(this.byChannel)) {
      for (const state of list) {
        if (state.user_id !== userId) continue;
        state.display_name = displayName;
        state.avatar = avatar;
      }
    }
  }

  clear(): void {
    this.byChannel = {};
  }
}
