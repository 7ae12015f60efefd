import { describe, expect, it, vi } from 'vitest';
import { sendReport, type ReportDeps } from './reports';

function deps(hosted: boolean, fail?: string): ReportDeps {
  return {
    create: vi.fn(async () => {
      if (fail !== undefined) throw new Error(fail);
      return undefined;
    }),
    hosted: () => hosted,
    logTail: async () => 'x'.repeat(20_000),
    platform: () => 'Linux x86_64'
  };
}

describe('sendReport', () => {
  it('sends a bug with the version and the last 12,000 characters of the log inside the host', async () => {
    const d = deps(true);
    expect(await sendReport('bug', 'it broke', 'c1', false, d)).toEqual({ ok: true, text: 'Bug report sent — thank you. Recent logs were attached.' });
    expect(d.create).toHaveBeenCalledWith({
      kind: 'bug',
      body: 'it broke',
      platform: 'Linux x86_64',
      context: 'channel:c1',
      app_version: '0.8.10',
      log_tail: 'x'.repeat(12_000)
    });
  });

  it('sends a feature request without the log, and names a direct conversation', async () => {
    const d = deps(false);
    expect(await sendReport('feature', 'dark mode', 'dm1', true, d)).toEqual({ ok: true, text: 'Feature request sent — thank you.' });
    expect(d.create).toHaveBeenCalledWith(expect.objectContaining({ context: 'dm:dm1', app_version: '', log_tail: '' }));
  });

  it.each([
    ['the server text', 'Too many reports', 'Too many reports'],
    ['a fallback', '', 'Failed to send report']
  ])('reports a failure with %s', async (_name, error, text) => {
    expect(await sendReport('bug', 'x', null, false, deps(false, error))).toEqual({ ok: false, text });
  });
});
