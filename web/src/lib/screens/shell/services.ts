// What runs while the workspace shows: the badge announcements, held and later deep links, and the
// update schedule. Returns the stop for when the workspace goes (sign-out).
//
// Usage (Workspace): $effect(() => startWorkspaceServices());

import { goto } from '$app/navigation';
import { apiClient } from '$lib/api/client';
import { linkInAddress } from '$lib/links/links';
import { badgesStore } from '$lib/stores/badges/badges.svelte';
import { deepLinks, hostLinkSource } from '$lib/stores/deep-links/deep-links.svelte';
import { serverStore } from '$lib/stores/servers/servers.svelte';
import { uiStore } from '$lib/stores/ui/ui.svelte';
import { updateStore } from '$lib/stores/updates/updates.svelte';
import '$lib/stores/read-status/join-positions';

deepLinks.connect({
  ...hostLinkSource,
  offerInvite: (code) => uiStore.openDialog({ kind: 'addServer', mode: 'join', code }),
  openEvent: async (eventId) => {
    const event = await apiClient.events.get(eventId);
    serverStore.setActive(event.server_id);
    uiStore.switchToServers();
    uiStore.openDialog({ kind: 'events', focusEventId: event.id, editor: null });
  }
});

// Listening starts with the page, so a link opened on the sign-in screen is held, not lost.
if (typeof window !== 'undefined') void deepLinks.init();

export function startWorkspaceServices(): () => void {
  badgesStore.init();
  // A page opened on a link's address shows "/" once the link is taken, so a reload does not offer it again.
  if (linkInAddress(location.href)) void goto('/', { replaceState: true });
  deepLinks.setReady(true);
  void updateStore.maybeAutoInstallMac();
  const stopUpdates = updateStore.startSchedule();
  return () => {
    deepLinks.setReady(false);
    stopUpdates();
  };
}
