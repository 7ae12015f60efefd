// The tiles of the voice channel view, in order: the own screen, the own camera, then per voice
// state a stream tile, a camera tile (both when both), otherwise a participant tile; the own
// participant tile is left out while an own screen or camera tile is shown.

import type { VoiceState } from '$lib/wire/generated';

export type Tile =
  | { kind: 'self-stream'; feed: 'screen' | 'camera'; userId: string; displayName: string; avatar: string | null }
  | { kind: 'stream' | 'camera' | 'participant'; userId: string; displayName: string; avatar: string | null };

export interface TileInputs {
  states: readonly VoiceState[];
  myId: string | null;
  sharingScreen: boolean;
  cameraOn: boolean;
  screenSharers: readonly string[];
  cameraSharers: readonly string[];
}

export function voiceTiles(input: TileInputs): Tile[] {
  const tiles: Tile[] = [];
  const me = input.myId;
  const mine = input.states.find((state) => state.user_id === me);
  const myName = 'You';
  if (me && input.sharingScreen) tiles.push({ kind: 'self-stream', feed: 'screen', userId: me, displayName: myName, avatar: mine?.avatar ?? null });
  if (me && input.cameraOn) tiles.push({ kind: 'self-stream', feed: 'camera', userId: me, displayName: myName, avatar: mine?.avatar ?? null });
  const ownFeeds = tiles.length > 0;
  for (const state of input.states) {
    const base = { userId: state.user_id, displayName: state.display_name || state.username || 'Unknown', avatar: state.avatar };
    const own = state.user_id === me;
    const streams = !own && input.screenSharers.includes(state.user_id);
    const camera = !own && input.cameraSharers.includes(state.user_id);
    if (streams) tiles.push({ kind: 'stream', ...base });
    if (camera) tiles.push({ kind: 'camera', ...base });
    if (!streams && !camera && !(own && ownFeeds)) tiles.push({ kind: 'participant', ...base });
  }
  return tiles;
}

/** "1 person connected", "3 people connected" or "No one is currently in voice". */
export function occupancyText(count: number): string {
  if (count === 0) return 'No one is currently in voice';
  return `${count} ${count === 1 ? 'person' : 'people'} connected`;
}
