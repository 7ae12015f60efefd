import { describe, expect, it, vi } from 'vitest';
import { classifyUpdateError, compareVersions, FAILED_TEXT, sizeText, UNREACHABLE_TEXT, UpdateStore, type UpdateDeps } from './updates.svelte';

function setup(answers: Record<string, (args?: unknown) => unknown> = {}) {
  let clock = 0;
  let periodic: (() => void) | null = null;
  let focus: (() => void) | null = null;
  const listeners = new Map<string, (payload: unknown) => void>();
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    const answer = answers[command];
    return answer ? answer(args) : null;
  });
  const deps: UpdateDeps = {
    insideHost: () => true,
    invoke,
    listen: (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    log: vi.fn(),
    platform: () => 'Linux x86_64',
    now: () => clock,
    setInterval: (fn) => {
      periodic = fn;
      return () => (periodic = null);
    },
    onFocus: (fn) => {
      focus = fn;
      return () => (focus = null);
    }
  };
  const store = new UpdateStore(deps);
  return {
    store,
    invoke,
    deps,
    emit: (event: string, payload: unknown) => listeners.get(event)?.(payload),
    advance: (ms: number) => (clock += ms),
    tick: () => periodic?.(),
    focus: () => focus?.(),
    checks: () => invoke.mock.calls.filter((call) => call[0] === 'updater_check').length
  };
}

describe('versions', () => {
  it.each([
    ['0.8.10', '0.8.9', 1],
    ['0.8.10', '0.8.10', 0],
    ['0.9', '0.8.10', 1],
    ['v1.0.0', '1.0', 0],
    ['0.8.2', '0.10.0', -1]
  ])('%s against %s', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });
});

describe('download sizes', () => {
  it.each([
    [0, '0 B'],
    [512, '512.0 B'],
    [1024, '1.0 KB'],
    [1.5 * 1024 * 1024, '1.5 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [5 * 1024 ** 4, '5120.0 GB']
  ])('%i bytes read %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe('checking for updates', () => {
  it.each([
    ['error sending request for url', UNREACHABLE_TEXT],
    ['Connection refused', UNREACHABLE_TEXT],
    ['operation timed out', UNREACHABLE_TEXT],
    ['DNS lookup failed', UNREACHABLE_TEXT],
    ['bad signature on update', FAILED_TEXT]
  ])('a failure "%s" reads as its class', (text, shown) => {
    expect(classifyUpdateError(text)).toBe(shown);
  });

  it('takes a newer version with its notes, and ignores one that is not newer', async () => {
    const newer = setup({ updater_check: () => ({ version: '0.9.0', currentVersion: '0.8.10', notes: 'Faster streams' }) });
    await newer.store.checkForUpdate();
    expect([newer.store.available, newer.store.version, newer.store.notes]).toEqual([true, '0.9.0', 'Faster streams']);
    const same = setup({ updater_check: () => ({ version: '0.8.10', currentVersion: '0.8.10' }) });
    await same.store.checkForUpdate();
    expect(same.store.available).toBe(false);
  });

  it('downloads with progress, then installs and restarts; a failure shows its text', async () => {
    const { store, invoke, emit } = setup({
      updater_check: () => ({ version: '0.9.0', currentVersion: '0.8.10' }),
      updater_download_and_install: () => {
        emit('updater-download', { event: 'Started', data: { contentLength: 200 } });
        emit('updater-download', { event: 'Progress', data: { chunkLength: 50 } });
        expect(store.progress).toBe(0.25);
        emit('updater-download', { event: 'Finished' });
        return null;
      }
    });
    await store.checkForUpdate();
    await store.downloadAndInstall();
    expect([store.progress, store.downloaded, store.installing]).toEqual([1, 50, true]);
    expect(invoke).toHaveBeenLastCalledWith('process_restart');

    const failing = setup({
      updater_check: () => ({ version: '0.9.0', currentVersion: '0.8.10' }),
      updater_download_and_install: () => {
        throw new Error('signature mismatch');
      }
    });
    await failing.store.checkForUpdate();
    await failing.store.downloadAndInstall();
    expect([failing.store.downloading, failing.store.installing, failing.store.error]).toEqual([false, false, 'signature mismatch']);
  });
});

describe('the schedule', () => {
  it('checks every period, and on focus only 30 minutes after the last scheduled check', async () => {
    const s = setup();
    s.store.startSchedule();
    s.advance(10 * 60_000);
    s.focus();
    expect(s.checks()).toBe(0);
    s.advance(21 * 60_000);
    s.focus();
    expect(s.checks()).toBe(1);
    s.advance(5 * 60_000);
    s.tick();
    expect(s.checks()).toBe(2);
    s.advance(29 * 60_000);
    s.focus();
    expect(s.checks()).toBe(2);
  });

  it('stops checking while an update is available', async () => {
    const s = setup({ updater_check: () => ({ version: '9.0.0', currentVersion: '0.8.10' }) });
    s.store.startSchedule();
    s.tick();
    await vi.waitFor(() => expect(s.store.available).toBe(true));
    s.tick();
    s.advance(40 * 60_000);
    s.focus();
    expect(s.checks()).toBe(1);
  });
});
