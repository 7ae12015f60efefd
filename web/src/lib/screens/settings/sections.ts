// The user settings' sections, in the order the navigation lists them: each one's id, its label and
// the component that draws it, so a section added here is listed and shown.
//
// Usage:
//   const shown = sectionOf(initialSection('badges'));   <shown.component {onclose} />

import type { Component } from 'svelte';
import AccountSection from './AccountSection.svelte';
import AppearanceSection from './AppearanceSection.svelte';
import AssistantSection from './AssistantSection.svelte';
import BadgesSection from './BadgesSection.svelte';
import NotificationsSection from './NotificationsSection.svelte';
import PrivacySection from './PrivacySection.svelte';
import VoiceSection from './VoiceSection.svelte';

/** What every section is handed: closing the dialog (the account section closes it on deletion). */
export interface SectionProps {
  onclose: () => void;
}

export interface SettingsSection {
  id: string;
  label: string;
  component: Component<SectionProps>;
  /** Whether an opening may name it (a badge toast opens Badges); others open on the account. */
  openedByName?: boolean;
}

/** A section that takes no props is handed `onclose` all the same, and leaves it. */
function drawn(component: Component<SectionProps> | Component<Record<string, never>>): Component<SectionProps> {
  return component as Component<SectionProps>;
}

export const SECTIONS = [
  { id: 'account', label: 'My Account', component: drawn(AccountSection) },
  { id: 'appearance', label: 'Appearance', component: drawn(AppearanceSection) },
  { id: 'voice', label: 'Voice & Video', component: drawn(VoiceSection) },
  { id: 'notifications', label: 'Notifications', component: drawn(NotificationsSection) },
  { id: 'privacy', label: 'Privacy', component: drawn(PrivacySection) },
  { id: 'ai', label: 'Tovik AI', component: drawn(AssistantSection), openedByName: true },
  { id: 'badges', label: 'Badges', component: drawn(BadgesSection), openedByName: true }
] as const satisfies readonly SettingsSection[];
export type SectionId = (typeof SECTIONS)[number]['id'];

export function sectionOf(id: SectionId): SettingsSection {
  return SECTIONS.find((entry) => entry.id === id)!;
}

/** The section an opening asks for: one that may be named opens, anything else the account. */
export function initialSection(tab: string | null): SectionId {
  const named: SettingsSection | undefined = SECTIONS.find((entry) => entry.id === tab);
  return named?.openedByName ? (tab as SectionId) : 'account';
}
