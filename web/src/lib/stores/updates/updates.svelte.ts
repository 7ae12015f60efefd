// `updateStore`: application updates through the desktop host's updater ("updater_check",
// "updater_download_and_install" with "updater-download" progress events, then "process_restart"),
// and the schedule the workspace runs while signed in: one check after each boot, one every two
// hours, and one on focus when 30 minutes have passed since the schedule's last check.
//
// Usage:
//   await updateStore.checkForUpdate();
//   if (updateStore.available) await updateStore.downloadAndInstall();
//   const stop = updateStore.startSchedule();   // while the workspace shows; stop() when it goes

import { insideHost, invokeHost, listenHost, logToHost } from '$lib/host/host';
import { workspace } from '$lib/stores/shell/workspace';
import packageInfo from '../../../../package.json';

export const PERIODIC_CHECK_MS = 7_200_000;
export const FOCUS_CHECK_AFTER_MS = 1_800_000;

export const UNREACHABLE_TEXT = "Couldn't reach the update server — check your connection and try again.";
export const FAILED_TEXT = 'Update check failed — try again in a bit.';

const NETWORK_WORDS = ['error sending request', 'connect', 'timed out', 'dns', 'network'];

/** The banner's text for a failed check. */
export function classifyUpdateError(text: string): string {
  const lower = text.toLowerCase();
  return NETWORK_WORDS.some((word) => lower.includes(word)) ? UNREACHABLE_TEXT : FAILED_TEXT;
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'];

/** A download size with one decimal in its largest unit: "0 B", "512.0 B", "1.5 MB". */
export function sizeText(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  const unit = Math.min(SIZE_UNITS.length - 1, Math.floor(Math.log(bytes) / Math.log(1024)));
  return `${(bytes / 1024 ** unit).toFixed(1)} ${SIZE_UNITS[unit]}`;
}

/** Compares dotted versions numerically ("0.8.10" > "0.8.9"); missing parts count as 0. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => v.replace(/^v/i, '').split(/[.+-]/).map((p) => Number.parseInt(p, 10) || 0);
  const left = parts(a);
  const right = parts(b);
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const diff = (left[i] ?? 0) - (right[i] ?? 0);
    if (diff !== 0) return Math.sign(diff);
  }
  return 0;
}

export interface FoundUpdate {
  version: string;
  currentVersion?: string;
  notes?: string | null;
  date?: string | null;
}

type ProgressEvent = { event: 'Started'; data?: { contentLength?: number | null } } | { event: 'Progress'; data?: { chunkLength?: number } } | { event: 'Finished' };

export interface UpdateDeps {
  insideHost: () => boolean;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  log: (message: string) => void;
  platform: () => string;
  now: () => number;
  setInterval: (fn: () => void, ms: number) => () => void;
  onFocus: (fn: () => void) => () => void;
}

const defaultDeps = (): UpdateDeps => ({
  insideHost,
  invoke: invokeHost,
  listen: listenHost,
  log: (message) => logToHost('warn', message),
  platform: () => (typeof navigator === 'undefined' ? '' : navigator.platform),
  now: () => Date.now(),
  setInterval: (fn, ms) => {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
  onFocus: (fn) => {
    window.addEventListener('focus', fn);
    return () => window.removeEventListener('focus', fn);
  }
});

export class UpdateStore {
  available = $state(false);
  version = $state('');
  notes = $state('');
  checking = $state(false);
  downloading = $state(false);
  progress = $state(0);
  contentLength = $state(0);
  downloaded = $state(0);
  installing = $state(false);
  error = $state('');
  dismissed = $state(false);

  private pending: FoundUpdate | null = null;
  private autoInstallRan = false;
  private lastScheduledCheck = 0;

  constructor(private readonly deps: UpdateDeps = defaultDeps()) {}

  /** Only the desktop host can look for and install updates; a browser loads what its server serves. */
  get canCheck(): boolean {
    return this.deps.insideHost();
  }

  async checkForUpdate(): Promise<void> {
    this.error = '';
    if (!this.deps.insideHost()) return;
    this.checking = true;
    try {
      const found = (await this.deps.invoke('updater_check')) as FoundUpdate | null;
      const current = found?.currentVersion ?? packageInfo.version;
      if (found && typeof found.version === 'string' && compareVersions(found.version, current) > 0) {
        this.pending = found;
        this.available = true;
        this.version = found.version;
        this.notes = typeof found.notes === 'string' ? found.notes : '';
        this.dismissed = false;
      }
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error);
      console.warn('Update check failed:', text);
      this.deps.log(`update check failed: ${text}`);
      this.error = classifyUpdateError(text);
    } finally {
      this.checking = false;
    }
  }

  /** Once per page on macOS: an update found at start installs itself. */
  async maybeAutoInstallMac(): Promise<void> {
    if (this.autoInstallRan || !this.deps.platform().toLowerCase().includes('mac')) return;
    this.autoInstallRan = true;
    await this.checkForUpdate();
    if (this.available && !this.downloading && !this.installing) await this.downloadAndInstall();
  }

  async downloadAndInstall(): Promise<void> {
    if (!this.pending) return;
    this.downloading = true;
    this.progress = 0;
    this.downloaded = 0;
    this.contentLength = 0;
    this.error = '';
    const stop = this.deps.listen('updater-download', (payload) => this.onProgress(payload as ProgressEvent));
    try {
      await this.deps.invoke('updater_download_and_install');
      this.downloading = false;
      this.installing = true;
      await this.deps.invoke('process_restart');
    } catch (error) {
      this.downloading = false;
      this.installing = false;
      this.error = error instanceof Error && error.message ? error.message : 'Update failed';
    } finally {
      stop();
    }
  }

  dismiss(): void {
    this.dismissed = true;
  }

  /**
   * The signed-in schedule (the check right after the boot comes from the shell); returns its stop.
   * The 30 minutes of the focus rule count from here, the moment the session became ready.
   */
  startSchedule(): () => void {
    const scheduled = () => {
      if (this.available || this.downloading || this.installing) return;
      this.lastScheduledCheck = this.deps.now();
      void this.checkForUpdate();
    };
    this.lastScheduledCheck = this.deps.now();
    const stopPeriodic = this.deps.setInterval(scheduled, PERIODIC_CHECK_MS);
    const stopFocus = this.deps.onFocus(() => {
      if (this.deps.now() - this.lastScheduledCheck >= FOCUS_CHECK_AFTER_MS) scheduled();
    });
    return () => {
      stopPeriodic();
      stopFocus();
    };
  }

  private onProgress(event: ProgressEvent): void {
    if (event?.event === 'Started') this.contentLength = Number(event.data?.contentLength) || 0;
    else if (event?.event === 'Progress') {
      this.downloaded += Number(event.data?.chunkLength) || 0;
      if (this.contentLength > 0) this.progress = this.downloaded / this.contentLength;
    } else if (event?.event === 'Finished') this.progress = 1;
  }
}

export const updateStore = new UpdateStore();
workspace.checkForUpdate = () => updateStore.checkForUpdate();
