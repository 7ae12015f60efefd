// A stand-in of the desktop host for the browser tests: the same bridge object the host injects
// (window.__TOVIK_HOST__ with invoke and listen), installed into the top frame before any page
// script runs. Native commands are answered here in the test process, so its keychain survives page
// reloads; every command is recorded, and emit() delivers a host event to the page.

import type { BrowserContext, Page } from 'playwright-core';

export interface HostCall {
  command: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

const SECRET_NAMES = new Set(['access_token', 'ai_api_key']);

export class FakeHost {
  readonly calls: HostCall[] = [];
  readonly keychain = new Map<string, string>();
  private readonly handlers = new Map<string, Handler>();

  private constructor() {
    this.handlers.set('set_secret', ({ name, value }) => {
      this.checkName(name);
      this.keychain.set(String(name), String(value));
      return null;
    });
    this.handlers.set('get_secret', ({ name }) => {
      this.checkName(name);
      return this.keychain.get(String(name)) ?? null;
    });
    this.handlers.set('delete_secret', ({ name }) => {
      this.checkName(name);
      this.keychain.delete(String(name));
      return null;
    });
  }

  static async install(context: BrowserContext): Promise<FakeHost> {
    const host = new FakeHost();
    await context.exposeBinding('__tovikFakeHostInvoke', (_source, command: string, args: Record<string, unknown>) =>
      host.answer(command, args ?? {})
    );
    await context.addInitScript(() => {
      if (window.top !== window.self) return;
      const listeners = new Map<string, Set<(payload: unknown) => void>>();
      const invoke = (window as unknown as { __tovikFakeHostInvoke: (c: string, a: unknown) => Promise<unknown> })
        .__tovikFakeHostInvoke;
      Object.defineProperty(window, '__TOVIK_HOST__', {
        value: Object.freeze({
          invoke: (command: string, args?: Record<string, unknown>) => invoke(command, args ?? {}),
          listen(event: string, handler: (payload: unknown) => void) {
            const set = listeners.get(event) ?? new Set();
            set.add(handler);
            listeners.set(event, set);
            return () => set.delete(handler);
          }
        })
      });
      (window as unknown as Record<string, unknown>).__tovikFakeHostEmit = (event: string, payload: unknown) => {
        for (const handler of listeners.get(event) ?? []) handler(payload);
      };
    });
    return host;
  }

  /** Answers a command with `handler` from now on (a thrown error rejects the page's call). */
  on(command: string, handler: Handler): void {
    this.handlers.set(command, handler);
  }

  callsOf(command: string): HostCall[] {
    return this.calls.filter((call) => call.command === command);
  }

  async emit(page: Page, event: string, payload: unknown): Promise<void> {
    await page.evaluate(
      ([e, p]) => (window as unknown as { __tovikFakeHostEmit: (e: string, p: unknown) => void }).__tovikFakeHostEmit(e as string, p),
      [event, payload] as const
    );
  }

  private answer(command: string, args: Record<string, unknown>): unknown {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    return handler ? handler(args) : null;
  }

  private checkName(name: unknown): void {
    if (!SECRET_NAMES.has(String(name))) throw new Error(`unknown secret entry: ${String(name)}`);
  }
}
