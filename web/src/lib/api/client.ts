// `apiClient`: every HTTP call of the client, grouped by area. Stores and views call the chat server
// only through it (binary answers through `authenticatedFetch` with the addresses it hands out).
// Paths are relative to the API base; ids go into paths as they are, except where a call encodes
// them; JSON bodies go out with "Content-Type: application/json".
//
// Usage:
//   const servers = await apiClient.servers.list();
//   await apiClient.messages.send(channelId, content, nonce, null);

import { API_BASE } from '$lib/config';
import { request, upload } from './fetch';
import type {
  AuthResponse,
  Category,
  Channel,
  ChannelOverride,
  DmChannelResponse,
  Friendship,
  Invite,
  InviteWithCreator,
  JoinServerResponse,
  LoginResponse,
  Message,
  MessageReaction,
  PollData,
  RecoveryCodesResponse,
  Role,
  ScheduledEvent,
  Server,
  ServerMember,
  SoundboardSound,
  TwoFactorDisableResponse,
  TwoFactorSetupResponse,
  TwoFactorStatusResponse,
  User,
  VoiceState
} from '$lib/wire/generated';

const json = (method: string, body?: unknown): RequestInit =>
  body === undefined ? { method } : { method, body: JSON.stringify(body) };
const get = <T>(path: string) => request<T>(path);
const post = <T = void>(path: string, body?: unknown) => request<T>(path, json('POST', body));
const put = <T = void>(path: string, body?: unknown) => request<T>(path, json('PUT', body));
const patch = <T = void>(path: string, body?: unknown) => request<T>(path, json('PATCH', body));
const del = <T = void>(path: string) => request<T>(path, { method: 'DELETE' });
const enc = encodeURIComponent;

/** A query string of the given entries, in order, skipping undefined ones ("" when none remain). */
export function query(entries: [string, string | number | undefined][]): string {
  const params = new URLSearchParams();
  for (const [key, value] of entries) if (value !== undefined) params.append(key, String(value));
  const text = params.toString();
  return text ? `?${text}` : '';
}

export interface InvitePreview {
  server_id: string;
  name: string;
  icon: string | null;
  member_count: number;
  already_member: boolean;
}

export interface RailLayout {
  folders: { id: string; name: string | null; position: number }[];
  memberships: { server_id: string; folder_id: string | null; position?: number }[];
}

export type RailLayoutItem =
  | { kind: 'server'; server_id: string }
  | { kind: 'folder'; folder_id: string | null; name: string | null; server_ids: string[] };

export interface PrivacySettings {
  share_diagnostics: boolean;
  badges_enabled: boolean;
  game_activity_enabled: boolean;
  ai_bot_enabled: boolean;
}

export interface Report {
  id: string;
  username: string;
  kind: string;
  body: string;
  app_version: string;
  platform: string;
  context: string;
  log_tail: string;
  created_at: string;
  status: string;
}

export interface NewReport {
  kind: 'bug' | 'feature';
  body: string;
  platform: string;
  context: string;
  app_version: string;
  log_tail: string;
}

export interface VoiceTokenResponse {
  token: string;
  url: string;
  e2ee_key?: string;
  ice_servers?: { urls: string[]; username?: string; credential?: string }[];
}

export interface LinkPreviewData {
  url: string;
  title: string | null;
  description: string | null;
  image_url: string | null;
  site_name: string | null;
}

export interface BadgesAnswer {
  badges: { badge_id: string; tier: number; granted_at: string }[];
  progress?: { bug_reports: number; stream_seconds: number };
}

export interface AttestedConfigResponse {
  available: boolean;
  defaultOn: boolean;
  model: string;
  models: string[];
  proxyBaseUrl: string;
}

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
      post<AuthResponse>('/auth/register', { username, password, display_name, email }),
    login: (username: string, password: string) => post<LoginResponse>('/auth/login', { username, password }),
    me: () => get<User>('/auth/me'),
    /** A fresh token: for the bearer token of the session or, without one, the browser's session cookie. */
    refresh: () => post<{ token: string }>('/auth/refresh'),
    /** Removes the browser's session cookie. */
    forgetBrowserSession: () => del('/auth/refresh'),
    updateProfile: (fields: Partial<Pick<User, 'display_name' | 'avatar' | 'header' | 'status_text' | 'email'>>) =>
      patch<User>('/auth/me', fields),
    requestPasswordReset: (email: string) => post<unknown>('/auth/request-reset', { email }),
    resetPassword: (email: string, code: string, new_password: string) =>
      post<unknown>('/auth/reset-password', { email, code, new_password }),
    verifyEmail: (code: string) => post<User>('/auth/verify-email', { code }),
    resendVerification: () => post<{ message: string }>('/auth/resend-verification'),
    changePassword: (current_password: string, new_password: string) =>
      post<AuthResponse>('/auth/change-password', { current_password, new_password }),
    deleteAccount: () => del('/auth/delete-account'),
    oauthExchange: (code: string, state: string, verifier: string) =>
      post<LoginResponse>('/auth/oauth/exchange', { code, state, verifier }),
    verify2FA: (ticket: string, code: string, kind: 'totp' | 'recovery') =>
      post<LoginResponse>('/auth/2fa/verify', { ticket, code, kind }),
    setup2FA: () => post<TwoFactorSetupResponse>('/auth/2fa/setup'),
    enable2FA: (code: string) => post<RecoveryCodesResponse>('/auth/2fa/enable', { code }),
    disable2FA: (code: string | null, password: string | null) =>
      post<TwoFactorDisableResponse>('/auth/2fa/disable', { code, password }),
    regenerateRecoveryCodes: (code: string) => post<RecoveryCodesResponse>('/auth/2fa/regenerate', { code }),
    twoFactorStatus: () => get<TwoFactorStatusResponse>('/auth/2fa/status')
  },
  reports: {
    create: (report: NewReport) => post<unknown>('/reports', report),
    list: (kind?: string) => get<Report[]>(`/reports${query([['kind', kind]])}`),
    updateStatus: (id: string, status: 'open' | 'ack' | 'fixed' | 'closed') =>
      patch<unknown>(`/reports/${id}`, { status })
  },
  admin: {
    setBotAvatar: (avatar: string | null) => post('/admin/bot-avatar', { avatar })
  },
  servers: {
    list: () => get<Server[]>('/servers'),
    create: (name: string) => post<Server>('/servers', { name }),
    join: (invite_code: string) => post<JoinServerResponse>('/servers/join', { invite_code }),
    invitePreview: (code: string) => get<InvitePreview>(`/invites/${enc(code)}/preview`),
    update: (id: string, fields: Record<string, unknown>) => patch<Server>(`/servers/${id}`, fields),
    delete: (id: string) => del(`/servers/${id}`),
    leave: (id: string) => del(`/servers/${id}/members/me`),
    getMembers: (id: string) => get<ServerMember[]>(`/servers/${id}/members`),
    listInvites: (id: string) => get<InviteWithCreator[]>(`/servers/${id}/invites`),
    createInvite: (id: string, options: { max_uses?: number; expires_after_seconds?: number } = {}) =>
      post<Invite>(`/servers/${id}/invites`, options),
    deleteInvite: (id: string, inviteId: string) => del(`/servers/${id}/invites/${inviteId}`),
    updateMemberRoles: (id: string, userId: string, roleIds: string[]) =>
      patch<unknown>(`/servers/${id}/members/${userId}/roles`, { role_ids: roleIds }),
    reorder: (serverId: string, position: number) => put('/servers/reorder', { server_id: serverId, position }),
    getLayout: () => get<RailLayout>('/servers/layout'),
    saveLayout: (items: RailLayoutItem[]) => put<RailLayout>('/servers/layout', { items }),
    kickMember: (id: string, userId: string) => del(`/servers/${id}/members/${userId}`)
  },
  channels: {
    list: (serverId: string) => get<Channel[]>(`/servers/${serverId}/channels`),
    create: (serverId: string, name: string, topic: string | null, category_id: string | null, channel_type: 'text' | 'voice') =>
      post<Channel>(`/servers/${serverId}/channels`, { name, topic, category_id, channel_type }),
    update: (id: string, fields: { name?: string; topic?: string | null; category_id?: string | null }) =>
      patch<Channel>(`/channels/${id}`, fields),
    reorder: (serverId: string, channelId: string, categoryId: string | null, position: number) =>
      put(`/servers/${serverId}/channels/reorder`, { channel_id: channelId, category_id: categoryId, position }),
    delete: (id: string) => del(`/channels/${id}`),
    listOverrides: (id: string) => get<ChannelOverride[]>(`/channels/${id}/overrides`),
    setOverride: (id: string, roleId: string, allow: number, deny: number) =>
      put(`/channels/${id}/overrides/${roleId}`, { role_id: roleId, allow, deny }),
    deleteOverride: (id: string, roleId: string) => del(`/channels/${id}/overrides/${roleId}`)
  },
  categories: {
    list: (serverId: string) => get<Category[]>(`/servers/${serverId}/categories`),
    create: (serverId: string, name: string) => post<Category>(`/servers/${serverId}/categories`, { name }),
    update: (id: string, name: string) => patch<Category>(`/categories/${id}`, { name }),
    reorder: (serverId: string, categoryId: string, position: number) =>
      put(`/servers/${serverId}/categories/reorder`, { category_id: categoryId, position }),
    delete: (id: string) => del(`/categories/${id}`)
  },
  giphy: {
    search: (q: string, offset: number, limit: number, random_id: string) =>
      get<{ data: unknown[] }>(
        `/giphy/search${query([['offset', offset], ['limit', limit], ['random_id', random_id], ['q', q || undefined]])}`
      )
  },
  polls: {
    create: (
      channelId: string,
      poll: { question: string; options: string[]; allow_multiple: boolean; duration_secs: number | null; content: string; nonce: string }
    ) => post<Message>(`/channels/${channelId}/poll`, poll),
    vote: (messageId: string, optionIds: string[]) => post<PollData>(`/polls/${messageId}/vote`, { option_ids: optionIds }),
    close: (messageId: string) => post<PollData>(`/polls/${messageId}/close`)
  },
  messages: {
    list: (channelId: string, before?: number, limit?: number) =>
      get<Message[]>(`/channels/${channelId}/messages${query([['before', before], ['limit', limit]])}`),
    send: (channelId: string, content: string, nonce: string, reply_to_id: string | null) =>
      post<Message>(`/channels/${channelId}/messages`, { content, nonce, reply_to_id }),
    edit: (channelId: string, messageId: string, content: string, nonce: string) =>
      patch<unknown>(`/channels/${channelId}/messages/${messageId}`, { content, nonce }),
    delete: (channelId: string, messageId: string) => del(`/channels/${channelId}/messages/${messageId}`),
    pin: (channelId: string, messageId: string) => post(`/channels/${channelId}/messages/${messageId}/pin`),
    unpin: (channelId: string, messageId: string) => del(`/channels/${channelId}/messages/${messageId}/pin`),
    listPinned: (channelId: string) => get<Message[]>(`/channels/${channelId}/pins`)
  },
  reactions: {
    toggle: (channelId: string, messageId: string, emoji: string) =>
      put<MessageReaction[]>(`/channels/${channelId}/messages/${messageId}/reactions/${enc(emoji)}`)
  },
  attachments: {
    upload: (channelId: string, file: Blob, meta: AttachmentMeta) =>
      upload<Message>(`/channels/${channelId}/upload`, attachmentForm(file, meta)),
    /** The absolute address of an attachment's bytes, fetched through `authenticatedFetch`. */
    getUrl: (id: string) => `${API_BASE}/attachments/${id}`
  },
  dms: {
    list: () => get<DmChannelResponse[]>('/dms'),
    requests: () => get<DmChannelResponse[]>('/dms/requests'),
    create: (userId: string) => post<DmChannelResponse>('/dms', { user_id: userId }),
    postBotMessage: (dmId: string, content: string, nonce: string) =>
      post<Message>(`/dms/${dmId}/bot-message`, { content, nonce }),
    accept: (dmId: string) => post<DmChannelResponse>(`/dms/${dmId}/accept`),
    reportSpam: (dmId: string) => post(`/dms/${dmId}/report-spam`),
    blocked: () => get<DmChannelResponse[]>('/dms/blocked'),
    unblock: (dmId: string) => post<DmChannelResponse>(`/dms/${dmId}/unblock`)
  },
  friends: {
    list: () => get<Friendship[]>('/friends'),
    pending: () => get<Friendship[]>('/friends/pending'),
    outgoing: () => get<Friendship[]>('/friends/outgoing'),
    request: (username: string) => post('/friends/request', { username }),
    accept: (userId: string) => post(`/friends/${userId}/accept`),
    reject: (userId: string) => post(`/friends/${userId}/reject`),
    remove: (userId: string) => del(`/friends/${userId}`)
  },
  voice: {
    getStates: (serverId: string) => get<VoiceState[]>(`/servers/${serverId}/voice-states`),
    moveMember: (serverId: string, userId: string, channelId: string | null) =>
      post(`/servers/${serverId}/voice/move`, { user_id: userId, channel_id: channelId }),
    getScreenShareToken: (channelId: string) =>
      post<VoiceTokenResponse>('/voice/screen-share-token', { channel_id: channelId }),
    getPreviewToken: (channelId: string) => post<VoiceTokenResponse>('/voice/preview-token', { channel_id: channelId })
  },
  streamPresence: {
    create: (presence: { channel_id: string; source_title: string | null; source_app: string | null; share_mode: string }) =>
      post('/stream-presence', presence),
    remove: () => del('/stream-presence')
  },
  readMarkers: {
    list: () => get<Record<string, number>>('/read-markers'),
    set: (channelId: string, sequence: number) => put<unknown>('/read-markers', { channel_id: channelId, sequence })
  },
  soundboard: {
    list: (serverId: string) => get<SoundboardSound[]>(`/servers/${serverId}/soundboard`),
    create: (serverId: string, file: Blob, name: string, emoji: string, durationMs: number, normGain: number | null) =>
      upload<SoundboardSound>(`/servers/${serverId}/soundboard`, soundForm(file, name, emoji, durationMs, normGain)),
    update: (id: string, fields: { name?: string; emoji?: string; volume?: number; norm_gain?: number | null }) =>
      patch<SoundboardSound>(`/soundboard/${id}`, fields),
    delete: (id: string) => del(`/soundboard/${id}`),
    /** The path of a clip's audio, fetched through `authenticatedFetch`. */
    audioPath: (id: string) => `/soundboard/${id}/audio`
  },
  diagnostics: {
    postStreamSession: (summary: Record<string, unknown>) => post('/diagnostics/stream-session', summary)
  },
  settings: {
    getMine: () => get<PrivacySettings>('/users/me/settings'),
    updateMine: (fields: Partial<PrivacySettings>) => put<PrivacySettings>('/users/me/settings', fields)
  },
  badges: {
    mine: () => get<BadgesAnswer>('/users/me/badges'),
    ofUser: (userId: string) => get<BadgesAnswer>(`/users/${enc(userId)}/badges`)
  },
  roles: {
    list: (serverId: string) => get<Role[]>(`/servers/${serverId}/roles`),
    create: (serverId: string, role: { name: string; color: string | null; permissions: number }) =>
      post<Role>(`/servers/${serverId}/roles`, role),
    update: (roleId: string, fields: { name?: string; color?: string | null; permissions?: number; hoist?: boolean }) =>
      patch<Role>(`/roles/${roleId}`, fields),
    delete: (roleId: string) => del(`/roles/${roleId}`),
    reorder: (serverId: string, roleIds: string[]) => put(`/servers/${serverId}/roles/reorder`, { role_ids: roleIds })
  },
  events: {
    get: (eventId: string) => get<ScheduledEvent>(`/events/${eventId}`),
    list: (serverId: string) => get<ScheduledEvent[]>(`/servers/${serverId}/events`),
    create: (serverId: string, event: Record<string, unknown>) => post<ScheduledEvent>(`/servers/${serverId}/events`, event),
    update: (eventId: string, fields: Record<string, unknown>) => patch<ScheduledEvent>(`/events/${eventId}`, fields),
    delete: (eventId: string) => del(`/events/${eventId}`),
    rsvp: (eventId: string) => put(`/events/${eventId}/rsvp`),
    unrsvp: (eventId: string) => del(`/events/${eventId}/rsvp`)
  },
  linkPreview: {
    fetch: (url: string) => post<LinkPreviewData | null>('/link-preview', { url })
  },
  ai: {
    attestedConfig: () => get<AttestedConfigResponse>('/ai/attested/config')
  }
};
