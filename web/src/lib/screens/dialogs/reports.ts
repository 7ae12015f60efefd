// The reports dialog's rules: the filter and a report's age.
//
// Usage:
//   reportAge('2026-01-01T00:00:00Z', Date.now())   // "3h ago"

export type ReportFilter = 'all' | 'bug' | 'feature';

export function passesFilter(kind: string, filter: ReportFilter): boolean {
  return filter === 'all' || kind === filter;
}

/** "just now" under a minute, then whole minutes, hours or days, rounded down. */
export function reportAge(createdAt: string, now: number): string {
  const minutes = Math.floor((now - Date.parse(createdAt)) / 60_000);
  if (!Number.isFinite(minutes) || minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

/** "{app version} · {platform}", a missing part shown as "?". */
export function reportOrigin(appVersion: string | null | undefined, platform: string | null | undefined): string {
  return `${appVersion || '?'} · ${platform || '?'}`;
}
