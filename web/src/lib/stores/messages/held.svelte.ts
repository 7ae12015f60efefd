// One conversation's held messages: a list oldest first by sequence, with an index by id. The list is
// never changed in place: every change makes a new array, so a reader that compares arrays sees it,
// and a message is never changed in place either, so a view that drew it can tell by identity that
// it is the same. The messages themselves are plain objects, not reactive proxies: a conversation of
// thousands costs one signal, not one per field of every message.
//
// Order is kept as messages come: a live one is placed after the last held one of a lower sequence
// (at the end, unless it overtook another), an older page is placed before the first held message,
// so nothing is ever sorted whole again.
//
// Usage:
//   const held = new HeldMessages();
//   held.add(message);                       // false when that id is held
//   held.addOlder(page);                     // the fetched copy of a held id replaces it
//   held.update(id, (m) => ({ ...m, content }));
//   held.list                                // readonly Message[], reactive

import type { Message } from '$lib/wire/generated';

const bySequence = (a: Message, b: Message) => a.sequence - b.sequence;

export class HeldMessages {
  list = $state.raw<readonly Message[]>([]);
  private readonly byId = new Map<string, Message>();

  constructor(messages: readonly Message[] = []) {
    this.reset(messages);
  }

  get(id: string): Message | null {
    return this.byId.get(id) ?? null;
  }

  has(id: string): boolean {
    return this.byId.has(id);
  }

  /** Replaces everything held with these messages, sorted by sequence. */
  reset(messages: readonly Message[]): void {
    this.byId.clear();
    const list: Message[] = [];
    for (const message of messages) {
      if (this.byId.has(message.id)) continue;
      this.byId.set(message.id, message);
      list.push(message);
    }
    this.list = list.sort(bySequence);
  }

  /** Adds a message in sequence order; false (and nothing changes) when its id is held. */
  add(message: Message): boolean {
    if (this.byId.has(message.id)) return false;
    const list = this.list;
    let at = list.length;
    while (at > 0 && list[at - 1]!.sequence > message.sequence) at -= 1;
    this.byId.set(message.id, message);
    this.list = at === list.length ? [...list, message] : [...list.slice(0, at), message, ...list.slice(at)];
    return true;
  }

  /**
   * Merges a page of older messages: the fetched copy of a held message replaces it where it is, the
   * rest go before the held ones (merged in order should any be newer than the first held message).
   */
  addOlder(page: readonly Message[]): void {
    const fetched = new Map(page.map((message) => [message.id, message]));
    let list = this.list;
    const older: Message[] = [];
    for (const message of fetched.values()) {
      const held = this.byId.get(message.id);
      if (held) {
        if (list === this.list) list = [...list];
        (list as Message[])[list.indexOf(held)] = message;
      } else {
        older.push(message);
      }
      this.byId.set(message.id, message);
    }
    this.list = mergeSorted(older.sort(bySequence), list);
  }

  /** Replaces the message of that id with what `change` makes of it; false when it is not held. */
  update(id: string, change: (message: Message) => Message): boolean {
    const held = this.byId.get(id);
    if (!held) return false;
    const next = change(held);
    if (next === held) return true;
    const list = [...this.list];
    list[list.indexOf(held)] = next;
    this.byId.set(id, next);
    this.list = list;
    return true;
  }

  /** Applies `change` to every held message; the list changes only when some message did. */
  updateEach(change: (message: Message) => Message): void {
    let changed = false;
    const list = this.list.map((message) => {
      const next = change(message);
      if (next !== message) {
        changed = true;
        this.byId.set(next.id, next);
      }
      return next;
    });
    if (changed) this.list = list;
  }

  /** Removes the message; where it was, or -1 when it was not held. */
  remove(id: string): number {
    const held = this.byId.get(id);
    if (!held) return -1;
    const at = this.list.indexOf(held);
    this.byId.delete(id);
    this.list = [...this.list.slice(0, at), ...this.list.slice(at + 1)];
    return at;
  }

  /** Puts a message back at an index (or at the end of a shorter list), unless its id is held. */
  insertAt(index: number, message: Message): void {
    if (this.byId.has(message.id)) return;
    const at = Math.min(index, this.list.length);
    this.byId.set(message.id, message);
    this.list = [...this.list.slice(0, at), message, ...this.list.slice(at)];
  }
}

/** Two lists sorted by sequence as one, in one pass; just the two joined when `a` ends before `b`. */
function mergeSorted(a: readonly Message[], b: readonly Message[]): readonly Message[] {
  if (a.length === 0) return b;
  if (b.length === 0 || a.at(-1)!.sequence <= b[0]!.sequence) return [...a, ...b];
  const merged: Message[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) merged.push(a[i]!.sequence <= b[j]!.sequence ? a[i++]! : b[j++]!);
  while (i < a.length) merged.push(a[i++]!);
  while (j < b.length) merged.push(b[j++]!);
  return merged;
}
