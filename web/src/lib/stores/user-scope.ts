// Stores that hold something of the signed-in user register here, so that signing out empties every
// one of them and the next account on the page sees nothing of the last.
//
// Usage (in a store module):
//   export const friendStore = userScoped('friends', new FriendStore());   // FriendStore has clear()

export interface UserScopedStore {
  clear(): void;
}

const stores: { name: string; store: UserScopedStore }[] = [];

export function userScoped<T extends UserScopedStore>(name: string, store: T): T {
  stores.push({ name, store });
  return store;
}

/** Empties every registered store; one that fails is logged and the rest still clear. */
export function clearUserScopedStores(): void {
  for (const { name, store } of stores) {
    try {
      store.clear();
    } catch (error) {
      console.error('[SESSION] failed to clear', name, error);
    }
  }
}

export function userScopedStoreNames(): string[] {
  return stores.map((entry) => entry.name);
}
