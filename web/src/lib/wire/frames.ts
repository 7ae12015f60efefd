// What the client accepts from the gateway: one schema per frame type. A frame is accepted only when
// it parses as JSON, its "type" is known and its "data" matches that type's shape. Keys not listed are
// dropped; `optional(x, v)` fills v when the key is absent. Past this edge the stores trust the data.
//
// These are the client's own rules: a few fields are looser than what the server writes (defaults for
// fields older servers leave out), none is stricter. `wire-check.ts` proves at compile time that
// everything the server's wire model writes passes them.
//
// Usage:
//   const result = parseServerFrame(text);
//   if (result.ok) dispatch(result.frame); else console.warn(result.type, result.error);

import * as v from 'valibot';

const str = v.string();
const num = v.number();
const bool = v.boolean();
const nullableStr = v.nullable(str);
/** Present, may be null; null when absent. */
const nullStrDefault = v.optional(v.nullable(str), null);

export const UserSummarySchema = v.object({
  id: str,
  username: str,
  display_name: str,
  avatar: nullableStr,
  created_at: v.optional(str, '')
});

export const UserPresenceSchema = v.object({
  user_id: str,
  status: v.picklist(['online', 'away', 'busy', 'offline'])
});

export const VoiceStateSchema = v.object({
  user_id: str,
  channel_id: str,
  server_id: str,
  self_mute: bool,
  self_deaf: bool,
  username: str,
  display_name: str,
  avatar: nullableStr,
  joined_at: v.optional(str, '')
});

export const IceServerConfigSchema = v.object({
  urls: v.array(str),
  username: v.optional(str),
  credential: v.optional(str)
});

const voiceTokenEntries = {
  token: str,
  url: str,
  e2ee_key: v.optional(str),
  ice_servers: v.optional(v.array(IceServerConfigSchema))
};
export const VoiceTokenSchema = v.object(voiceTokenEntries);

export const PollDataSchema = v.object({
  question: str,
  options: v.array(v.object({ id: str, text: str, vote_count: num })),
  allow_multiple: bool,
  closes_at: nullableStr,
  total_voters: num,
  my_votes: v.array(str)
});

export const MessageSchema = v.object({
  id: str,
  channel_id: str,
  author_id: str,
  author_name: str,
  author_avatar: nullableStr,
  content: str,
  nonce: str,
  sequence: num,
  created_at: str,
  edited_at: nullableStr,
  reply_to_id: nullableStr,
  reply_preview: v.nullable(
    v.object({ message_id: str, author_id: str, author_name: str, content: str, nonce: str })
  ),
  attachments: v.array(
    v.object({
      id: str,
      filename: str,
      content_type: str,
      size: num,
      width: v.nullable(num),
      height: v.nullable(num),
      encrypted: v.optional(bool, false)
    })
  ),
  reactions: v.array(v.object({ emoji: str, count: num, users: v.array(str) })),
  pinned_at: nullableStr,
  pinned_by: nullableStr,
  poll: v.optional(v.nullable(PollDataSchema))
});

export const RoleSchema = v.object({
  id: str,
  server_id: str,
  name: str,
  color: nullableStr,
  permissions: num,
  position: num,
  is_default: bool,
  hoist: v.optional(bool, false),
  created_at: str
});

export const ScheduledEventSchema = v.object({
  id: str,
  server_id: str,
  creator_id: str,
  name: str,
  description: nullableStr,
  location_type: v.picklist(['voice', 'external']),
  channel_id: nullableStr,
  location: nullableStr,
  starts_at: str,
  ends_at: nullableStr,
  status: v.picklist(['scheduled', 'active', 'completed', 'canceled']),
  cover_image: nullableStr,
  created_at: str,
  interested_count: num,
  im_interested: v.optional(bool, false)
});

export const CategorySchema = v.object({
  id: str,
  server_id: str,
  name: str,
  position: num,
  created_at: str
});

export const ChannelSchema = v.object({
  id: str,
  server_id: str,
  name: str,
  topic: nullableStr,
  category_id: nullableStr,
  channel_type: v.picklist(['text', 'voice']),
  position: num,
  created_at: str,
  last_sequence: v.optional(v.nullable(num)),
  is_private: v.optional(bool, false)
});

export const ServerMemberSchema = v.object({
  id: str,
  username: str,
  display_name: str,
  avatar: nullableStr,
  header: nullStrDefault,
  status_text: nullStrDefault,
  joined_at: str,
  roles: v.array(str)
});

export const ServerSchema = v.object({
  id: str,
  name: str,
  owner_id: str,
  icon: nullableStr,
  encryption_key: nullableStr,
  created_at: str,
  afk_channel_id: nullableStr,
  afk_timeout: str,
  patch_notes_channel_id: nullableStr,
  events_enabled: bool
});

export const DmChannelResponseSchema = v.object({
  id: str,
  other_user: UserSummarySchema,
  last_message: v.nullable(v.object({ message_id: str, content: str, author_id: str, created_at: str })),
  encryption_key: nullableStr,
  created_at: str,
  status: v.picklist(['accepted', 'pending', 'blocked']),
  requester_id: nullableStr,
  last_sequence: v.optional(v.nullable(num))
});

export const StreamPresenceSchema = v.object({
  user_id: str,
  server_id: str,
  channel_id: str,
  started_at: str,
  source_title: nullStrDefault,
  source_app: nullStrDefault,
  share_mode: nullStrDefault
});

export const UserActivitySchema = v.object({
  user_id: str,
  name: str,
  started_at: str,
  steam_appid: nullStrDefault,
  icon: nullStrDefault,
  kind: v.optional(v.picklist(['game', 'listening']), 'game'),
  artist: nullStrDefault
});

const ids = <K extends string>(...keys: K[]) =>
  v.object(Object.fromEntries(keys.map((k) => [k, str])) as Record<K, typeof str>);
const reaction = ids('message_id', 'channel_id', 'user_id', 'emoji');
const dmChannelId = ids('dm_channel_id');
const serverEvent = v.object({ server_id: str, event: ScheduledEventSchema });
const serverRole = v.object({ server_id: str, role: RoleSchema });

/** The data schema of every frame type the server sends. */
export const SERVER_FRAME_SCHEMAS = {
  new_message: MessageSchema,
  message_edited: ids('message_id', 'channel_id', 'content', 'nonce', 'edited_at'),
  message_deleted: ids('message_id', 'channel_id'),
  channel_deleted: ids('server_id', 'channel_id'),
  server_channels_sync: v.object({
    server_id: str,
    channels: v.array(ChannelSchema),
    categories: v.array(CategorySchema)
  }),
  category_deleted: ids('server_id', 'category_id'),
  user_typing: ids('channel_id', 'user_id', 'username'),
  presence_update: UserPresenceSchema,
  presence_bulk: v.array(UserPresenceSchema),
  user_status_changed: v.object({ user_id: str, status_text: nullableStr }),
  error: ids('message'),
  subscribed: ids('channel_id'),
  friend_request: v.object({ from_user: UserSummarySchema }),
  friend_accepted: v.object({ user: UserSummarySchema }),
  reaction_added: reaction,
  reaction_removed: reaction,
  poll_vote_updated: v.object({ message_id: str, channel_id: str, poll: PollDataSchema }),
  scheduled_event_created: serverEvent,
  scheduled_event_updated: serverEvent,
  scheduled_event_deleted: ids('server_id', 'event_id'),
  scheduled_event_rsvp: v.object({ event_id: str, user_id: str, interested: bool, interested_count: num }),
  scheduled_event_reminder: ids('event_id', 'name', 'starts_at'),
  scheduled_event_live: ids('event_id', 'name'),
  voice_state_update: VoiceStateSchema,
  voice_state_remove: ids('user_id', 'channel_id'),
  voice_states_bulk: v.array(VoiceStateSchema),
  stream_presence_update: StreamPresenceSchema,
  stream_presence_remove: ids('user_id', 'channel_id'),
  stream_presence_bulk: v.array(StreamPresenceSchema),
  activity_update: UserActivitySchema,
  activity_clear: ids('user_id'),
  activity_bulk: v.array(UserActivitySchema),
  soundboard_play: ids('user_id', 'sound_id', 'channel_id'),
  soundboard_updated: ids('server_id'),
  voice_token: VoiceTokenSchema,
  voice_force_move: ids('server_id', 'channel_id'),
  voice_force_disconnect: ids('server_id'),
  dm_call_incoming: v.object({ dm_channel_id: str, caller: UserSummarySchema }),
  dm_call_started: dmChannelId,
  dm_call_failed: ids('dm_channel_id', 'code', 'message'),
  dm_call_accepted: v.object({ ...voiceTokenEntries, dm_channel_id: str }),
  dm_call_rejected: dmChannelId,
  dm_call_ended: dmChannelId,
  pong: ids('ts'),
  message_pinned: ids('channel_id', 'message_id', 'pinned_by'),
  message_unpinned: ids('channel_id', 'message_id'),
  role_created: serverRole,
  role_updated: serverRole,
  role_deleted: ids('server_id', 'role_id'),
  member_role_changed: v.object({ server_id: str, user_id: str, role_ids: v.array(str) }),
  member_joined: v.object({ server_id: str, member: ServerMemberSchema }),
  badge_granted: v.object({ badge_id: str, tier: num }),
  member_kicked: ids('server_id', 'user_id'),
  channel_override_updated: v.object({ channel_id: str, role_id: str, allow: num, deny: num }),
  channel_override_deleted: ids('channel_id', 'role_id'),
  dm_channel_created: DmChannelResponseSchema,
  dm_channel_removed: dmChannelId,
  server_updated: ServerSchema,
  user_profile_changed: v.object({ user_id: str, display_name: str, avatar: nullableStr, header: nullableStr })
} as const;

export type ServerFrameSchemas = typeof SERVER_FRAME_SCHEMAS;
export type FrameType = keyof ServerFrameSchemas;
/** The validated data of a frame type, as the stores see it. */
export type FrameData<K extends FrameType> = v.InferOutput<ServerFrameSchemas[K]>;
/** A validated frame. */
export type Frame = { [K in FrameType]: { type: K; data: FrameData<K> } }[FrameType];

export type Message = v.InferOutput<typeof MessageSchema>;
export type Channel = v.InferOutput<typeof ChannelSchema>;
export type Category = v.InferOutput<typeof CategorySchema>;
export type VoiceState = v.InferOutput<typeof VoiceStateSchema>;
export type DmChannel = v.InferOutput<typeof DmChannelResponseSchema>;

export type FrameParse =
  | { ok: true; frame: Frame }
  | { ok: false; type: string; error: string };

function isFrameType(type: unknown): type is FrameType {
  return typeof type === 'string' && Object.hasOwn(SERVER_FRAME_SCHEMAS, type);
}

/** Validates one parsed frame. */
export function validateServerFrame(value: unknown): FrameParse {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return { ok: false, type: '(none)', error: 'a frame is an object' };
  }
  const { type, data } = value as { type?: unknown; data?: unknown };
  if (!isFrameType(type)) return { ok: false, type: String(type), error: 'unknown type' };
  const result = v.safeParse(SERVER_FRAME_SCHEMAS[type] as v.GenericSchema, data);
  if (!result.success) return { ok: false, type, error: v.summarize(result.issues) };
  return { ok: true, frame: { type, data: result.output } as Frame };
}
