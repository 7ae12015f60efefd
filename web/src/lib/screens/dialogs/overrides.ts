// The permission overrides of the channel-edit dialog: per role, the allow and deny bits of the two
// rights it edits; a cell cycles neutral → allow → deny → neutral; saving sends only what changed.
//
// Usage:
//   cellState(edited[roleId], Permission.VIEW_CHANNEL)       // "neutral" | "allow" | "deny"
//   edited = cycleCell(edited, roleId, Permission.VIEW_CHANNEL);
//   for (const change of overrideChanges(loaded, edited)) ...  // {kind: 'set' | 'delete', roleId, ...}

import { Permission } from '$lib/permissions/permissions';
import type { ChannelOverride } from '$lib/wire/generated';

export interface Bits {
  allow: number;
  deny: number;
}

export type OverrideMap = Record<string, Bits>;
export type CellState = 'neutral' | 'allow' | 'deny';

/** The columns of the dialog: the only two rights it edits. */
export const OVERRIDE_COLUMNS = [
  { label: 'VIEW CHANNEL', bit: Permission.VIEW_CHANNEL },
  { label: 'MANAGE MESSAGES', bit: Permission.MANAGE_MESSAGES }
] as const;

export const CELL_SYMBOL: Record<CellState, string> = { deny: '✗', allow: '✓', neutral: '—' };

export function overrideMap(overrides: readonly ChannelOverride[]): OverrideMap {
  return Object.fromEntries(overrides.map((entry) => [entry.role_id, { allow: entry.allow, deny: entry.deny }]));
}

export function cellState(bits: Bits | undefined, bit: number): CellState {
  if (bits && (bits.deny & bit) !== 0) return 'deny';
  if (bits && (bits.allow & bit) !== 0) return 'allow';
  return 'neutral';
}

/** The map with one cell moved on; a role left with no bits at all leaves the map. */
export function cycleCell(map: OverrideMap, roleId: string, bit: number): OverrideMap {
  const current = map[roleId] ?? { allow: 0, deny: 0 };
  const state = cellState(current, bit);
  let allow = current.allow & ~bit;
  let deny = current.deny & ~bit;
  if (state === 'neutral') allow |= bit;
  else if (state === 'allow') deny |= bit;
  const next = { ...map };
  if (allow === 0 && deny === 0) delete next[roleId];
  else next[roleId] = { allow, deny };
  return next;
}

export type OverrideChange = { kind: 'set'; roleId: string; allow: number; deny: number } | { kind: 'delete'; roleId: string };

/** The calls a save makes: a role gone from the edited map is deleted, a new or changed one set. */
export function overrideChanges(loaded: OverrideMap, edited: OverrideMap): OverrideChange[] {
  const changes: OverrideChange[] = [];
  for (const roleId of new Set([...Object.keys(loaded), ...Object.keys(edited)])) {
    const before = loaded[roleId];
    const after = edited[roleId];
    if (!after) changes.push({ kind: 'delete', roleId });
    else if (!before || before.allow !== after.allow || before.deny !== after.deny) changes.push({ kind: 'set', roleId, ...after });
  }
  return changes;
}
