// The badge catalogue ("Trail Markers") and how a badge looks at a tier.
//
// Usage:
//   const badge = findBadge('bughunter');
//   tierLook(badge, 2)            // { title: 'Bughunter II', emoji: '🐛', color: null }
//   progressText(badge, { bug_reports: 4, stream_seconds: 0 })   // "4 / 5 bug reports"

import type { BadgeProgress } from '$lib/wire/generated';

export interface BadgeTiers {
  thresholds: number[];
  unit?: string;
  progressKey?: 'bug_reports' | 'stream_minutes';
}

export interface Badge {
  id: string;
  emoji: string;
  name: string;
  blurb: string;
  hint: string;
  tierNames?: string[];
  tierEmojis?: string[];
  tierColors?: string[];
  tiers?: BadgeTiers;
}

export const BADGES: readonly Badge[] = [
  { id: 'founding-stone', emoji: '🪨', name: 'Founding Stone', blurb: 'You were here before the trail had a map.', hint: 'Granted to every account from before v1.0.' },
  {
    id: 'first-users',
    emoji: '◆',
    name: 'First Users',
    blurb: 'You reached Tovik before the crowd found the trail.',
    hint: 'Granted to the first 1,000 accounts. Earlier accounts get shinier tiers.',
    tierNames: ['First 1000', 'First 100', 'First 10'],
    tierEmojis: ['◆', '◆', '◆'],
    tierColors: ['#c9d1d9', '#f6c343', '#9be8ff'],
    tiers: { thresholds: [1000, 100, 10] }
  },
  { id: 'first-stone', emoji: '💬', name: 'First Stone', blurb: 'Every tovik starts with one.', hint: 'Send your first message.' },
  {
    id: 'bughunter',
    emoji: '🐛',
    name: 'Bughunter',
    blurb: 'You found a wobbly stone and told us.',
    hint: 'File your first bug report — type /bug <what went wrong> in any chat.',
    tiers: { thresholds: [1, 5, 15], unit: 'bug reports', progressKey: 'bug_reports' }
  },
  { id: 'trailblazer', emoji: '🗺️', name: 'Trailblazer', blurb: 'You pointed at the mountain and said “that way.”', hint: 'Send your first idea — type /feature <what you wish existed> in any chat.' },
  {
    id: 'signal-booster',
    emoji: '📡',
    name: 'Signal Booster',
    blurb: 'Your streams taught Tovik to stream better.',
    hint: 'Share or watch streams — the telemetry tunes the encoder.',
    tiers: { thresholds: [10, 100, 1000], unit: 'stream minutes', progressKey: 'stream_minutes' }
  },
  { id: 'lighthouse', emoji: '🏔️', name: 'Lighthouse', blurb: 'You kept the beam on for a full hour.', hint: 'Share your screen for an hour straight.' },
  { id: 'keeper', emoji: '🏕️', name: 'Keeper of the Tovik', blurb: 'You built a camp others call home.', hint: 'Run a server where five people have spoken.' }
];

export function findBadge(id: string): Badge | null {
  return BADGES.find((badge) => badge.id === id) ?? null;
}

/** The title, emoji and colour of a badge held at tier t (tiers count from 1). */
export function tierLook(badge: Badge, tier: number): { title: string; emoji: string; color: string | null } {
  const at = (list: string[] | undefined) => list?.[Math.max(0, Math.min(tier, list.length) - 1)];
  let title: string;
  if (badge.tierNames) title = at(badge.tierNames) ?? badge.name;
  else if (!badge.tiers || tier <= 1) title = badge.name;
  else title = `${badge.name} ${tier === 2 ? 'II' : 'III'}`;
  return { title, emoji: at(badge.tierEmojis) ?? badge.emoji, color: at(badge.tierColors) ?? null };
}

/** The small numeral shown after a badge's emoji: "II" at tier 2, "III" from tier 3. */
export function tierNumeral(tier: number): string {
  return tier >= 3 ? 'III' : tier === 2 ? 'II' : '';
}

/** "{value} / {next threshold} {unit}", or null when the badge counts nothing or every tier is reached. */
export function progressText(badge: Badge, progress: BadgeProgress): string | null {
  const tiers = badge.tiers;
  if (!tiers?.progressKey || !tiers.unit) return null;
  const value = tiers.progressKey === 'bug_reports' ? progress.bug_reports : Math.floor(progress.stream_seconds / 60);
  const next = tiers.thresholds.find((threshold) => threshold > value);
  return next === undefined ? null : `${value} / ${next} ${tiers.unit}`;
}
