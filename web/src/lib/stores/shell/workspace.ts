// What the shell's boot loads and starts. The stores of the workspace fill these in when they are
// created (servers with their rail layout, direct conversations, friends, reports, the active
// server's channels, the active conversation's messages, idle detection, the update check); until a
// store is there its step is empty.
//
// Usage (in a store module):
//   workspace.loaders.push(() => serverStore.load());
//   workspace.activeServerId = () => serverStore.activeId;

export interface Workspace {
  /** Loaded together after the user check: servers and layout, conversations, friends, reports. */
  loaders: (() => Promise<unknown>)[];
  activeServerId(): string | null;
  loadChannels(serverId: string): Promise<unknown>;
  activeChannelId(): string | null;
  activeDmId(): string | null;
  loadMessages(channelOrDmId: string): Promise<unknown>;
  hasServers(): boolean;
  showHome(): void;
  startIdleDetection(): void;
  /** First-run device work after boot (asks for microphone access once per installation). */
  afterBoot(): Promise<unknown>;
  checkForUpdate(): Promise<unknown>;
}

export const workspace: Workspace = {
  loaders: [],
  activeServerId: () => null,
  loadChannels: async () => {},
  activeChannelId: () => null,
  activeDmId: () => null,
  loadMessages: async () => {},
  hasServers: () => false,
  showHome: () => {},
  startIdleDetection: () => {},
  afterBoot: async () => {},
  checkForUpdate: async () => {}
};
