// The server rail's rules: the layout edit a drop makes, the stored open folders and the badges.
//
// A layout edit is the rail in order, each entry a server or a folder with its servers; the server
// store saves it (a folder left with one server becomes a plain server there).
//
// Usage:
//   const edit = applyDrop(layoutEditOf(serverStore.railItems), dragged, drop);
//   await serverStore.saveLayout(edit);

import type { LayoutItem } from '$lib/wire/generated';
import type { RailItem } from '$lib/stores/servers/servers.svelte';

export const OPEN_FOLDERS_KEY = 'tovik:folders:open';
export const DRAG_START_PX = 5;

export type Dragged = { kind: 'server' | 'folder'; id: string };
export type Drop = { kind: 'combine'; target: { kind: 'server' | 'folder'; id: string } } | { kind: 'insert'; index: number };

/** What the pointer is over: a rail icon (its top-level index, the folder it is shown in when it is a
 *  server inside an open folder, and how far down the icon the pointer is, 0 to 1), the empty list
 *  at a top-level index, or nothing of the rail. */
export type Hit =
  | { kind: 'icon'; item: { kind: 'server' | 'folder'; id: string }; index: number; inFolder: string | null; fraction: number }
  | { kind: 'list'; index: number }
  | null;

const EDGE_BAND = 0.3;

/** Where a drag would drop over a hit: before or after an item, or combined into a server or folder. */
export function dropAt(dragged: Dragged, hit: Hit): Drop | null {
  if (hit === null) return null;
  if (hit.kind === 'list') return { kind: 'insert', index: hit.index };
  if (dragged.kind === 'folder') {
    if (hit.inFolder === dragged.id || (hit.item.kind === 'folder' && hit.item.id === dragged.id)) return null;
    return { kind: 'insert', index: hit.fraction < 0.5 ? hit.index : hit.index + 1 };
  }
  if (hit.inFolder !== null) return { kind: 'combine', target: { kind: 'folder', id: hit.inFolder } };
  if (hit.fraction < EDGE_BAND) return { kind: 'insert', index: hit.index };
  if (hit.fraction > 1 - EDGE_BAND) return { kind: 'insert', index: hit.index + 1 };
  if (hit.item.kind === 'server' && hit.item.id === dragged.id) return null;
  return { kind: 'combine', target: hit.item };
}

/** The edit that describes the rail as it stands. */
export function layoutEditOf(items: readonly RailItem[]): LayoutItem[] {
  return items.map((item) =>
    item.kind === 'server'
      ? { kind: 'server', server_id: item.server.id }
      : { kind: 'folder', folder_id: item.folder.id, name: item.folder.name, server_ids: item.servers.map((server) => server.id) }
  );
}

/** The edit without a server, and the top-level places removed before `before` (for index shifts). */
function takeServer(edit: readonly LayoutItem[], serverId: string, before: number): { edit: LayoutItem[]; shift: number } {
  const out: LayoutItem[] = [];
  let shift = 0;
  edit.forEach((item, index) => {
    if (item.kind === 'server') {
      if (item.server_id === serverId) {
        if (index < before) shift += 1;
        return;
      }
      out.push(item);
      return;
    }
    const rest = item.server_ids.filter((id) => id !== serverId);
    if (rest.length === 0) {
      if (index < before) shift += 1;
      return;
    }
    out.push(rest.length === item.server_ids.length ? item : { ...item, server_ids: rest });
  });
  return { edit: out, shift };
}

/** The rail after a drop, or null when the drop changes nothing. */
export function applyDrop(edit: readonly LayoutItem[], dragged: Dragged, drop: Drop): LayoutItem[] | null {
  if (dragged.kind === 'folder') {
    if (drop.kind !== 'insert') return null;
    const from = edit.findIndex((item) => item.kind === 'folder' && item.folder_id === dragged.id);
    if (from < 0) return null;
    const next = [...edit];
    const [moving] = next.splice(from, 1);
    const index = Math.max(0, Math.min(from < drop.index ? drop.index - 1 : drop.index, next.length));
    next.splice(index, 0, moving!);
    return next;
  }
  if (drop.kind === 'insert') {
    const { edit: rest, shift } = takeServer(edit, dragged.id, drop.index);
    const index = Math.max(0, Math.min(drop.index - shift, rest.length));
    rest.splice(index, 0, { kind: 'server', server_id: dragged.id });
    return rest;
  }
  const target = drop.target;
  if (target.kind === 'server' && target.id === dragged.id) return null;
  const { edit: rest } = takeServer(edit, dragged.id, 0);
  const at = rest.findIndex((item) =>
    target.kind === 'server' ? item.kind === 'server' && item.server_id === target.id : item.kind === 'folder' && item.folder_id === target.id
  );
  if (at < 0) return null;
  const entry = rest[at]!;
  rest[at] =
    entry.kind === 'server'
      ? { kind: 'folder', folder_id: null, name: null, server_ids: [entry.server_id, dragged.id] }
      : { ...entry, server_ids: [...entry.server_ids, dragged.id] };
  return rest;
}

/** The open folders as stored (a JSON array of ids); anything unreadable counts as none open. */
export function readOpenFolders(raw: string | null): string[] {
  if (raw === null) return [];
  try {
    const value = JSON.parse(raw) as unknown;
    return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

/** The edit with one folder renamed (an empty name is no name). */
export function renamed(edit: readonly LayoutItem[], folderId: string, name: string): LayoutItem[] {
  const trimmed = name.trim();
  return edit.map((item) => (item.kind === 'folder' && item.folder_id === folderId ? { ...item, name: trimmed || null } : item));
}

/** Up to two initials: the first character of each of the first two words, upper case. */
export function initials(name: string): string {
  return name
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => [...word][0]!.toUpperCase())
    .join('');
}
