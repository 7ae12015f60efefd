// Bug reports and feature requests sent from the composer ("/bug ...", "/feature ...").
//
// Usage:
//   const result = await sendReport('bug', 'the list jumps', channelId, false);
//   // {ok: true, text: "Bug report sent — thank you. Recent logs were attached."}

import packageInfo from '../../../../package.json';
import { apiClient } from '$lib/api/client';
import { insideHost, invokeHost } from '$lib/host/host';

export const LOG_TAIL_CHARS = 12_000;

const SENT = {
  bug: 'Bug report sent — thank you. Recent logs were attached.',
  feature: 'Feature request sent — thank you.'
} as const;

export interface ReportDeps {
  create: typeof apiClient.reports.create;
  hosted: () => boolean;
  logTail: () => Promise<string>;
  platform: () => string;
}

const defaultDeps: ReportDeps = {
  create: (report) => apiClient.reports.create(report),
  hosted: insideHost,
  logTail: async () => {
    const tail = await invokeHost<unknown>('read_log_tail', { maxChars: LOG_TAIL_CHARS });
    return typeof tail === 'string' ? tail : '';
  },
  platform: () => (typeof navigator === 'undefined' ? '' : navigator.platform)
};

export async function sendReport(
  kind: 'bug' | 'feature',
  body: string,
  conversationId: string | null,
  direct: boolean,
  deps: ReportDeps = defaultDeps
): Promise<{ ok: boolean; text: string }> {
  const hosted = deps.hosted();
  // The web client ships inside the application, so its version is the application's.
  const appVersion = hosted ? packageInfo.version : '';
  let logTail = '';
  if (kind === 'bug' && hosted) logTail = (await deps.logTail().catch(() => '')).slice(-LOG_TAIL_CHARS);
  const context = conversationId ? `${direct ? 'dm' : 'channel'}:${conversationId}` : 'none';
  try {
    await deps.create({ kind, body, platform: deps.platform(), context, app_version: appVersion, log_tail: logTail });
    return { ok: true, text: SENT[kind] };
  } catch (error) {
    return { ok: false, text: error instanceof Error && error.message ? error.message : 'Failed to send report' };
  }
}
