import { describe, expect, it } from 'vitest';
import { appearanceStyle, DEFAULT_APPEARANCE, parseAppearance } from './appearance.svelte';

describe('reading the stored appearance', () => {
  it.each([
    ['nothing stored', null, DEFAULT_APPEARANCE],
    ['broken JSON', '{theme', DEFAULT_APPEARANCE],
    ['not an object', '"void"', DEFAULT_APPEARANCE],
    [
      'every field valid',
      '{"theme":"gruv","accent":"#ABC","fontScale":"l","density":"compact"}',
      { theme: 'gruv', accent: '#ABC', fontScale: 'l', density: 'compact' }
    ],
    [
      'unknown values fall back one by one',
      '{"theme":"neon","accent":"abc","fontScale":"xl","density":"tight"}',
      DEFAULT_APPEARANCE
    ],
    ['accent trimmed', '{"accent":"  #7df9ff "}', { ...DEFAULT_APPEARANCE, accent: '#7df9ff' }],
    ['accent of 4 digits refused', '{"accent":"#abcd"}', DEFAULT_APPEARANCE]
  ])('%s', (_name, raw, expected) => {
    expect(parseAppearance(raw)).toEqual(expected);
  });
});

describe('applying an appearance', () => {
  it('scales every font variable to one decimal and sets the density padding', () => {
    const small = appearanceStyle({ ...DEFAULT_APPEARANCE, fontScale: 's', density: 'compact' });
    expect(small.variables['--font-base']).toBe('12px');
    expect(small.variables['--font-2xl']).toBe('25.8px');
    expect(small.variables['--msg-pad-y']).toBe('2px');
    const large = appearanceStyle({ ...DEFAULT_APPEARANCE, fontScale: 'l' });
    expect(large.variables['--font-base']).toBe('14.3px');
    expect(large.variables['--msg-pad-y']).toBe('4px');
  });

  it('sets data-theme for every theme but carbon', () => {
    expect(appearanceStyle(DEFAULT_APPEARANCE).theme).toBeNull();
    expect(appearanceStyle({ ...DEFAULT_APPEARANCE, theme: 'slate' }).theme).toBe('slate');
  });
});
