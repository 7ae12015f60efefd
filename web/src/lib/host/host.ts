// The desktop host, reached through the bridge it injects. This is the only module that touches it.
//
// Inside the desktop host, the page (only its top frame, and only when it comes from the host's own
// asset origin) finds one global object installed before any script runs:
//
//   window.__TOVIK_HOST__ = {
//     invoke(command, args?) -> Promise<result>   // a native command
//     listen(event, handler) -> unlisten()        // a host event
//   }
//
// - invoke sends the command name and one object of camelCase arguments (the names of the native
//   command table). The promise resolves with the command's JSON result (null when it returns
//   nothing) and rejects with an Error whose message is the command's error text.
// - listen subscribes to a host event by name ("streaming-stats", "tovik://toast",
//   "deep-link://new-url", ...) and returns the function that ends the subscription; the handler gets
//   the event's JSON payload. How the host delivers events into the object is the host's business.
// - Whether the object is there, checked at the moment of use, is what "runs inside the desktop
//   host" means. Without it the page behaves as a plain browser tab: no keychain (the session's token
//   then lives in memory only), no native toasts or window commands, links open in a new tab.
//
// The browser tests install an object of the same shape before the page loads, recording every
// command and emitting host events.
//
// Usage:
//   if (insideHost()) await invokeHost('focus_main_window');
//   const stop = listenHost('deep-link://new-url', (urls) => ...);
//   await secrets.set('access_token', token);   // keychain; does nothing outside the host

export interface HostBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __TOVIK_HOST__?: HostBridge;
  }
}

function bridge(): HostBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  // Only the top frame speaks to the host; a frame inside the page never reaches it through us.
  if (window.top !== window.self) return undefined;
  return window.__TOVIK_HOST__;
}

export function insideHost(): boolean {
  return bridge() !== undefined;
}

export class NotInsideHostError extends Error {
  constructor(command: string) {
    super(`${command}: not running inside the desktop host`);
  }
}

/** Runs a native command; rejects with the command's error text, or NotInsideHostError. */
export async function invokeHost<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const host = bridge();
  if (!host) throw new NotInsideHostError(command);
  try {
    return (await host.invoke(command, args)) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}

/** Subscribes to a host event; outside the host nothing arrives and the returned function is a no-op. */
export function listenHost(event: string, handler: (payload: unknown) => void): () => void {
  const host = bridge();
  if (!host) return () => {};
  return host.listen(event, handler);
}

/** The two keychain entries the web client keeps. */
export type SecretName = 'access_token' | 'ai_api_key';

/**
 * The operating system's keychain through the host. Outside the host there is none: reads give null
 * and writes do nothing, so secrets stay in memory for the life of the page.
 */
export const secrets = {
  async get(name: SecretName): Promise<string | null> {
    if (!insideHost()) return null;
    const value = await invokeHost<unknown>('get_secret', { name });
    return typeof value === 'string' ? value : null;
  },
  async set(name: SecretName, value: string): Promise<void> {
    if (!insideHost()) return;
    await invokeHost('set_secret', { name, value });
  },
  async delete(name: SecretName): Promise<void> {
    if (!insideHost()) return;
    await invokeHost('delete_secret', { name });
  }
};

/** Forwards one log line to the host's log; never fails and does nothing outside the host. */
export function logToHost(level: 'error' | 'warn' | 'info', message: string): void {
  if (!insideHost()) return;
  invokeHost('log_frontend', { level, message }).catch(() => {});
}

/**
 * Opens an address outside the app: through the host's shell opener inside the host, else in a new
 * browser tab without opener or referrer.
 */
export function openExternal(url: string): void {
  if (insideHost()) {
    invokeHost('shell_open', { url }).catch(() => {});
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

/** The window operations of the title bar; failures are ignored by their callers. */
export const hostWindow = {
  minimize: () => invokeHost('window_minimize'),
  toggleMaximize: () => invokeHost('window_toggle_maximize'),
  close: () => invokeHost('window_close'),
  isMaximized: async () => (await invokeHost<unknown>('window_is_maximized')) === true,
  onResized: (handler: () => void) => listenHost('window-resized', () => handler())
};
