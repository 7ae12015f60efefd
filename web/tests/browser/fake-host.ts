// A stand-in of the desktop host for the browser tests: the same bridge object the host injects
// (window.__TOVIK_HOST__ with invoke and listen), installed into the top frame before any page
// script runs. Native commands are answered here in the test process, so its keychain survives page
// reloads; every command is recorded, and emit() delivers a host event to the page.

import type { BrowserContext, Page } from 'playwright-core';

export interface HostCall {
  command: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>, page: Page) => unknown;

/** What the fake host offers to share: one screen and two windows, each with a small JPEG thumbnail. */
export const FAKE_SOURCES = [
  { id: 'monitor:1', kind: 'monitor', title: 'Screen', app_name: '', width: 2560, height: 1440, thumbnail: '' },
  { id: 'window:4194311', kind: 'window', title: 'Quarterly slides', app_name: 'Impress', width: 1920, height: 1080, thumbnail: '' },
  { id: 'window:4194322', kind: 'window', title: 'notes.txt', app_name: 'Editor', width: 1280, height: 800, thumbnail: '' }
];

const SECRET_NAMES = new Set(['access_token', 'ai_api_key']);

/** A small JPEG (Base64, as the host sends it) drawn in the page: a window with a title bar. */
function paintThumbnail(index: number): string {
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 180;
  const g = canvas.getContext('2d')!;
  g.fillStyle = ['#20324a', '#3a2a4a', '#24402f'][index % 3]!;
  g.fillRect(0, 0, 320, 180);
  g.fillStyle = '#e8e8f0';
  g.fillRect(24, 24, 272, 18);
  g.fillStyle = 'rgba(232,232,240,0.45)';
  for (let line = 0; line < 5; line++) g.fillRect(24, 60 + line * 20, 120 + ((line * 53) % 140), 8);
  return canvas.toDataURL('image/jpeg', 0.7).split(',')[1] ?? '';
}

export class FakeHost {
  readonly calls: HostCall[] = [];
  readonly keychain = new Map<string, string>();
  private readonly handlers = new Map<string, Handler>();

  private constructor() {
    this.handlers.set('check_screen_recording_permission', () => true);
    this.handlers.set('hardware_encode_supported', () => false);
    this.handlers.set('list_capture_sources', () => FAKE_SOURCES);
    this.handlers.set('load_source_thumbnails', ({ sourceIds, onThumbnail }, page) => {
      const ids = Array.isArray(sourceIds) ? sourceIds.map(String) : [];
      setTimeout(async () => {
        for (const [index, id] of ids.entries()) {
          const thumbnail = await page.evaluate(paintThumbnail, index).catch(() => '');
          await this.emit(page, String(onThumbnail), { id, thumbnail }).catch(() => {});
        }
      }, 10);
      return null;
    });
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
    await context.exposeBinding('__tovikFakeHostInvoke', (source, command: string, args: Record<string, unknown>) =>
      host.answer(command, args ?? {}, source.page)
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

  private answer(command: string, args: Record<string, unknown>, page: Page): unknown {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    return handler ? handler(args, page) : null;
  }

  private checkName(name: unknown): void {
    if (!SECRET_NAMES.has(String(name))) throw new Error(`unknown secret entry: ${String(name)}`);
  }
}
