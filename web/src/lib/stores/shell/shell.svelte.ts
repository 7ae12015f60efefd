// `shellStore`: which full-window screen the main window shows, and the timed boot sequence that
// runs after a sign-in or a restored session.
//
// Screen choice, first match wins: boot screen; "Connection failed" (signed in, boot failed); the
// workspace (signed in, ready); the second-factor prompt; e-mail verification; password reset;
// registration; sign-in.
//
// Boot: "establishing connection...", "authenticating identity...", the user check (GET /auth/me;
// an unverified address goes to verification instead), "loading workspace..." with the workspace's
// loads, "synchronizing channels..." / "loading messages..." for the active server, channel or
// conversation, "arming subsystems...", "ready.", shown for at least 900 ms with 75 ms between lines.
// Every step first checks that its run is still current (its generation, and still signed in).
// The user check and the workspace's loads that the server's rate limit refuses are tried again
// after the time it names, with a line saying so.
//
// Usage (AppShell):
//   $effect(() => shellStore.follow(authStore.isAuthenticated));
//   {#if shellStore.screen === 'boot'} <BootScreen lines={shellStore.lines} /> ...

import { apiClient } from '$lib/api/client';
import { SESSION_EXPIRED } from '$lib/api/fetch';
import { retryWhenLimited, type LimitedWait, type RetryOptions } from '$lib/api/limited';
import { authStore, type AuthStore } from '$lib/stores/auth/auth.svelte';
import type { User } from '$lib/wire/generated';
import { workspace as defaultWorkspace, type Workspace } from './workspace';

export type Screen = 'boot' | 'failed' | 'workspace' | 'two-factor' | 'verify-email' | 'reset' | 'register' | 'login';

export const BOOT_LINE_PAUSE_MS = 75;
export const BOOT_MIN_MS = 900;
export const AFTER_BOOT_LIMIT_MS = 3000;

export interface ShellDeps {
  auth: Pick<AuthStore, 'isAuthenticated' | 'pending2FA' | 'user' | 'applyUser' | 'logout'>;
  me: () => Promise<User>;
  workspace: Workspace;
  wait: (ms: number) => Promise<void>;
  now: () => number;
  /** A number in [0, 1) that spreads retries after a rate limit. */
  random: () => number;
}

/** The boot line of a wait for the rate limit. */
export const waitLine = (wait: LimitedWait) => `${wait.text} Trying again in ${wait.seconds} s...`;

const defaultDeps = (): ShellDeps => ({
  auth: authStore,
  me: apiClient.auth.me,
  workspace: defaultWorkspace,
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
  random: Math.random
});

export class ShellStore {
  showRegister = $state(false);
  showForgot = $state(false);
  booting = $state(false);
  ready = $state(false);
  bootFailed = $state(false);
  needsVerification = $state(false);
  lines = $state<string[]>([]);
  /** The server, channel and conversation active when boot finished, then as last followed. */
  bootedIds = $state<{ server: string | null; channel: string | null; dm: string | null }>({
    server: null,
    channel: null,
    dm: null
  });

  private generation = 0;
  private wasSignedIn = false;
  private readonly deps: ShellDeps;

  constructor(deps: ShellDeps = defaultDeps()) {
    this.deps = deps;
  }

  get screen(): Screen {
    const signedIn = this.deps.auth.isAuthenticated;
    if (this.booting) return 'boot';
    if (signedIn && this.bootFailed) return 'failed';
    if (signedIn && this.ready) return 'workspace';
    if (this.deps.auth.pending2FA) return 'two-factor';
    if (this.needsVerification) return 'verify-email';
    if (this.showForgot) return 'reset';
    if (this.showRegister) return 'register';
    return 'login';
  }

  /** Called whenever the session or the flags change: starts a boot when one is due. */
  follow(signedIn: boolean): void {
    if (!signedIn) {
      if (this.wasSignedIn) this.signedOut();
      this.wasSignedIn = false;
      return;
    }
    this.wasSignedIn = true;
    if (this.needsVerification && this.deps.auth.user?.email_verified) {
      this.needsVerification = false;
    }
    if (!this.ready && !this.booting && !this.needsVerification && !this.bootFailed) void this.boot();
  }

  /**
   * After boot: a newly active server loads its channels (forced), a newly active channel or
   * conversation its messages. What was active when boot ended, and a change to none, load nothing.
   */
  followActive(): void {
    if (!this.ready) return;
    const { workspace } = this.deps;
    const now = { server: workspace.activeServerId(), channel: workspace.activeChannelId(), dm: workspace.activeDmId() };
    const seen = this.bootedIds;
    if (now.server === seen.server && now.channel === seen.channel && now.dm === seen.dm) return;
    this.bootedIds = now;
    const report = (error: unknown) => console.error('[AppShell] Failed to load after a switch:', error);
    if (now.server && now.server !== seen.server) workspace.loadChannels(now.server).catch(report);
    if (now.channel && now.channel !== seen.channel) workspace.loadMessages(now.channel).catch(report);
    if (now.dm && now.dm !== seen.dm) workspace.loadMessages(now.dm).catch(report);
  }

  retry(): void {
    this.bootFailed = false;
    this.follow(this.deps.auth.isAuthenticated);
  }

  /** Signing out aborts a running boot and clears every flag. */
  signedOut(): void {
    this.generation += 1;
    this.showRegister = this.showForgot = this.booting = this.ready = this.bootFailed = this.needsVerification = false;
    this.lines = [];
    this.bootedIds = { server: null, channel: null, dm: null };
  }

  async boot(): Promise<void> {
    const { auth, workspace, wait, now } = this.deps;
    const run = ++this.generation;
    const current = () => run === this.generation && auth.isAuthenticated;
    const started = now();
    this.booting = true;
    this.ready = false;
    this.lines = [];
    const line = (text: string) => this.addLine(text);

    line('establishing connection...');
    await wait(BOOT_LINE_PAUSE_MS);
    if (!current()) return;
    line('authenticating identity...');
    const limited: RetryOptions = {
      onWait: (wait) => {
        if (wait && current()) line(waitLine(wait));
      },
      stillWanted: current,
      sleep: wait,
      random: this.deps.random
    };

    let user: User;
    try {
      user = await retryWhenLimited(() => this.deps.me(), limited);
    } catch (error) {
      if (!current()) return;
      this.booting = false;
      if (error instanceof Error && error.message === SESSION_EXPIRED) {
        if (auth.isAuthenticated) await auth.logout();
        return;
      }
      console.error('[AppShell] Auth check failed during boot:', error);
      this.bootFailed = true;
      return;
    }
    if (!current()) return;
    auth.applyUser(user);
    if (user.email && !user.email_verified) {
      this.booting = false;
      this.needsVerification = true;
      return;
    }

    try {
      line('loading workspace...');
      await wait(BOOT_LINE_PAUSE_MS);
      if (!current()) return;
      await retryWhenLimited(() => this.loadWorkspace(current), limited);
    } catch (error) {
      if (!current()) return;
      console.error('[AppShell] Failed to load workspace during boot:', error);
      this.booting = false;
      this.bootFailed = true;
      return;
    }
    if (!current()) return;

    line('arming subsystems...');
    await wait(BOOT_LINE_PAUSE_MS);
    if (!current()) return;
    line('ready.');
    const left = BOOT_MIN_MS - (now() - started);
    if (left > 0) await wait(left);
    if (!current()) return;

    this.bootedIds = { server: workspace.activeServerId(), channel: workspace.activeChannelId(), dm: workspace.activeDmId() };
    this.booting = false;
    this.ready = true;
    workspace.startIdleDetection();
    void this.afterBoot(current);
  }

  private addLine(text: string): void {
    this.lines = [...this.lines, text];
  }

  /** The workspace's loads, then the active server's channels and the active conversation's messages. */
  private async loadWorkspace(current: () => boolean): Promise<void> {
    const { workspace } = this.deps;
    const line = (text: string) => this.addLine(text);
    await Promise.all(workspace.loaders.map((load) => load()));
    if (!current()) return;
    const serverId = workspace.activeServerId();
    const dmId = workspace.activeDmId();
    if (serverId) {
      line('synchronizing channels...');
      await workspace.loadChannels(serverId);
      const channelId = workspace.activeChannelId();
      if (channelId && current()) {
        line('loading messages...');
        await workspace.loadMessages(channelId);
      }
    } else if (dmId) {
      line('loading messages...');
      await workspace.loadMessages(dmId);
    } else if (!workspace.hasServers()) {
      workspace.showHome();
    }
  }

  private async afterBoot(current: () => boolean): Promise<void> {
    const { workspace, wait } = this.deps;
    await Promise.race([workspace.afterBoot().catch(() => {}), wait(AFTER_BOOT_LIMIT_MS)]);
    if (current()) await workspace.checkForUpdate().catch(() => {});
  }
}

export const shellStore = new ShellStore();
