import { describe, expect, it, vi } from 'vitest';
import { BadgesStore } from './badges.svelte';
import { findBadge, progressText, tierLook, tierNumeral } from './catalogue';

describe('badge titles and tiers', () => {
  it.each([
    ['first-users', 3, { title: 'First 10', emoji: '◆', color: '#9be8ff' }],
    ['first-users', 7, { title: 'First 10', emoji: '◆', color: '#9be8ff' }],
    ['first-users', 1, { title: 'First 1000', emoji: '◆', color: '#c9d1d9' }],
    ['bughunter', 1, { title: 'Bughunter', emoji: '🐛', color: null }],
    ['bughunter', 2, { title: 'Bughunter II', emoji: '🐛', color: null }],
    ['bughunter', 5, { title: 'Bughunter III', emoji: '🐛', color: null }],
    ['keeper', 1, { title: 'Keeper of the Tovik', emoji: '🏕️', color: null }],
    ['keeper', 3, { title: 'Keeper of the Tovik', emoji: '🏕️', color: null }]
  ])('%s at tier %i', (id, tier, look) => {
    expect(tierLook(findBadge(id)!, tier)).toEqual(look);
  });

  it.each([
    [1, ''],
    [2, 'II'],
    [5, 'III']
  ])('tier %i carries the numeral %j', (tier, numeral) => expect(tierNumeral(tier)).toBe(numeral));

  it.each([
    ['bughunter', { bug_reports: 4, stream_seconds: 0 }, '4 / 5 bug reports'],
    ['bughunter', { bug_reports: 0, stream_seconds: 0 }, '0 / 1 bug reports'],
    ['bughunter', { bug_reports: 15, stream_seconds: 0 }, null],
    ['signal-booster', { bug_reports: 0, stream_seconds: 659 }, '10 / 100 stream minutes'],
    ['keeper', { bug_reports: 9, stream_seconds: 9 }, null]
  ])('progress of %s', (id, progress, text) => {
    expect(progressText(findBadge(id)!, progress)).toBe(text);
  });
});

function setup({ focused = true, overlay = false, answer = { badges: [], progress: { bug_reports: 2, stream_seconds: 120 } } as unknown } = {}) {
  const handlers = new Map<string, (frame: { data: { badge_id: string; tier: number } }) => void>();
  const notify = vi.fn();
  const flashOnOverlay = vi.fn(() => overlay);
  const mine = vi.fn(async () => {
    if (answer instanceof Error) throw answer;
    return answer as never;
  });
  const store = new BadgesStore({
    badges: { mine },
    ws: { on: ((type: string, handler: never) => handlers.set(type, handler)) as never },
    notify: { notify },
    hasFocus: () => focused,
    flashOnOverlay,
    now: () => new Date('2026-01-02T03:04:05Z')
  });
  const grant = (badge_id: string, tier: number) => handlers.get('badge_granted')!({ data: { badge_id, tier } });
  return { store, notify, flashOnOverlay, grant, mine };
}

describe('the badges store', () => {
  it('loads earned badges and progress at every start', async () => {
    const s = setup({ answer: { badges: [{ badge_id: 'keeper', tier: 1, granted_at: '2026-01-01T00:00:00Z' }], progress: { bug_reports: 3, stream_seconds: 60 } } });
    s.store.init();
    await vi.waitFor(() => expect(s.store.loaded).toBe(true));
    expect(s.store.earned.keeper?.tier).toBe(1);
    expect(s.store.progress).toEqual({ bug_reports: 3, stream_seconds: 60 });
  });

  it('announces a grant with a toast while focused', () => {
    const s = setup();
    s.store.init();
    s.grant('bughunter', 2);
    expect(s.store.toastQueue).toEqual([
      { badgeId: 'bughunter', tier: 2, title: 'Bughunter II', emoji: '🐛', color: null, blurb: 'You found a wobbly stone and told us.' }
    ]);
    expect(s.store.earned.bughunter).toEqual({ badge_id: 'bughunter', tier: 2, granted_at: '2026-01-02T03:04:05.000Z' });
    s.store.dismissToast();
    expect(s.store.toastQueue).toEqual([]);
  });

  it('in the background: no toast; the overlay first, else a notification', () => {
    const shown = setup({ focused: false, overlay: true });
    shown.store.init();
    shown.grant('keeper', 1);
    expect(shown.store.toastQueue).toEqual([]);
    expect(shown.notify).not.toHaveBeenCalled();

    const hidden = setup({ focused: false });
    hidden.store.init();
    hidden.grant('first-users', 3);
    expect(hidden.notify).toHaveBeenCalledWith('badges', 'Trail Marker — First 10', 'You reached Tovik before the crowd found the trail.');
  });

  it('records an unknown badge without announcing it', () => {
    const s = setup();
    s.store.init();
    s.grant('mystery', 1);
    expect(s.store.earned.mystery?.tier).toBe(1);
    expect(s.store.toastQueue).toEqual([]);
  });
});
