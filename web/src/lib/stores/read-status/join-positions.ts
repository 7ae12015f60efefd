// Places a server's unread-less channels at the member's join as soon as both the server's channels
// and the member's own `joined_at` (from the member list) are loaded, whichever comes last.
//
// Usage: imported once for its effect (screens/shell/services.ts).

import { authStore } from '$lib/stores/auth/auth.svelte';
import { channelStore } from '$lib/stores/channels/channels.svelte';
import { memberStore } from '$lib/stores/members/members.svelte';
import { readStatusStore } from './read-status.svelte';

function placeServer(serverId: string): void {
  const me = authStore.user?.id;
  const joinedAt = me ? memberStore.findMember(serverId, me)?.joined_at : undefined;
  const channels = channelStore.channels[serverId];
  if (joinedAt && channels) void readStatusStore.placeAtJoin(joinedAt, channels);
}

channelStore.hooks.listed.push(placeServer);
memberStore.hooks.loaded.push(placeServer);
