// The event card's words: its status and how soon it starts.
//
// Usage:
//   eventStatusLabel(event.status)        // "LIVE", "ENDED", "CANCELED", "UPCOMING"
//   startsIn(event.starts_at, Date.now())  // "now", "in 12m", "in 3h", "in 2d"

export function eventStatusLabel(status: string): string {
  if (status === 'active') return 'LIVE';
  if (status === 'completed') return 'ENDED';
  if (status === 'canceled') return 'CANCELED';
  return 'UPCOMING';
}

export function startsIn(startsAt: string, nowMs: number): string {
  const minutes = (Date.parse(startsAt) - nowMs) / 60_000;
  if (Number.isNaN(minutes) || minutes <= 0) return 'now';
  if (minutes < 60) return `in ${Math.round(minutes)}m`;
  if (minutes < 1440) return `in ${Math.round(minutes / 60)}h`;
  return `in ${Math.round(minutes / 1440)}d`;
}
