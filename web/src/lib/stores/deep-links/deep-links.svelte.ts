// "tovik://" links handed over by the desktop host: invite and event links, checked against their
// patterns and held in local storage until the workspace is booted and signed in.
//
// An invite link never joins by itself: it opens the join dialog with the code filled in and its
// preview shown, and the user confirms there. An event link opens the events panel on that event.
//
// Usage:
//   deepLinks.init();                // once per page, when the workspace mounts (inside the host)
//   deepLinks.setReady(true);        // at the end of a boot; false when the session ends
//   deepLinks.handle('tovik://invite/AbC123');

import { insideHost, invokeHost, listenHost } from '$lib/host/host';
import { WEB_DOMAIN } from '$lib/links/links';
import { storage } from '$lib/storage';

export const PENDING_INVITE_KEY = 'tovik:pendingInvite';
export const PENDING_EVENT_KEY = 'tovik:pendingEvent';

const domain = WEB_DOMAIN.replace(/\./g, '\\.');
const INVITE_LINK = /^tovik:\/\/invite\/([A-Za-z0-9_-]{4,64})\/?$/i;
const EVENT_LINK = new RegExp(`^(?:tovik://event/|https?://(?:www\\.)?${domain}/event/)([A-Za-z0-9_-]{16,64})/?$`, 'i');

export type DeepLink = { kind: 'invite'; code: string } | { kind: 'event'; id: string } | null;

export function parseDeepLink(url: string): DeepLink {
  const text = url.trim();
  const invite = INVITE_LINK.exec(text);
  if (invite) return { kind: 'invite', code: invite[1]! };
  const event = EVENT_LINK.exec(text);
  if (event) return { kind: 'event', id: event[1]! };
  return null;
}

export interface DeepLinkDeps {
  insideHost: () => boolean;
  startLinks: () => Promise<unknown>;
  subscribe: (handler: (payload: unknown) => void) => () => void;
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  /** Opens the join dialog with the code and its preview; joining waits for the user. */
  offerInvite: (code: string) => void;
  openEvent: (eventId: string) => Promise<void>;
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
    if (this.started || !deps || !deps.insideHost()) return;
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

/** The host's side: the links that started the app and the ones opened later. */
export const hostLinkSource = {
  insideHost,
  startLinks: () => invokeHost('deep_link_get_current'),
  subscribe: (handler: (payload: unknown) => void) => listenHost('deep-link://new-url', handler),
  storage
};
