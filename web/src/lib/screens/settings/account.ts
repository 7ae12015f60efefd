// The "My Account" section's rules: the profile draft and what saving it sends, the masked e-mail,
// the local password checks, the recovery-codes file and the deletion confirmation.
//
// Usage:
//   const draft = profileDraft(user);  ...  const fields = profileChanges(draft, user);  // {} when clean
//   maskEmail('ana@example.test')      // "*****@example.test"

import type { User } from '$lib/wire/generated';

export interface ProfileDraft {
  displayName: string;
  statusText: string;
  avatar: string | null;
  header: string | null;
  avatarRemoved: boolean;
  headerRemoved: boolean;
}

type ProfileUser = Pick<User, 'display_name' | 'status_text' | 'avatar' | 'header'>;

export function profileDraft(user: ProfileUser): ProfileDraft {
  return {
    displayName: user.display_name,
    statusText: user.status_text ?? '',
    avatar: user.avatar,
    header: user.header,
    avatarRemoved: false,
    headerRemoved: false
  };
}

export interface ProfileFields {
  display_name?: string;
  status_text?: string | null;
  avatar?: string | null;
  header?: string | null;
}

/** Only the changed fields: the status trimmed (null when empty), a removed picture as null. */
export function profileChanges(draft: ProfileDraft, user: ProfileUser): ProfileFields {
  const fields: ProfileFields = {};
  if (draft.displayName !== user.display_name) fields.display_name = draft.displayName;
  const status = draft.statusText.trim();
  if (status !== (user.status_text ?? '').trim()) fields.status_text = status === '' ? null : status;
  if (draft.avatarRemoved) fields.avatar = null;
  else if (draft.avatar !== user.avatar) fields.avatar = draft.avatar;
  if (draft.headerRemoved) fields.header = null;
  else if (draft.header !== user.header) fields.header = draft.header;
  return fields;
}

export function isDirty(draft: ProfileDraft, user: ProfileUser): boolean {
  return (
    draft.avatarRemoved ||
    draft.headerRemoved ||
    draft.displayName !== user.display_name ||
    draft.statusText !== (user.status_text ?? '') ||
    draft.avatar !== user.avatar ||
    draft.header !== user.header
  );
}

export function maskEmail(email: string): string {
  const at = email.indexOf('@');
  return at < 0 ? '*****' : `*****${email.slice(at)}`;
}

/** The local refusal of a new password, or null when it may be sent. */
export function passwordProblem(next: string, confirmation: string): string | null {
  if ([...next].length < 8) return 'New password must be at least 8 characters';
  if (next !== confirmation) return 'New passwords do not match';
  return null;
}

export const RECOVERY_FILE_NAME = 'tovik-recovery-codes.txt';

export function recoveryCodesText(username: string, codes: readonly string[]): string {
  return [`Tovik 2FA recovery codes — ${username}`, ...codes, '', 'Each code works once. Store these somewhere safe.'].join('\n');
}

/** "PERMANENTLY DELETE" needs the username typed exactly, letter case included. */
export function deletionConfirmed(typed: string, username: string): boolean {
  return typed === username;
}
