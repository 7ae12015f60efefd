// Whether the onboarding dialog is due on this device: until it was completed for the current
// onboarding version ("tovik:onboardingSeenVersion").
import { storage } from '$lib/storage';

export const ONBOARDING_KEY = 'tovik:onboardingSeenVersion';
export const ONBOARDING_VERSION = '1';

export function onboardingDue(store: { available: boolean; get(key: string): string | null } = storage): boolean {
  return store.available && store.get(ONBOARDING_KEY) !== ONBOARDING_VERSION;
}

export function completeOnboarding(store: { set(key: string, value: string): void } = storage): void {
  store.set(ONBOARDING_KEY, ONBOARDING_VERSION);
}
