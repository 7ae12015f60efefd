// The bytes of a message attachment, opened with the channel key when it was sealed. What type they
// are shown or saved as is the caller's decision (see the attachment view's allow-list).
//
// Usage:
//   const bytes = await fetchAttachment(attachment, message.channel_id);

import { apiClient } from '$lib/api/client';
import { authenticatedFetch } from '$lib/api/fetch';
import type { Attachment } from '$lib/wire/generated';
import { channelKeyFor, decryptFile } from './encryption';

export interface AttachmentDeps {
  fetch: (url: string) => Promise<Response>;
  keyFor: (channelId: string) => Uint8Array | null;
}

const defaultDeps: AttachmentDeps = { fetch: (url) => authenticatedFetch(url), keyFor: channelKeyFor };

export async function fetchAttachment(
  attachment: Pick<Attachment, 'id' | 'encrypted'>,
  channelId: string,
  deps: AttachmentDeps = defaultDeps
): Promise<Uint8Array> {
  const response = await deps.fetch(apiClient.attachments.getUrl(attachment.id));
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  if (!attachment.encrypted) return bytes;
  const key = deps.keyFor(channelId);
  if (!key) throw new Error('No channel key for encrypted attachment');
  return decryptFile(bytes, key);
}
