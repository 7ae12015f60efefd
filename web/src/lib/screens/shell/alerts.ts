// What makes a sound or a desktop notification outside the voice store: new messages from others
// (the "dm" cue when the conversation is not on screen; a toast for direct messages and mentions)
// and incoming friend requests.
//
// Usage (once, at start):
//   installAlerts();

import { friendStore } from '$lib/stores/friends/friends.svelte';
import { messageStore, type Incoming } from '$lib/stores/messages/messages.svelte';
import { dmStore } from '$lib/stores/dms/dms.svelte';
import { wsClient } from '$lib/ws/client';
import { notificationService } from '$lib/sounds/notifications.svelte';
import { soundService } from '$lib/sounds/sounds';

export interface AlertDeps {
  isDirect: (channelId: string) => boolean;
  isFriend: (userId: string) => boolean;
  dmFrom: () => 'everyone' | 'friends';
  play: (name: 'dm') => void;
  notify: (kind: 'dms' | 'mentions', title: string, body: string) => void;
}

/** The sound and the notification of one incoming message from someone else. */
export function alertForMessage(incoming: Incoming, deps: AlertDeps): void {
  const { message } = incoming;
  if (deps.isDirect(message.channel_id)) {
    if (!incoming.onScreen) deps.play('dm');
    if (deps.dmFrom() === 'friends' && !deps.isFriend(message.author_id)) return;
    deps.notify('dms', message.author_name, incoming.label);
  } else if (incoming.mentionsMe) {
    if (!incoming.onScreen) deps.play('dm');
    deps.notify('mentions', `${message.author_name} mentioned you`, incoming.label);
  }
}

let installed = false;

export function installAlerts(): void {
  if (installed) return;
  installed = true;
  const deps: AlertDeps = {
    isDirect: (channelId) => dmStore.hasChannel(channelId),
    isFriend: (userId) => friendStore.isFriend(userId),
    dmFrom: () => notificationService.settings.dmFrom,
    play: (name) => soundService.play(name),
    notify: (kind, title, body) => notificationService.notify(kind, title, body)
  };
  messageStore.hooks.incoming.push((incoming) => alertForMessage(incoming, deps));
  wsClient.on('friend_request', ({ data }) =>
    notificationService.notify('friendRequests', data.from_user.display_name || data.from_user.username, 'sent you a friend request')
  );
}
