/** A call's running time: minutes without a leading zero and two-digit seconds ("0:59", "1:00"). */
export function callDuration(elapsedMs: number): string {
  const seconds = Math.max(0, Math.floor(elapsedMs / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
