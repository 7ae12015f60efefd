// The last attested-AI configuration the chat server gave, read by the assistant and its settings.
// Fetched after every sign-in that adopts a session and at restore; emptied at sign-out.
import { storage } from '$lib/storage';
import { routePath } from './call';
import { authenticatedFetch } from './fetch';
import type { AttestedConfigResponse } from '$lib/wire/generated';

let cached: AttestedConfigResponse | null = null;

export function attestedConfig(): AttestedConfigResponse | null {
  return cached;
}

export function clearAttestedConfig(): void {
  cached = null;
}

/** The fresh configuration, or null on any failure (the cache then keeps what it had). */
export async function fetchAttestedConfig(): Promise<AttestedConfigResponse | null> {
  try {
    const response = await authenticatedFetch(routePath('ai.attestedConfig'));
    if (!response.ok) return null;
    cached = (await response.json()) as AttestedConfigResponse;
    return cached;
  } catch {
    return null;
  }
}

/** The user's choice to let the attested assistant answer in its conversation: "1" when on. */
export const ATTESTED_CHOICE_KEY = 'tovik:ai:attested';

export function storeAttestedChoice(on: boolean, store: { set(key: string, value: string): void; remove(key: string): void } = storage): void {
  if (on) store.set(ATTESTED_CHOICE_KEY, '1');
  else store.remove(ATTESTED_CHOICE_KEY);
}
