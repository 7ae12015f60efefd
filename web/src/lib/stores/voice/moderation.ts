// Moving members of a server between its voice channels, or out of voice altogether, for those with
// the right to: the chat server checks the right and tells the moved member's clients to follow.
// The voice store owns one.
//
// Usage:
//   const moderation = new VoiceModeration({ moveMember: (s, u, c) => apiClient.voice.moveMember(s, u, c) });
//   await moderation.moveMember(serverId, userId, channelId);  await moderation.disconnectMember(serverId, userId);

export interface VoiceModerationDeps {
  /** Moves a member to a voice channel, or out of voice with null. */
  moveMember(serverId: string, userId: string, channelId: string | null): Promise<unknown>;
}

export class VoiceModeration {
  private readonly deps: VoiceModerationDeps;

  constructor(deps: VoiceModerationDeps) {
    this.deps = deps;
  }

  moveMember(serverId: string, userId: string, channelId: string): Promise<unknown> {
    return this.deps.moveMember(serverId, userId, channelId);
  }

  disconnectMember(serverId: string, userId: string): Promise<unknown> {
    return this.deps.moveMember(serverId, userId, null);
  }
}
