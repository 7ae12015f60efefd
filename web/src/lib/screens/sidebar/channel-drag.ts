// Pieces of the channel sidebar: the pseudo group of channels without a category, where a channel is
// listed, the stored collapsed categories, and what a drag would drop onto.
//
// Usage:
//   groupOf(channel, categories)          // a category id, or UNCATEGORISED
//   readCollapsed(storage.get('tovik:collapsedCategories'))

import type { Category, Channel } from '$lib/stores/channels/channels.svelte';

/** The group of channels without a category; it stands for no category (null) in every request. */
export const UNCATEGORISED = '__uncategorized__';

/** Where a drag would drop: the group and index, and the drop line's place on screen. */
export interface DropTarget {
  group: string;
  index: number;
  line: number;
  left: number;
  width: number;
}

/** The group a channel is listed in: its category when that exists, else the uncategorised one. */
export function groupOf(channel: Pick<Channel, 'category_id'>, categories: readonly Pick<Category, 'id'>[]): string {
  const id = channel.category_id;
  return id && categories.some((category) => category.id === id) ? id : UNCATEGORISED;
}

/** The collapsed categories as stored ({id: true or false}); anything unreadable counts as none. */
export function readCollapsed(raw: string | null): Record<string, boolean> {
  if (raw === null) return {};
  try {
    const value = JSON.parse(raw) as unknown;
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
    return Object.fromEntries(Object.entries(value).filter(([, flag]) => typeof flag === 'boolean')) as Record<string, boolean>;
  } catch {
    return {};
  }
}
