// The device's appearance choice: theme, personal accent, text size and message density, kept in
// local storage under "tovik:appearance" and applied to the document root of every window.
//
// Usage:
//   appearanceStore.load();              // read the stored record and apply it (the layout, at start)
//   appearanceStore.save({ theme: 'void' });  // store and apply at once (the settings section)

export const THEMES = ['carbon', 'void', 'slate', 'gruv'] as const;
export type Theme = (typeof THEMES)[number];
export type FontScale = 's' | 'm' | 'l';
export type Density = 'comfortable' | 'compact';

export interface Appearance {
  theme: Theme;
  accent: string;
  fontScale: FontScale;
  density: Density;
}

export const APPEARANCE_KEY = 'tovik:appearance';
export const DEFAULT_APPEARANCE: Appearance = {
  theme: 'carbon',
  accent: '#e8e8f0',
  fontScale: 'm',
  density: 'comfortable'
};

export const THEME_INFO: Record<Theme, { label: string; hint: string }> = {
  carbon: { label: 'Carbon', hint: 'The default — neutral charcoal' },
  void: { label: 'Void', hint: 'True black, OLED-friendly' },
  slate: { label: 'Slate', hint: 'Cool blue-gray tint' },
  gruv: { label: 'Gruv', hint: 'Warm, paper-toned' }
};

export const ACCENT_PRESETS = [
  { name: 'Ice', color: '#e8e8f0' },
  { name: 'Green', color: '#00ff41' },
  { name: 'Amber', color: '#ffb000' },
  { name: 'Cyan', color: '#00e5ff' },
  { name: 'Magenta', color: '#ff4dd2' },
  { name: 'Blue', color: '#4d8dff' },
  { name: 'Red', color: '#ff3355' }
] as const;

/** Font variables in pixels at scale 1. */
export const FONT_SIZES = {
  '--font-xs': 10,
  '--font-sm': 11,
  '--font-base': 13,
  '--font-md': 14,
  '--font-lg': 16,
  '--font-xl': 20,
  '--font-2xl': 28
} as const;
export const FONT_SCALES: Record<FontScale, number> = { s: 0.92, m: 1, l: 1.1 };

const ACCENT_PATTERN = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

export function isAccentColor(text: string): boolean {
  return ACCENT_PATTERN.test(text.trim());
}

/** A record from whatever was stored: unknown or broken values fall back to their defaults. */
export function parseAppearance(raw: string | null): Appearance {
  if (raw === null) return { ...DEFAULT_APPEARANCE };
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return { ...DEFAULT_APPEARANCE };
  }
  if (typeof value !== 'object' || value === null) return { ...DEFAULT_APPEARANCE };
  const record = value as Record<string, unknown>;
  const theme = THEMES.find((t) => t === record.theme) ?? DEFAULT_APPEARANCE.theme;
  const accent =
    typeof record.accent === 'string' && isAccentColor(record.accent) ? record.accent.trim() : DEFAULT_APPEARANCE.accent;
  const fontScale: FontScale = record.fontScale === 's' || record.fontScale === 'l' ? record.fontScale : 'm';
  const density: Density = record.density === 'compact' ? 'compact' : 'comfortable';
  return { theme, accent, fontScale, density };
}

/** The root's attribute and CSS variables for a record. */
export function appearanceStyle(appearance: Appearance): { theme: string | null; variables: Record<string, string> } {
  const scale = FONT_SCALES[appearance.fontScale];
  const variables: Record<string, string> = { '--personal-accent': appearance.accent };
  for (const [name, size] of Object.entries(FONT_SIZES)) {
    variables[name] = `${Math.round(size * scale * 10) / 10}px`;
  }
  variables['--msg-pad-y'] = appearance.density === 'compact' ? '2px' : '4px';
  return { theme: appearance.theme === 'carbon' ? null : appearance.theme, variables };
}

export function applyAppearance(appearance: Appearance, root: HTMLElement = document.documentElement): void {
  const { theme, variables } = appearanceStyle(appearance);
  if (theme === null) root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
  for (const [name, value] of Object.entries(variables)) root.style.setProperty(name, value);
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export class AppearanceStore {
  current = $state<Appearance>({ ...DEFAULT_APPEARANCE });

  /** Reads the stored record and applies it. */
  load(): Appearance {
    let raw: string | null = null;
    try {
      raw = storage()?.getItem(APPEARANCE_KEY) ?? null;
    } catch {
      raw = null;
    }
    this.current = parseAppearance(raw);
    if (typeof document !== 'undefined') applyAppearance(this.current);
    return this.current;
  }

  /** Stores the changed record (a storage failure is ignored) and applies it. */
  save(change: Partial<Appearance>): void {
    this.current = parseAppearance(JSON.stringify({ ...this.current, ...change }));
    try {
      storage()?.setItem(APPEARANCE_KEY, JSON.stringify(this.current));
    } catch {
      // The choice still applies to this page.
    }
    if (typeof document !== 'undefined') applyAppearance(this.current);
  }
}

export const appearanceStore = new AppearanceStore();
