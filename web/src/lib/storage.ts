// Web storage that never throws: a page without storage (or with it full or blocked) reads nothing
// and drops writes. `storage` is the browser's local storage, kept across restarts; `tabStorage` is
// the tab's session storage, kept across reloads of that tab only. Never put a token, key or secret
// in either.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  readonly length: number;
  key(index: number): string | null;
}

function guarded(backing: () => KeyValueStore | null) {
  const reach = (): KeyValueStore | null => {
    try {
      return backing();
    } catch {
      return null;
    }
  };
  return {
    get available(): boolean {
      return reach() !== null;
    },
    get(key: string): string | null {
      try {
        return reach()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key: string, value: string): void {
      try {
        reach()?.setItem(key, value);
      } catch {
        // Full or blocked: the value lives for this page only.
      }
    },
    remove(key: string): void {
      try {
        reach()?.removeItem(key);
      } catch {
        // Nothing to remove.
      }
    },
    /** Every key held that begins with `prefix`. */
    keysWith(prefix: string): string[] {
      const found: string[] = [];
      try {
        const store = reach();
        for (let i = 0; store && i < store.length; i++) {
          const key = store.key(i);
          if (key?.startsWith(prefix)) found.push(key);
        }
      } catch {
        // Unreadable: nothing held.
      }
      return found;
    }
  };
}

export const storage = guarded(() => (typeof localStorage === 'undefined' ? null : localStorage));
export const tabStorage = guarded(() => (typeof sessionStorage === 'undefined' ? null : sessionStorage));

export type Storage = typeof storage;
