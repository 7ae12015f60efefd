// `apiClient`: every HTTP call of the client, grouped by area. Stores and views call the chat server
// only through it (binary answers through `authenticatedFetch` with the addresses it hands out).
// Each call names its route in the call table generated from the server's route descriptions
// (`call` in ./call.ts): the method, the path and the types of its parameters, body and answer come
// from there, never from here. Path parameters are percent-encoded.
//
// Usage:
//   const servers = await apiClient.servers.list();
//   await apiClient.messages.send(channelId, content, nonce, null);

import { API_BASE } from '$lib/config';
import { call, routePath, type RouteBody } from './call';
import type { UploadOptions } from './fetch';
import type { CreateReportRequest, LayoutItem, UpdateProfileRequest } from '$lib/wire/generated';

/** A query string of the given entries, in order, skipping undefined ones ("" when none remain). */
export function query(entries: [string, string | number | undefined][]): string {
  const params = new URLSearchParams();
  for (const [key, value] of entries) if (value !== undefined) params.append(key, String(value));
  const text = params.toString();
  return text ? `?${text}` : '';
}

/** A report as the form files it: one of the two kinds the server takes. */
export type NewReport = CreateReportRequest & { kind: 'bug' | 'feature' };

/** The changes of a soundboard clip (read by the server key by key, so described by its route). */
export type SoundChanges = RouteBody<'soundboard.update'>;

export interface AttachmentMeta {
  content: string;
  nonce: string;
  replyToId?: string | null;
  mimeType: string;
  width?: number | null;
  height?: number | null;
  encrypted: boolean;
  /** The name to send; the file's own name when not given. */
  filename?: string;
}

/** The upload form in the order the server reads it. */
export function attachmentForm(file: Blob, meta: AttachmentMeta): FormData {
  const form = new FormData();
  const name = meta.filename ?? (file instanceof File ? file.name : 'file');
  form.append('file', file, name);
  form.append('content', meta.content);
  form.append('nonce', meta.nonce);
  if (meta.replyToId) form.append('reply_to_id', meta.replyToId);
  form.append('mime_type', meta.mimeType);
  if (meta.width !== undefined && meta.width !== null) form.append('width', String(meta.width));
  if (meta.height !== undefined && meta.height !== null) form.append('height', String(meta.height));
  form.append('encrypted', meta.encrypted ? '1' : '0');
  return form;
}

export function soundForm(file: Blob, name: string, emoji: string, durationMs: number, normGain: number | null): FormData {
  const form = new FormData();
  form.append('file', file, file instanceof File ? file.name : 'sound');
  form.append('name', name);
  form.append('emoji', emoji);
  form.append('duration_ms', String(Math.round(durationMs)));
  form.append('norm_gain', normGain === null || !Number.isFinite(normGain) ? '' : String(normGain));
  return form;
}

export const apiClient = {
  auth: {
    register: (username: string, password: string, display_name: string, email: string) =>
      call('auth.register', { body: { username, password, display_name, email } }),
    login: (username: string, password: string) => call('auth.login', { body: { username, password } }),
    me: () => call('auth.me'),
    /**
     * A fresh token: for the bearer token of the session or, without one, the browser's session cookie.
     * The cookie travels with these two calls only, also to a chat server on another origin.
     */
    refresh: () => call('auth.refresh', { init: { credentials: 'include' } }),
    /** Removes the browser's session cookie. */
    forgetBrowserSession: () => call('auth.forgetBrowserSession', { init: { credentials: 'include' } }),
    updateProfile: (fields: UpdateProfileRequest) => call('auth.updateProfile', { body: fields }),
    requestPasswordReset: (email: string) => call('auth.requestPasswordReset', { body: { email } }),
    resetPassword: (email: string, code: string, new_password: string) =>
      call('auth.resetPassword', { body: { email, code, new_password } }),
    verifyEmail: (code: string) => call('auth.verifyEmail', { body: { code } }),
    resendVerification: () => call('auth.resendVerification'),
    changePassword: (current_password: string, new_password: string) =>
      call('auth.changePassword', { body: { current_password, new_password } }),
    deleteAccount: () => call('auth.deleteAccount'),
    oauthExchange: (code: string, state: string, verifier: string) =>
      call('auth.oauthExchange', { body: { code, state, verifier } }),
    verify2FA: (ticket: string, code: string, kind: 'totp' | 'recovery') =>
      call('auth.verify2FA', { body: { ticket, code, kind } }),
    setup2FA: () => call('auth.setup2FA'),
    enable2FA: (code: string) => call('auth.enable2FA', { body: { code } }),
    disable2FA: (code: string | null, password: string | null) => call('auth.disable2FA', { body: { code, password } }),
    regenerateRecoveryCodes: (code: string) => call('auth.regenerateRecoveryCodes', { body: { code } }),
    twoFactorStatus: () => call('auth.twoFactorStatus')
  },
  reports: {
    create: (report: NewReport) => call('reports.create', { body: report }),
    list: (kind?: string) => call('reports.list', { query: query([['kind', kind]]) }),
    updateStatus: (id: string, status: 'open' | 'ack' | 'fixed' | 'closed') =>
      call('reports.updateStatus', { params: { id }, body: { status } })
  },
  admin: {
    setBotAvatar: (avatar: string | null) => call('admin.setBotAvatar', { body: { avatar } })
  },
  servers: {
    list: () => call('servers.list'),
    create: (name: string) => call('servers.create', { body: { name } }),
    join: (invite_code: string) => call('servers.join', { body: { invite_code } }),
    invitePreview: (code: string) => call('servers.invitePreview', { params: { code } }),
    update: (id: string, fields: RouteBody<'servers.update'>) => call('servers.update', { params: { id }, body: fields }),
    delete: (id: string) => call('servers.delete', { params: { id } }),
    leave: (id: string) => call('servers.leave', { params: { id } }),
    getMembers: (id: string) => call('servers.getMembers', { params: { id } }),
    listInvites: (id: string) => call('servers.listInvites', { params: { id } }),
    createInvite: (id: string, options: RouteBody<'servers.createInvite'> = {}) =>
      call('servers.createInvite', { params: { id }, body: options }),
    deleteInvite: (id: string, inviteId: string) => call('servers.deleteInvite', { params: { id, invite_id: inviteId } }),
    updateMemberRoles: (id: string, userId: string, roleIds: string[]) =>
      call('servers.updateMemberRoles', { params: { id, user_id: userId }, body: { role_ids: roleIds } }),
    reorder: (serverId: string, position: number) =>
      call('servers.reorder', { body: { server_id: serverId, position } }),
    getLayout: () => call('servers.getLayout'),
    saveLayout: (items: LayoutItem[]) => call('servers.saveLayout', { body: { items } }),
    kickMember: (id: string, userId: string) => call('servers.kickMember', { params: { id, user_id: userId } })
  },
  channels: {
    list: (serverId: string) => call('channels.list', { params: { server_id: serverId } }),
    create: (serverId: string, name: string, topic: string | null, category_id: string | null, channel_type: 'text' | 'voice') =>
      call('channels.create', { params: { server_id: serverId }, body: { name, topic, category_id, channel_type } }),
    update: (id: string, fields: RouteBody<'channels.update'>) =>
      call('channels.update', { params: { channel_id: id }, body: fields }),
    reorder: (serverId: string, channelId: string, categoryId: string | null, position: number) =>
      call('channels.reorder', {
        params: { server_id: serverId },
        body: { channel_id: channelId, category_id: categoryId, position }
      }),
    delete: (id: string) => call('channels.delete', { params: { channel_id: id } }),
    listOverrides: (id: string) => call('channels.listOverrides', { params: { channel_id: id } }),
    setOverride: (id: string, roleId: string, allow: number, deny: number) =>
      call('channels.setOverride', { params: { channel_id: id, role_id: roleId }, body: { role_id: roleId, allow, deny } }),
    deleteOverride: (id: string, roleId: string) =>
      call('channels.deleteOverride', { params: { channel_id: id, role_id: roleId } })
  },
  categories: {
    list: (serverId: string) => call('categories.list', { params: { server_id: serverId } }),
    create: (serverId: string, name: string) => call('categories.create', { params: { server_id: serverId }, body: { name } }),
    update: (id: string, name: string) => call('categories.update', { params: { category_id: id }, body: { name } }),
    reorder: (serverId: string, categoryId: string, position: number) =>
      call('categories.reorder', { params: { server_id: serverId }, body: { category_id: categoryId, position } }),
    delete: (id: string) => call('categories.delete', { params: { category_id: id } })
  },
  giphy: {
    search: (q: string, offset: number, limit: number, random_id: string) =>
      call('giphy.search', {
        query: query([['offset', offset], ['limit', limit], ['random_id', random_id], ['q', q || undefined]])
      })
  },
  polls: {
    create: (channelId: string, poll: RouteBody<'polls.create'>) =>
      call('polls.create', { params: { channel_id: channelId }, body: poll }),
    vote: (messageId: string, optionIds: string[]) =>
      call('polls.vote', { params: { message_id: messageId }, body: { option_ids: optionIds } }),
    close: (messageId: string) => call('polls.close', { params: { message_id: messageId } })
  },
  messages: {
    list: (channelId: string, before?: number, limit?: number) =>
      call('messages.list', { params: { channel_id: channelId }, query: query([['before', before], ['limit', limit]]) }),
    send: (channelId: string, content: string, nonce: string, reply_to_id: string | null) =>
      call('messages.send', { params: { channel_id: channelId }, body: { content, nonce, reply_to_id } }),
    edit: (channelId: string, messageId: string, content: string, nonce: string) =>
      call('messages.edit', { params: { channel_id: channelId, message_id: messageId }, body: { content, nonce } }),
    delete: (channelId: string, messageId: string) =>
      call('messages.delete', { params: { channel_id: channelId, message_id: messageId } }),
    pin: (channelId: string, messageId: string) =>
      call('messages.pin', { params: { channel_id: channelId, message_id: messageId } }),
    unpin: (channelId: string, messageId: string) =>
      call('messages.unpin', { params: { channel_id: channelId, message_id: messageId } }),
    listPinned: (channelId: string) => call('messages.listPinned', { params: { channel_id: channelId } })
  },
  reactions: {
    toggle: (channelId: string, messageId: string, emoji: string) =>
      call('reactions.toggle', { params: { channel_id: channelId, message_id: messageId, emoji } })
  },
  attachments: {
    upload: (channelId: string, file: Blob, meta: AttachmentMeta, options?: UploadOptions) =>
      call('attachments.upload', { params: { channel_id: channelId }, body: attachmentForm(file, meta), upload: options }),
    /** The absolute address of an attachment's bytes, fetched through `authenticatedFetch`. */
    getUrl: (id: string) => `${API_BASE}${routePath('attachments.download', { attachment_id: id })}`
  },
  dms: {
    list: () => call('dms.list'),
    requests: () => call('dms.requests'),
    create: (userId: string) => call('dms.create', { body: { user_id: userId } }),
    postBotMessage: (dmId: string, content: string, nonce: string) =>
      call('dms.postBotMessage', { params: { dm_id: dmId }, body: { content, nonce } }),
    accept: (dmId: string) => call('dms.accept', { params: { dm_id: dmId } }),
    reportSpam: (dmId: string) => call('dms.reportSpam', { params: { dm_id: dmId } }),
    blocked: () => call('dms.blocked'),
    unblock: (dmId: string) => call('dms.unblock', { params: { dm_id: dmId } })
  },
  friends: {
    list: () => call('friends.list'),
    pending: () => call('friends.pending'),
    outgoing: () => call('friends.outgoing'),
    request: (username: string) => call('friends.request', { body: { username } }),
    accept: (userId: string) => call('friends.accept', { params: { user_id: userId } }),
    reject: (userId: string) => call('friends.reject', { params: { user_id: userId } }),
    remove: (userId: string) => call('friends.remove', { params: { user_id: userId } })
  },
  voice: {
    getStates: (serverId: string) => call('voice.getStates', { params: { server_id: serverId } }),
    moveMember: (serverId: string, userId: string, channelId: string | null) =>
      call('voice.moveMember', { params: { server_id: serverId }, body: { user_id: userId, channel_id: channelId } }),
    getScreenShareToken: (channelId: string) => call('voice.getScreenShareToken', { body: { channel_id: channelId } }),
    getPreviewToken: (channelId: string) => call('voice.getPreviewToken', { body: { channel_id: channelId } })
  },
  streamPresence: {
    create: (presence: RouteBody<'streamPresence.create'>) => call('streamPresence.create', { body: presence }),
    remove: () => call('streamPresence.remove')
  },
  readMarkers: {
    list: () => call('readMarkers.list'),
    set: (channelId: string, sequence: number) => call('readMarkers.set', { body: { channel_id: channelId, sequence } })
  },
  soundboard: {
    list: (serverId: string) => call('soundboard.list', { params: { id: serverId } }),
    create: (serverId: string, file: Blob, name: string, emoji: string, durationMs: number, normGain: number | null) =>
      call('soundboard.create', { params: { id: serverId }, body: soundForm(file, name, emoji, durationMs, normGain) }),
    update: (id: string, fields: SoundChanges) => call('soundboard.update', { params: { sound_id: id }, body: fields }),
    delete: (id: string) => call('soundboard.delete', { params: { sound_id: id } }),
    /** The path of a clip's audio, fetched through `authenticatedFetch`. */
    audioPath: (id: string) => routePath('soundboard.audio', { sound_id: id })
  },
  diagnostics: {
    /** The server keeps the summary as sent; only its "role" and "duration_s" are read. */
    postStreamSession: (summary: Record<string, unknown>) => call('diagnostics.postStreamSession', { body: summary })
  },
  settings: {
    getMine: () => call('settings.getMine'),
    updateMine: (fields: RouteBody<'settings.updateMine'>) => call('settings.updateMine', { body: fields })
  },
  badges: {
    mine: () => call('badges.mine'),
    ofUser: (userId: string) => call('badges.ofUser', { params: { user_id: userId } })
  },
  roles: {
    list: (serverId: string) => call('roles.list', { params: { id: serverId } }),
    create: (serverId: string, role: RouteBody<'roles.create'>) => call('roles.create', { params: { id: serverId }, body: role }),
    update: (roleId: string, fields: RouteBody<'roles.update'>) =>
      call('roles.update', { params: { role_id: roleId }, body: fields }),
    delete: (roleId: string) => call('roles.delete', { params: { role_id: roleId } }),
    reorder: (serverId: string, roleIds: string[]) =>
      call('roles.reorder', { params: { id: serverId }, body: { role_ids: roleIds } })
  },
  events: {
    get: (eventId: string) => call('events.get', { params: { event_id: eventId } }),
    list: (serverId: string) => call('events.list', { params: { id: serverId } }),
    create: (serverId: string, event: RouteBody<'events.create'>) =>
      call('events.create', { params: { id: serverId }, body: event }),
    update: (eventId: string, fields: RouteBody<'events.update'>) =>
      call('events.update', { params: { event_id: eventId }, body: fields }),
    delete: (eventId: string) => call('events.delete', { params: { event_id: eventId } }),
    rsvp: (eventId: string) => call('events.rsvp', { params: { event_id: eventId } }),
    unrsvp: (eventId: string) => call('events.unrsvp', { params: { event_id: eventId } })
  },
  linkPreview: {
    fetch: (url: string) => call('linkPreview.fetch', { body: { url } })
  },
  ai: {
    attestedConfig: () => call('ai.attestedConfig')
  }
};
