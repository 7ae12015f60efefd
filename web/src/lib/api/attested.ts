// The last attested-AI configuration the chat server gave, read by the assistant and its settings.
// Fetched after every sign-in that adopts a session and at restore; emptied at sign-out.
import { authenticatedFetch } from './fetch';
import type { AttestedConfigResponse } from './client';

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
    const response = await authenticatedFetch('/ai/attested/config');
    if (!response.ok) return null;
    cached = (await response.json()) as AttestedConfigResponse;
    return cached;
  } catch {
    return null;
  }
}
