// A user's presence as the screens show it, read from the stores: the status, what the user does
// with media (streaming now; voice once the voice rooms report their members), the status label and
// the status line with the user's activity.
//
// Usage (in a component, reactive):
//   const label = shownLabel(userId);          // "Online", "Streaming", "Offline", ...
//   const line = shownLine(userId, member?.status_text);

import { activityStore } from '$lib/stores/activity/activity.svelte';
import { presenceStore } from '$lib/stores/presence/presence.svelte';
import { streamPresenceStore } from '$lib/stores/stream-presence/stream-presence.svelte';
import { mediaActivity, statusLabel, statusLine, type MediaActivity, type StatusLine } from '$lib/presence/labels';

export function mediaOf(userId: string): MediaActivity {
  return mediaActivity(userId, { sharerIds: Object.keys(streamPresenceStore.presence), voiceStates: [], afkChannelIds: [] });
}

export function shownLabel(userId: string, status = presenceStore.getStatus(userId)): string {
  return statusLabel(status, mediaOf(userId));
}

export function shownLine(userId: string, statusText: string | null | undefined, status = presenceStore.getStatus(userId)): StatusLine {
  const activity = status === 'offline' ? null : activityStore.get(userId);
  return statusLine({ status, media: mediaOf(userId), activity, statusText });
}
