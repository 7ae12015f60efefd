// `apiClient`: every HTTP call of the client, grouped by area. Stores and views call the chat server
// only through it (binary answers through `authenticatedFetch` with the addresses it hands out).
// Paths are relative to the API base; ids go into paths as they are, except where a call encodes
// them; JSON bodies go out with "Content-Type: application/json".
//
// Usage:
//   const servers = await apiClient.servers.list();
//   await apiClient.messages.send(channelId, content, nonce, null);

import { API_BASE } from '$lib/config';
import { request, upload, type UploadOptions } from './fetch';
import type {
  AttestedConfigResponse,
  AuthResponse,
  BadgesResponse,
  BotMessageRequest,
  Category,
  ChangePasswordRequest,
  Channel,
  ChannelOverride,
  CreateCategoryRequest,
  CreateChannelRequest,
  CreateDmRequest,
  CreateInviteRequest,
  CreatePollRequest,
  CreateReportRequest,
  CreateRoleRequest,
  CreateScheduledEventRequest,
  CreateServerRequest,
  DmChannelResponse,
  EditMessageRequest,
  FriendRequest,
  Friendship,
  Invite,
  InvitePreview,
  InviteWithCreator,
  JoinServerRequest,
  JoinServerResponse,
  LayoutItem,
  LinkPreviewData,
  LinkPreviewRequest,
  LoginRequest,
  LoginResponse,
  Message,
  MessageReaction,
  MoveVoiceMemberRequest,
  OAuthExchangeRequest,
  PollData,
  PutLayoutRequest,
  RecoveryCodesResponse,
  RegisterRequest,
  ReorderCategoryRequest,
  ReorderChannelRequest,
  ReorderRolesRequest,
  ReorderServerRequest,
  Report,
  RequestResetRequest,
  ResetPasswordRequest,
  Role,
  ScheduledEvent,
  ScreenShareTokenRequest,
  SendMessageRequest,
  Server,
  ServerLayout,
  ServerMember,
  SetBotAvatarRequest,
  SoundboardSound,
  StreamPresenceRequest,
  TwoFactorDisableRequest,
  TwoFactorDisableResponse,
  TwoFactorEnableRequest,
  TwoFactorSetupResponse,
  TwoFactorStatusResponse,
  TwoFactorVerifyRequest,
  UpdateCategoryRequest,
  UpdateChannelOverrideRequest,
  UpdateChannelRequest,
  UpdateMemberRolesRequest,
  UpdateProfileRequest,
  UpdateReadMarkerRequest,
  UpdateReportStatusRequest,
  UpdateRoleRequest,
  UpdateScheduledEventRequest,
  UpdateServerRequest,
  UpdateSettingsRequest,
  User,
  UserSettings,
  VerifyEmailRequest,
  VoiceState,
  VoiceTokenResponse,
  VoteRequest
} from '$lib/wire/generated';

const get = <Answer>(path: string) => request<Answer>(path);
const del = <Answer = void>(path: string) => request<Answer>(path, { method: 'DELETE' });
/** A POST or PUT without a body. */
const post = <Answer = void>(path: string) => request<Answer>(path, { method: 'POST' });
const put = <Answer = void>(path: string) => request<Answer>(path, { method: 'PUT' });
/**
 * A call with a JSON body of the wire model's type `Body`. The type is named at every call (it is not
 * inferred), so a body that the server no longer reads the same way fails the type check.
 */
const send = <Body = never, Answer = void>(method: 'POST' | 'PUT' | 'PATCH', path: string, body: NoInfer<Body>) =>
  request<Answer>(path, { method, body: JSON.stringify(body) });
const enc = encodeURIComponent;

/** A query string of the given entries, in order, skipping undefined ones ("" when none remain). */
export function query(entries: [string, string | number | undefined][]): string {
  const params = new URLSearchParams();
  for (const [key, value] of entries) if (value !== undefined) params.append(key, String(value));
  const text = params.toString();
  return text ? `?${text}` : '';
}

/** A report as the form files it: one of the two kinds the server takes. */
export type NewReport = CreateReportRequest & { kind: 'bug' | 'feature' };

/**
 * The changes of a soundboard clip. The server reads this body key by key (each refusal names its
 * key), not through the wire model, so its shape is stated here.
 */
export interface SoundChanges {
  name?: string;
  emoji?: string;
  volume?: number;
  norm_gain?: number | null;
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
      send<RegisterRequest, AuthResponse>('POST', '/auth/register', { username, password, display_name, email }),
    login: (username: string, password: string) =>
      send<LoginRequest, LoginResponse>('POST', '/auth/login', { username, password }),
    me: () => get<User>('/auth/me'),
    /**
     * A fresh token: for the bearer token of the session or, without one, the browser's session cookie.
     * The cookie travels with these two calls only, also to a chat server on another origin.
     */
    refresh: () => request<{ token: string }>('/auth/refresh', { method: 'POST', credentials: 'include' }),
    /** Removes the browser's session cookie. */
    forgetBrowserSession: () => request<void>('/auth/refresh', { method: 'DELETE', credentials: 'include' }),
    updateProfile: (fields: UpdateProfileRequest) => send<UpdateProfileRequest, User>('PATCH', '/auth/me', fields),
    requestPasswordReset: (email: string) =>
      send<RequestResetRequest, unknown>('POST', '/auth/request-reset', { email }),
    resetPassword: (email: string, code: string, new_password: string) =>
      send<ResetPasswordRequest, unknown>('POST', '/auth/reset-password', { email, code, new_password }),
    verifyEmail: (code: string) => send<VerifyEmailRequest, User>('POST', '/auth/verify-email', { code }),
    resendVerification: () => post<{ message: string }>('/auth/resend-verification'),
    changePassword: (current_password: string, new_password: string) =>
      send<ChangePasswordRequest, AuthResponse>('POST', '/auth/change-password', { current_password, new_password }),
    deleteAccount: () => del('/auth/delete-account'),
    oauthExchange: (code: string, state: string, verifier: string) =>
      send<OAuthExchangeRequest, LoginResponse>('POST', '/auth/oauth/exchange', { code, state, verifier }),
    verify2FA: (ticket: string, code: string, kind: 'totp' | 'recovery') =>
      send<TwoFactorVerifyRequest, LoginResponse>('POST', '/auth/2fa/verify', { ticket, code, kind }),
    setup2FA: () => post<TwoFactorSetupResponse>('/auth/2fa/setup'),
    enable2FA: (code: string) => send<TwoFactorEnableRequest, RecoveryCodesResponse>('POST', '/auth/2fa/enable', { code }),
    disable2FA: (code: string | null, password: string | null) =>
      send<TwoFactorDisableRequest, TwoFactorDisableResponse>('POST', '/auth/2fa/disable', { code, password }),
    regenerateRecoveryCodes: (code: string) =>
      send<TwoFactorEnableRequest, RecoveryCodesResponse>('POST', '/auth/2fa/regenerate', { code }),
    twoFactorStatus: () => get<TwoFactorStatusResponse>('/auth/2fa/status')
  },
  reports: {
    create: (report: NewReport) => send<CreateReportRequest, unknown>('POST', '/reports', report),
    list: (kind?: string) => get<Report[]>(`/reports${query([['kind', kind]])}`),
    updateStatus: (id: string, status: 'open' | 'ack' | 'fixed' | 'closed') =>
      send<UpdateReportStatusRequest, unknown>('PATCH', `/reports/${id}`, { status })
  },
  admin: {
    setBotAvatar: (avatar: string | null) => send<SetBotAvatarRequest>('POST', '/admin/bot-avatar', { avatar })
  },
  servers: {
    list: () => get<Server[]>('/servers'),
    create: (name: string) => send<CreateServerRequest, Server>('POST', '/servers', { name }),
    join: (invite_code: string) => send<JoinServerRequest, JoinServerResponse>('POST', '/servers/join', { invite_code }),
    invitePreview: (code: string) => get<InvitePreview>(`/invites/${enc(code)}/preview`),
    update: (id: string, fields: UpdateServerRequest) => send<UpdateServerRequest, Server>('PATCH', `/servers/${id}`, fields),
    delete: (id: string) => del(`/servers/${id}`),
    leave: (id: string) => del(`/servers/${id}/members/me`),
    getMembers: (id: string) => get<ServerMember[]>(`/servers/${id}/members`),
    listInvites: (id: string) => get<InviteWithCreator[]>(`/servers/${id}/invites`),
    createInvite: (id: string, options: CreateInviteRequest = {}) =>
      send<CreateInviteRequest, Invite>('POST', `/servers/${id}/invites`, options),
    deleteInvite: (id: string, inviteId: string) => del(`/servers/${id}/invites/${inviteId}`),
    updateMemberRoles: (id: string, userId: string, roleIds: string[]) =>
      send<UpdateMemberRolesRequest, unknown>('PATCH', `/servers/${id}/members/${userId}/roles`, { role_ids: roleIds }),
    reorder: (serverId: string, position: number) =>
      send<ReorderServerRequest>('PUT', '/servers/reorder', { server_id: serverId, position }),
    getLayout: () => get<ServerLayout>('/servers/layout'),
    saveLayout: (items: LayoutItem[]) => send<PutLayoutRequest, ServerLayout>('PUT', '/servers/layout', { items }),
    kickMember: (id: string, userId: string) => del(`/servers/${id}/members/${userId}`)
  },
  channels: {
    list: (serverId: string) => get<Channel[]>(`/servers/${serverId}/channels`),
    create: (serverId: string, name: string, topic: string | null, category_id: string | null, channel_type: 'text' | 'voice') =>
      send<CreateChannelRequest, Channel>('POST', `/servers/${serverId}/channels`, { name, topic, category_id, channel_type }),
    update: (id: string, fields: UpdateChannelRequest) => send<UpdateChannelRequest, Channel>('PATCH', `/channels/${id}`, fields),
    reorder: (serverId: string, channelId: string, categoryId: string | null, position: number) =>
      send<ReorderChannelRequest>('PUT', `/servers/${serverId}/channels/reorder`, {
        channel_id: channelId,
        category_id: categoryId,
        position
      }),
    delete: (id: string) => del(`/channels/${id}`),
    listOverrides: (id: string) => get<ChannelOverride[]>(`/channels/${id}/overrides`),
    setOverride: (id: string, roleId: string, allow: number, deny: number) =>
      send<UpdateChannelOverrideRequest>('PUT', `/channels/${id}/overrides/${roleId}`, { role_id: roleId, allow, deny }),
    deleteOverride: (id: string, roleId: string) => del(`/channels/${id}/overrides/${roleId}`)
  },
  categories: {
    list: (serverId: string) => get<Category[]>(`/servers/${serverId}/categories`),
    create: (serverId: string, name: string) =>
      send<CreateCategoryRequest, Category>('POST', `/servers/${serverId}/categories`, { name }),
    update: (id: string, name: string) => send<UpdateCategoryRequest, Category>('PATCH', `/categories/${id}`, { name }),
    reorder: (serverId: string, categoryId: string, position: number) =>
      send<ReorderCategoryRequest>('PUT', `/servers/${serverId}/categories/reorder`, { category_id: categoryId, position }),
    delete: (id: string) => del(`/categories/${id}`)
  },
  giphy: {
    search: (q: string, offset: number, limit: number, random_id: string) =>
      get<{ data: unknown[] }>(
        `/giphy/search${query([['offset', offset], ['limit', limit], ['random_id', random_id], ['q', q || undefined]])}`
      )
  },
  polls: {
    create: (channelId: string, poll: CreatePollRequest) =>
      send<CreatePollRequest, Message>('POST', `/channels/${channelId}/poll`, poll),
    vote: (messageId: string, optionIds: string[]) =>
      send<VoteRequest, PollData>('POST', `/polls/${messageId}/vote`, { option_ids: optionIds }),
    close: (messageId: string) => post<PollData>(`/polls/${messageId}/close`)
  },
  messages: {
    list: (channelId: string, before?: number, limit?: number) =>
      get<Message[]>(`/channels/${channelId}/messages${query([['before', before], ['limit', limit]])}`),
    send: (channelId: string, content: string, nonce: string, reply_to_id: string | null) =>
      send<SendMessageRequest, Message>('POST', `/channels/${channelId}/messages`, { content, nonce, reply_to_id }),
    edit: (channelId: string, messageId: string, content: string, nonce: string) =>
      send<EditMessageRequest, unknown>('PATCH', `/channels/${channelId}/messages/${messageId}`, { content, nonce }),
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
    upload: (channelId: string, file: Blob, meta: AttachmentMeta, options?: UploadOptions) =>
      upload<Message>(`/channels/${channelId}/upload`, attachmentForm(file, meta), options),
    /** The absolute address of an attachment's bytes, fetched through `authenticatedFetch`. */
    getUrl: (id: string) => `${API_BASE}/attachments/${id}`
  },
  dms: {
    list: () => get<DmChannelResponse[]>('/dms'),
    requests: () => get<DmChannelResponse[]>('/dms/requests'),
    create: (userId: string) => send<CreateDmRequest, DmChannelResponse>('POST', '/dms', { user_id: userId }),
    postBotMessage: (dmId: string, content: string, nonce: string) =>
      send<BotMessageRequest, Message>('POST', `/dms/${dmId}/bot-message`, { content, nonce }),
    accept: (dmId: string) => post<DmChannelResponse>(`/dms/${dmId}/accept`),
    reportSpam: (dmId: string) => post(`/dms/${dmId}/report-spam`),
    blocked: () => get<DmChannelResponse[]>('/dms/blocked'),
    unblock: (dmId: string) => post<DmChannelResponse>(`/dms/${dmId}/unblock`)
  },
  friends: {
    list: () => get<Friendship[]>('/friends'),
    pending: () => get<Friendship[]>('/friends/pending'),
    outgoing: () => get<Friendship[]>('/friends/outgoing'),
    request: (username: string) => send<FriendRequest>('POST', '/friends/request', { username }),
    accept: (userId: string) => post(`/friends/${userId}/accept`),
    reject: (userId: string) => post(`/friends/${userId}/reject`),
    remove: (userId: string) => del(`/friends/${userId}`)
  },
  voice: {
    getStates: (serverId: string) => get<VoiceState[]>(`/servers/${serverId}/voice-states`),
    moveMember: (serverId: string, userId: string, channelId: string | null) =>
      send<MoveVoiceMemberRequest>('POST', `/servers/${serverId}/voice/move`, { user_id: userId, channel_id: channelId }),
    getScreenShareToken: (channelId: string) =>
      send<ScreenShareTokenRequest, VoiceTokenResponse>('POST', '/voice/screen-share-token', { channel_id: channelId }),
    getPreviewToken: (channelId: string) =>
      send<ScreenShareTokenRequest, VoiceTokenResponse>('POST', '/voice/preview-token', { channel_id: channelId })
  },
  streamPresence: {
    create: (presence: StreamPresenceRequest) => send<StreamPresenceRequest>('POST', '/stream-presence', presence),
    remove: () => del('/stream-presence')
  },
  readMarkers: {
    list: () => get<Record<string, number>>('/read-markers'),
    set: (channelId: string, sequence: number) =>
      send<UpdateReadMarkerRequest, unknown>('PUT', '/read-markers', { channel_id: channelId, sequence })
  },
  soundboard: {
    list: (serverId: string) => get<SoundboardSound[]>(`/servers/${serverId}/soundboard`),
    create: (serverId: string, file: Blob, name: string, emoji: string, durationMs: number, normGain: number | null) =>
      upload<SoundboardSound>(`/servers/${serverId}/soundboard`, soundForm(file, name, emoji, durationMs, normGain)),
    update: (id: string, fields: SoundChanges) => send<SoundChanges, SoundboardSound>('PATCH', `/soundboard/${id}`, fields),
    delete: (id: string) => del(`/soundboard/${id}`),
    /** The path of a clip's audio, fetched through `authenticatedFetch`. */
    audioPath: (id: string) => `/soundboard/${id}/audio`
  },
  diagnostics: {
    /** The server keeps the summary as sent; only its "role" and "duration_s" are read. */
    postStreamSession: (summary: Record<string, unknown>) =>
      send<Record<string, unknown>>('POST', '/diagnostics/stream-session', summary)
  },
  settings: {
    getMine: () => get<UserSettings>('/users/me/settings'),
    updateMine: (fields: UpdateSettingsRequest) => send<UpdateSettingsRequest, UserSettings>('PUT', '/users/me/settings', fields)
  },
  badges: {
    mine: () => get<BadgesResponse>('/users/me/badges'),
    ofUser: (userId: string) => get<BadgesResponse>(`/users/${enc(userId)}/badges`)
  },
  roles: {
    list: (serverId: string) => get<Role[]>(`/servers/${serverId}/roles`),
    create: (serverId: string, role: CreateRoleRequest) => send<CreateRoleRequest, Role>('POST', `/servers/${serverId}/roles`, role),
    update: (roleId: string, fields: UpdateRoleRequest) => send<UpdateRoleRequest, Role>('PATCH', `/roles/${roleId}`, fields),
    delete: (roleId: string) => del(`/roles/${roleId}`),
    reorder: (serverId: string, roleIds: string[]) =>
      send<ReorderRolesRequest>('PUT', `/servers/${serverId}/roles/reorder`, { role_ids: roleIds })
  },
  events: {
    get: (eventId: string) => get<ScheduledEvent>(`/events/${eventId}`),
    list: (serverId: string) => get<ScheduledEvent[]>(`/servers/${serverId}/events`),
    create: (serverId: string, event: CreateScheduledEventRequest) =>
      send<CreateScheduledEventRequest, ScheduledEvent>('POST', `/servers/${serverId}/events`, event),
    update: (eventId: string, fields: UpdateScheduledEventRequest) =>
      send<UpdateScheduledEventRequest, ScheduledEvent>('PATCH', `/events/${eventId}`, fields),
    delete: (eventId: string) => del(`/events/${eventId}`),
    rsvp: (eventId: string) => put(`/events/${eventId}/rsvp`),
    unrsvp: (eventId: string) => del(`/events/${eventId}/rsvp`)
  },
  linkPreview: {
    fetch: (url: string) => send<LinkPreviewRequest, LinkPreviewData | null>('POST', '/link-preview', { url })
  },
  ai: {
    attestedConfig: () => get<AttestedConfigResponse>('/ai/attested/config')
  }
};
