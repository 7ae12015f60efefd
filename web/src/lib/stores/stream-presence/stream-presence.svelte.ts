// `streamPresenceStore`: who is sharing a screen in which voice channel, as the gateway pushes it.
//
// Usage:
//   streamPresenceStore.isLive(userId);  streamPresenceStore.forChannel(channelId)

import { userScoped } from '$lib/stores/user-scope';
import type { StreamPresence } from '$lib/wire/generated';
import { wsClient, type WsClient } from '$lib/ws/client';

export class StreamPresenceStore {
  presence = $state<Record<string, StreamPresence>>({});

  constructor(ws: Pick<WsClient, 'on'> = wsClient) {
    ws.on('stream_presence_bulk', ({ data }) => {
      this.presence = Object.fromEntries(data.map((entry) => [entry.user_id, entry]));
    });
    ws.on('stream_presence_update', ({ data }) => {
      this.presence[data.user_id] = data;
    });
    ws.on('stream_presence_remove', ({ data }) => {
      if (data.user_id in this.presence) delete this.presence[data.user_id];
    });
  }

  isLive(userId: string): boolean {
    return userId in this.presence;
  }

  get(userId: string): StreamPresence | null {
    return this.presence[userId] ?? null;
  }

  forChannel(channelId: string): StreamPresence[] {
    return Object.values(this.presence).filter((entry) => entry.channel_id === channelId);
  }

  clear(): void {
    this.presence = {};
  }
}

export const streamPresenceStore = userScoped('stream presence', new StreamPresenceStore());
