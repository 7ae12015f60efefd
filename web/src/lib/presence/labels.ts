// How a user's presence reads in the DM header, sidebars, friends view, member list and profile.
//
// Usage:
//   const media = mediaActivity(userId, { sharerIds, voiceStates, afkChannelIds });
//   statusLabel(status, media);                       // "Online", "In Voice", ...
//   statusLine({ status, media, activity, statusText });  // { kind, text } or null

export type MediaActivity = 'streaming' | 'voice' | null;

export interface MediaFacts {
  /** Users sharing their screen. */
  sharerIds: ReadonlySet<string> | readonly string[];
  /** Voice states: who is in which channel. */
  voiceStates: readonly { user_id: string; channel_id: string }[];
  /** The AFK channels of the user's servers. */
  afkChannelIds: ReadonlySet<string> | readonly string[];
}

const has = (set: ReadonlySet<string> | readonly string[], id: string) =>
  set instanceof Set ? set.has(id) : (set as readonly string[]).includes(id);

export function mediaActivity(userId: string, facts: MediaFacts): MediaActivity {
  if (has(facts.sharerIds, userId)) return 'streaming';
  const inVoice = facts.voiceStates.some((s) => s.user_id === userId && !has(facts.afkChannelIds, s.channel_id));
  return inVoice ? 'voice' : null;
}

export function statusLabel(status: string, media: MediaActivity): string {
  if (status === 'offline') return 'Offline';
  if (media === 'streaming') return 'Streaming';
  if (media === 'voice') return 'In Voice';
  if (status === 'online') return 'Online';
  if (status === 'away') return 'Away';
  if (status === 'busy') return 'Busy';
  return 'Offline';
}

export interface Activity {
  name: string;
  kind: string;
  artist?: string | null;
}

export function activityText(activity: Activity): string {
  const name = activity.name.trim();
  if (activity.kind === 'listening') {
    const artist = activity.artist?.trim();
    return artist ? `Listening to ${artist} - ${name}` : `Listening to ${name}`;
  }
  return `Playing ${name}`;
}

export type StatusLine = { kind: 'streaming' | 'listening' | 'game' | 'voice' | 'custom'; text: string } | null;

export function statusLine(input: {
  status: string;
  media: MediaActivity;
  activity?: Activity | null;
  statusText?: string | null;
}): StatusLine {
  if (statusLabel(input.status, input.media) === 'Offline') return null;
  const activity = input.activity;
  if (activity && activity.name.trim() !== '') {
    if (activity.kind !== 'listening' && input.media === 'streaming') {
      return { kind: 'streaming', text: `Streaming ${activity.name.trim()}` };
    }
    return { kind: activity.kind === 'listening' ? 'listening' : 'game', text: activityText(activity) };
  }
  if (input.media) return { kind: input.media, text: statusLabel(input.status, input.media) };
  const custom = input.statusText?.trim();
  return custom ? { kind: 'custom', text: custom } : null;
}
