// `draftStore`: the unsent text of each conversation, kept in the tab's session storage
// ("tovik:draft:<conversation id>"), so that a reload, or a return to the conversation, brings back
// what was typed. A blank draft is not kept; a sent one is dropped; signing out drops them all.
//
// Usage (the composer):
//   value = draftStore.get(conversationId);
//   draftStore.set(conversationId, value);   // on every change
//   draftStore.drop(conversationId);         // once the server took the message

import { tabStorage } from '$lib/storage';
import { userScoped } from '$lib/stores/user-scope';

export const DRAFT_KEY_PREFIX = 'tovik:draft:';

export interface DraftBacking {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
  keysWith(prefix: string): string[];
}

export class DraftStore {
  constructor(private readonly backing: DraftBacking = tabStorage) {}

  get(conversationId: string): string {
    return this.backing.get(DRAFT_KEY_PREFIX + conversationId) ?? '';
  }

  set(conversationId: string, text: string): void {
    if (text.trim()) this.backing.set(DRAFT_KEY_PREFIX + conversationId, text);
    else this.drop(conversationId);
  }

  drop(conversationId: string): void {
    this.backing.remove(DRAFT_KEY_PREFIX + conversationId);
  }

  clear(): void {
    for (const key of this.backing.keysWith(DRAFT_KEY_PREFIX)) this.backing.remove(key);
  }
}

export const draftStore = userScoped('drafts', new DraftStore());
