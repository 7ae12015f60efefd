import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialOf, overlayRows, readOverlayPayload, readToastPayload, ToastController } from './payloads';

describe('voice overlay', () => {
  it('draws at most 10 rows and counts the rest', () => {
    const participants = Array.from({ length: 12 }, (_, i) => ({ id: `u${i}`, name: `n${i}` }));
    const { rows, more } = overlayRows(readOverlayPayload({ participants }));
    expect([rows.length, more]).toEqual([10, 2]);
  });

  it('reads a payload with missing parts as empty', () => {
    expect(readOverlayPayload({})).toEqual({ participants: [], badge: null });
    expect(readOverlayPayload(null)).toEqual({ participants: [], badge: null });
  });

  it('uses the upper-cased first character as the placeholder', () => expect([initialOf('ana'), initialOf('')]).toEqual(['A', '?']));
});

describe('toast window', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const toast = (title: string) => readToastPayload({ kind: 'dms', title, body: '', durationMs: 3000, corner: 'top-left' })!;

  it('refuses payloads of unknown kinds', () => expect(readToastPayload({ kind: 'spam', title: 'x' })).toBeNull());

  it('dismisses after its time, hiding the window after the exit', () => {
    const calls: string[] = [];
    const toasts = new ToastController({ show: () => calls.push('show'), hide: () => calls.push('hide'), changed: () => {} });
    toasts.show(toast('a'));
    vi.advanceTimersByTime(3000);
    expect(toasts.leaving).toBe(true);
    vi.advanceTimersByTime(170);
    expect([toasts.current, calls]).toEqual([null, ['show', 'hide']]);
  });

  it('a toast arriving while another leaves stays shown', () => {
    const calls: string[] = [];
    const toasts = new ToastController({ show: () => calls.push('show'), hide: () => calls.push('hide'), changed: () => {} });
    toasts.show(toast('a'));
    toasts.dismiss();
    vi.advanceTimersByTime(100);
    toasts.show(toast('b'));
    vi.advanceTimersByTime(170);
    expect([toasts.current?.title, toasts.leaving, calls]).toEqual(['b', false, ['show', 'show']]);
  });
});
