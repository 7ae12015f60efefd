import { describe, expect, it, vi } from 'vitest';
import { defaultNotificationSettings, NotificationService, readNotificationSettings } from './notifications.svelte';

function setup({ focused = false, host = true, stored = null as string | null, toastFails = false } = {}) {
  const local = new Map<string, string>();
  if (stored !== null) local.set('tovik:notifications', stored);
  const invoke = vi.fn(async (command: string, _args?: Record<string, unknown>) => {
    if (command === 'show_toast' && toastFails) throw new Error('no toast window');
    return null;
  });
  const log = vi.fn();
  const service = new NotificationService({
    storage: { get: (k) => local.get(k) ?? null, set: (k, v) => void local.set(k, v) },
    hasFocus: () => focused,
    insideHost: () => host,
    invoke,
    log
  });
  return { service, invoke, log, local };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('stored notification settings', () => {
  const defaults = defaultNotificationSettings();
  it.each([
    ['nothing stored', null, defaults],
    ['unreadable', '{oops', defaults],
    ['a duration out of range and an unknown corner', '{"durationMs":20000,"corner":"center"}', defaults],
    ['enabled only when exactly true', '{"enabled":"yes","flashTaskbar":0}', defaults],
    [
      'kept values and merged triggers',
      '{"enabled":true,"durationMs":8000,"corner":"top-left","dmFrom":"friends","flashTaskbar":false,"triggers":{"events":false}}',
      { ...defaults, enabled: true, durationMs: 8000, corner: 'top-left', dmFrom: 'friends', flashTaskbar: false, triggers: { ...defaults.triggers, events: false } }
    ]
  ])('%s', (_name, raw, expected) => {
    expect(readNotificationSettings(raw)).toEqual(expected);
  });
});

describe('showing a notification', () => {
  it('shows only when on, the kind is on and the window is in the background', async () => {
    const off = setup();
    off.service.notify('events', 'Event is live', 'x');
    const focused = setup({ focused: true, stored: '{"enabled":true}' });
    focused.service.notify('events', 'Event is live', 'x');
    const kindOff = setup({ stored: '{"enabled":true,"triggers":{"events":false}}' });
    kindOff.service.notify('events', 'Event is live', 'x');
    await flush();
    for (const { invoke } of [off, focused, kindOff]) expect(invoke).not.toHaveBeenCalled();
  });

  it('flashes, then sends the toast with the body cut to 240 characters', async () => {
    const { service, invoke } = setup({ stored: '{"enabled":true,"corner":"top-right","durationMs":3000}' });
    service.notify('mentions', 'ana mentioned you', 'y'.repeat(300));
    await flush();
    expect(invoke.mock.calls.map((call) => call[0])).toEqual(['flash_main_window', 'show_toast']);
    expect(invoke.mock.calls[1]![1]).toEqual({
      corner: 'top-right',
      payload: { kind: 'mentions', title: 'ana mentioned you', body: 'y'.repeat(240), durationMs: 3000, corner: 'top-right' }
    });
  });

  it('previews while focused and while off; a failed toast is logged, outside the host nothing shows', async () => {
    const { service, invoke, log } = setup({ focused: true, toastFails: true, stored: '{"flashTaskbar":false}' });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    service.preview();
    await flush();
    expect(invoke).toHaveBeenCalledWith('show_toast', expect.objectContaining({ payload: expect.objectContaining({ title: 'Tovik', body: 'This is how notifications will look.' }) }));
    expect(log).toHaveBeenCalledWith('[NOTIFY] toast failed: no toast window');
    const browser = setup({ host: false });
    browser.service.preview();
    await flush();
    expect(browser.invoke).not.toHaveBeenCalled();
  });

  it('stores each change with the triggers merged', () => {
    const { service, local } = setup();
    service.setTrigger('calls', false);
    service.update({ enabled: true });
    expect(JSON.parse(local.get('tovik:notifications')!)).toMatchObject({ enabled: true, triggers: { calls: false, dms: true } });
  });
});
