import { describe, expect, it, vi } from 'vitest';
import type { Report } from '$lib/wire/generated';
import { ReportStore } from './reports.svelte';

const report = (id: string, status = 'open'): Report => ({
  id,
  username: 'ana',
  kind: 'bug',
  body: 'it broke',
  app_version: '0.8.10',
  platform: 'linux',
  context: '',
  log_tail: '',
  created_at: '2026-01-01T00:00:00Z',
  status
});

describe('the reports store', () => {
  it('lists for the operator; a refusal means an empty list and no operator, without an error', async () => {
    const operator = new ReportStore({ reports: { list: async () => [report('r1')], updateStatus: vi.fn() } });
    await operator.load();
    expect([operator.isAdmin, operator.reports.length, operator.loaded]).toEqual([true, 1, true]);

    const member = new ReportStore({ reports: { list: async () => Promise.reject(new Error('Forbidden')), updateStatus: vi.fn() } });
    await member.load();
    expect([member.isAdmin, member.reports, member.loaded]).toEqual([false, [], true]);
  });

  it('updates a status after the server took it, and keeps it when refused', async () => {
    let refuse = false;
    const updateStatus = vi.fn(async () => {
      if (refuse) throw new Error('nope');
      return {};
    });
    const store = new ReportStore({ reports: { list: async () => [report('r1'), report('r2')], updateStatus } });
    await store.load();
    await store.setStatus('r2', 'fixed');
    expect(store.reports.map((r) => r.status)).toEqual(['open', 'fixed']);
    refuse = true;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.setStatus('r1', 'closed');
    expect(store.reports[0]!.status).toBe('open');
  });

  it('a load that finishes after sign-out changes nothing', async () => {
    let answer: (reports: Report[]) => void = () => {};
    const store = new ReportStore({ reports: { list: () => new Promise((resolve) => (answer = resolve)), updateStatus: vi.fn() } });
    const loading = store.load();
    store.clear();
    answer([report('r1')]);
    await loading;
    expect([store.isAdmin, store.reports, store.loaded]).toEqual([false, [], false]);
  });
});
