// `reportStore`: the bug and feature reports users file, which only the operator may list. A refused
// list means "not the operator": no error, an empty list and isAdmin false.
//
// Usage:
//   await reportStore.load();        // by the boot
//   if (reportStore.isAdmin) ...     // operator-only screens
//   await reportStore.setStatus(id, 'fixed');

import { apiClient } from '$lib/api/client';
import type { Report } from '$lib/wire/generated';
import { userScoped } from '$lib/stores/user-scope';
import { workspace } from '$lib/stores/shell/workspace';

export const REPORT_STATUSES = ['open', 'ack', 'fixed', 'closed'] as const;
export type ReportStatus = (typeof REPORT_STATUSES)[number];

export interface ReportDeps {
  reports: Pick<typeof apiClient.reports, 'list' | 'updateStatus'>;
}

export class ReportStore {
  isAdmin = $state(false);
  reports = $state<Report[]>([]);
  loading = $state(false);
  loaded = $state(false);

  private generation = 0;

  constructor(private readonly deps: ReportDeps = { reports: apiClient.reports }) {}

  async load(): Promise<void> {
    const generation = ++this.generation;
    this.loading = true;
    try {
      const reports = await this.deps.reports.list();
      if (generation !== this.generation) return;
      this.reports = reports;
      this.isAdmin = true;
    } catch {
      if (generation !== this.generation) return;
      this.reports = [];
      this.isAdmin = false;
    } finally {
      if (generation === this.generation) {
        this.loading = false;
        this.loaded = true;
      }
    }
  }

  async setStatus(id: string, status: ReportStatus): Promise<void> {
    try {
      await this.deps.reports.updateStatus(id, status);
      this.reports = this.reports.map((report) => (report.id === id ? { ...report, status } : report));
    } catch (error) {
      console.error('Failed to update report status:', error);
    }
  }

  clear(): void {
    this.generation += 1;
    this.isAdmin = false;
    this.reports = [];
    this.loading = false;
    this.loaded = false;
  }
}

export const reportStore = userScoped('reports', new ReportStore());
workspace.loaders.push(() => reportStore.load());
