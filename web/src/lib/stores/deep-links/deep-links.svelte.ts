// Invite and event links: the "tovik://" links the desktop host hands over, and in a browser the
// page's own address when it is such a link ("https://chat.example/invite/CODE" opens the client on
// that link), checked against their patterns and held in local storage until the workspace is
// booted and signed in.
//
// An invite link never joins by itself: it opens the join dialog with the code filled in and its
// preview shown, and the user confirms there. An event link opens the events panel on that event.
//
// Usage:
//   deepLinks.init();                // once per page, when the workspace mounts
//   deepLinks.setReady(true);        // at the end of a boot; false when the session ends
//   deepLinks.handle('tovik://invite/AbC123');

import { insideHost, invokeHost, listenHost } from '$lib/host/host';
import { linkInAddress, type Link } from '$lib/links/links';
import { storage } from '$lib/storage';

export const PENDING_INVITE_KEY = 'tovik:pendingInvite';
export const PENDING_EVENT_KEY = 'tovik:pendingEvent';

export type DeepLink = Link;

export function parseDeepLink(url: string): DeepLink {
  return linkInAddress(url);
}

export interface DeepLinkDeps {
  insideHost: () => boolean;
  startLinks: () => Promise<unknown>;
  subscribe: (handler: (payload: unknown) => void) => () => void;
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  /** Opens the join dialog with the code and its preview; joining waits for the user. */
  offerInvite: (code: string) => void;
  openEvent: (eventId: string) => Promise<void>;
  /** A browser page's address when it is an invite or event link, read once at start. */
  takePageLink?: () => string | null;
}

export class DeepLinks {
  private ready = false;
  private started = false;
  private deps: DeepLinkDeps | null;

  constructor(deps: DeepLinkDeps | null = null) {
    this.deps = deps;
  }

  /** The stores that act on links plug in here (the page wires the real ones at start). */
  connect(deps: DeepLinkDeps): void {
    this.deps = deps;
  }

  async init(): Promise<void> {
    const deps = this.deps;
    if (this.started || !deps) return;
    if (!deps.insideHost()) {
      this.started = true;
      const link = deps.takePageLink?.();
      if (link) this.handle(link);
      return;
    }
    this.started = true;
    try {
      const links = await deps.startLinks();
      if (Array.isArray(links)) for (const link of links) if (typeof link === 'string') this.handle(link);
      deps.subscribe((payload) => {
        const links = Array.isArray(payload) ? payload : [payload];
        for (const link of links) if (typeof link === 'string') this.handle(link);
      });
    } catch (error) {
      console.error('[deep-link] Failed to initialize deep link handling:', error);
    }
  }

  handle(url: string): void {
    const deps = this.deps;
    if (!deps) return;
    const link = parseDeepLink(url);
    if (link?.kind === 'invite') {
      if (this.ready) deps.offerInvite(link.code);
      else deps.storage.set(PENDING_INVITE_KEY, link.code);
    } else if (link?.kind === 'event') {
      if (this.ready) void this.open(link.id);
      else deps.storage.set(PENDING_EVENT_KEY, link.id);
    } else {
      console.warn('[deep-link] Ignoring unrecognized deep link:', url);
    }
  }

  setReady(ready: boolean): void {
    const was = this.ready;
    this.ready = ready;
    const deps = this.deps;
    if (!ready || was || !deps) return;
    const invite = deps.storage.get(PENDING_INVITE_KEY);
    if (invite !== null) {
      deps.storage.remove(PENDING_INVITE_KEY);
      if (parseDeepLink(`tovik://invite/${invite}`)) deps.offerInvite(invite);
    }
    const event = deps.storage.get(PENDING_EVENT_KEY);
    if (event !== null) {
      deps.storage.remove(PENDING_EVENT_KEY);
      if (parseDeepLink(`tovik://event/${event}`)) void this.open(event);
    }
  }

  private async open(eventId: string): Promise<void> {
    try {
      await this.deps?.openEvent(eventId);
    } catch (error) {
      console.error('[deep-link] Failed to open event from deep link:', error);
    }
  }
}

export const deepLinks = new DeepLinks();

/** A browser page opened on a link's address: that address (the workspace then moves the page to "/"). */
function takePageLink(): string | null {
  if (typeof location === 'undefined' || !linkInAddress(location.href)) return null;
  return location.href;
}

/** The host's side: the links that started the app and the ones opened later; in a browser the page's address. */
export const hostLinkSource = {
  insideHost,
  takePageLink,
  startLinks: () => invokeHost('deep_link_get_current'),
  subscribe: (handler: (payload: unknown) => void) => listenHost('deep-link://new-url', handler),
  storage
};
