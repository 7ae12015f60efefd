// How long a short-lived notice ("✓ Copied", "Saved", a highlighted row) stays before it goes. The
// browser tests' build (VITE_TOVIK_TEST_SEAMS=1) runs these at a twentieth of their length, so a
// test that watches a notice go does not wait for it in real time.
const scale = import.meta.env.VITE_TOVIK_TEST_SEAMS === '1' ? 1 / 20 : 1;

export function noticeDelay(ms: number): number {
  return Math.round(ms * scale);
}
