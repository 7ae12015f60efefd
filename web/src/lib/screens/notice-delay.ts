// How long a short-lived notice ("✓ Copied", "Saved", a highlighted row) stays before it goes. The
// browser tests' build (VITE_TOVIK_TEST_SEAMS=1) runs these at a twentieth of their length, so a
// test that watches a notice go does not wait for it in real time.
const scale = import.meta.env.VITE_TOVIK_TEST_SEAMS === '1' ? 1 / 20 : 1;

export function noticeDelay(ms: number): number {
  return Math.round(ms * scale);
}

// Hands `blob` to the browser as a download named `filename`; its address is released once the
// browser has had time to start the download.
export function saveBlob(blob: Blob, filename: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = filename;
  link.rel = 'noopener';
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), noticeDelay(1000));
}
