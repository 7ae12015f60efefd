// Local storage that never throws: a page without storage (or with it full or blocked) reads nothing
// and drops writes. Never put a token, key or secret here.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function backing(): KeyValueStore | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export const storage = {
  get available(): boolean {
    return backing() !== null;
  },
  get(key: string): string | null {
    try {
      return backing()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      backing()?.setItem(key, value);
    } catch {
      // Full or blocked: the value lives for this page only.
    }
  },
  remove(key: string): void {
    try {
      backing()?.removeItem(key);
    } catch {
      // Nothing to remove.
    }
  }
};

export type Storage = typeof storage;
