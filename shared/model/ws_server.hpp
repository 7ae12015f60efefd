/*
 * Defines one plain struct per message the server can send and gathers them into a single variant
 * type for callers to pass around. Each struct holds its wire word as a static constant and its
 * payload as ordinary members, so the word belongs to the type and cannot differ between two
 * values. WsServerMessage wraps the variant, and wire_name and the json write overload take that
 * wrapper. The structs are aggregates, so the order of their members is the order of brace
 * initialisers as well as the order of keys in an object payload. A new message needs both a
 * struct and an entry in WsServerVariant.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/json/writer.hpp"
#include "shared/model/channels.hpp"
#include "shared/model/community.hpp"
#include "shared/model/enums.hpp"
#include "shared/model/ice.hpp"
#include "shared/model/messages.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/social.hpp"
#include "shared/model/users.hpp"
#include "shared/model/voice.hpp"
#include "shared/time.hpp"

// The messages the server pushes over the real-time gateway. Each frame is written as
// {"type":"<wire name>","data":<payload>}. A payload is a record (written as that record), a list of
// records (an array), or named fields (an object with the fields in declaration order).
namespace tovik::model::ws_server {

// As the first alternative of the variant, this is what a default-constructed WsServerMessage
// holds: there is no separate empty state. A second member beside the record would need another
// payload shape, since a bare record leaves no key to put it under.
struct NewMessage {
  static constexpr std::string_view type = "new_message";
  Message message;  // the payload itself

  // Compares the payload only, because the static type word is no part of the object. The variant
  // compares the alternative first, so a ChannelDeleted and a CategoryDeleted holding the same two
  // strings are still unequal. Comparing two WsServerMessage values compiles only while every
  // alternative has this operator.
  friend bool operator==(const NewMessage&, const NewMessage&) = default;
};

// Sends the content with its nonce and the ids instead of a whole Message, so nothing else about
// the message is restated. Four strings stand side by side, and a swapped pair of initialisers
// would still compile.
struct MessageEdited {
  static constexpr std::string_view type = "message_edited";
  std::string message_id;
  std::string channel_id;
  std::string content;
  std::string nonce;
  // An unset value is the epoch, which format_timestamp renders as "1970-01-01T00:00:00Z". Unlike
  // an optional it has no absent state, so whoever builds the message must fill it in.
  Timestamp edited_at{};

  friend bool operator==(const MessageEdited&, const MessageEdited&) = default;
};

// The message id comes before the channel id here, the reverse of MessagePinned and
// MessageUnpinned. Take care when copying an initialiser from one to the other.
struct MessageDeleted {
  static constexpr std::string_view type = "message_deleted";
  std::string message_id;
  std::string channel_id;

  friend bool operator==(const MessageDeleted&, const MessageDeleted&) = default;
};

struct ChannelDeleted {
  static constexpr std::string_view type = "channel_deleted";
  std::string server_id;
  std::string channel_id;

  friend bool operator==(const ChannelDeleted&, const ChannelDeleted&) = default;
};

// Channels and categories travel in one frame, so a receiver need not pair up lists from two.
// Nothing in the type tells an empty list from one that was not filled in.
struct ServerChannelsSync {
  static constexpr std::string_view type = "server_channels_sync";
  std::string server_id;
  std::vector<Channel> channels;
  std::vector<Category> categories;

  friend bool operator==(const ServerChannelsSync&, const ServerChannelsSync&) = default;
};

struct CategoryDeleted {
  static constexpr std::string_view type = "category_deleted";
  std::string server_id;
  std::string category_id;

  friend bool operator==(const CategoryDeleted&, const CategoryDeleted&) = default;
};

// The username is sent beside the id, so a receiver can show it without a lookup. There is no stop
// flag or end time: how long the sign stays up is not settled by this message.
struct UserTyping {
  static constexpr std::string_view type = "user_typing";
  std::string channel_id;
  std::string user_id;
  std::string username;

  friend bool operator==(const UserTyping&, const UserTyping&) = default;
};

struct PresenceUpdate {
  static constexpr std::string_view type = "presence_update";
  UserPresence presence;  // the payload itself

  friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

// Sends an array where PresenceUpdate sends one object of the same record. The two words are
// therefore not interchangeable, even for a list of one.
struct PresenceBulk {
  static constexpr std::string_view type = "presence_bulk";
  std::vector<UserPresence> presences;  // the payload itself

  friend bool operator==(const PresenceBulk&, const PresenceBulk&) = default;
};

struct UserStatusChanged {
  static constexpr std::string_view type = "user_status_changed";
  std::string user_id;
  // An empty optional and an optional holding "" compare unequal, so an empty string is not
  // another way to say that there is no text.
  std::optional<std::string> status_text;

  friend bool operator==(const UserStatusChanged&, const UserStatusChanged&) = default;
};

// Holds text alone, with no code and no id tying it to a request. DmCallFailed is the shape that
// has a code and names its conversation.
struct Error {
  static constexpr std::string_view type = "error";
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

struct Subscribed {
  static constexpr std::string_view type = "subscribed";
  std::string channel_id;

  friend bool operator==(const Subscribed&, const Subscribed&) = default;
};

// The user record sits under a named field, one level deeper than a payload that is itself a
// record. FriendAccepted holds the same record type under another field name.
struct FriendRequest {
  static constexpr std::string_view type = "friend_request";
  UserSummary from_user;

  friend bool operator==(const FriendRequest&, const FriendRequest&) = default;
};

struct FriendAccepted {
  static constexpr std::string_view type = "friend_accepted";
  UserSummary user;

  friend bool operator==(const FriendAccepted&, const FriendAccepted&) = default;
};

// Names one user and one emoji and gives no total, so a receiver that shows counts has to keep
// them itself. ReactionRemoved has the same members, which leaves the type word as the only
// difference on the wire.
struct ReactionAdded {
  static constexpr std::string_view type = "reaction_added";
  std::string message_id;
  std::string channel_id;
  std::string user_id;
  std::string emoji;

  friend bool operator==(const ReactionAdded&, const ReactionAdded&) = default;
};

struct ReactionRemoved {
  static constexpr std::string_view type = "reaction_removed";
  std::string message_id;
  std::string channel_id;
  std::string user_id;
  std::string emoji;

  friend bool operator==(const ReactionRemoved&, const ReactionRemoved&) = default;
};

// Sends a PollData record rather than a single vote, and has no voter field of its own.
struct PollVoteUpdated {
  static constexpr std::string_view type = "poll_vote_updated";
  std::string message_id;
  std::string channel_id;
  PollData poll;

  friend bool operator==(const PollVoteUpdated&, const PollVoteUpdated&) = default;
};

struct ScheduledEventCreated {
  static constexpr std::string_view type = "scheduled_event_created";
  std::string server_id;
  ScheduledEvent event;

  friend bool operator==(const ScheduledEventCreated&, const ScheduledEventCreated&) = default;
};

struct ScheduledEventUpdated {
  static constexpr std::string_view type = "scheduled_event_updated";
  std::string server_id;
  ScheduledEvent event;

  friend bool operator==(const ScheduledEventUpdated&, const ScheduledEventUpdated&) = default;
};

struct ScheduledEventDeleted {
  static constexpr std::string_view type = "scheduled_event_deleted";
  std::string server_id;
  std::string event_id;

  friend bool operator==(const ScheduledEventDeleted&, const ScheduledEventDeleted&) = default;
};

// Like the reminder and live messages below, this names the event without its server, while the
// created, updated and deleted messages carry a server_id. A receiver must be able to find the
// event by event_id alone.
struct ScheduledEventRsvp {
  static constexpr std::string_view type = "scheduled_event_rsvp";
  std::string event_id;
  std::string user_id;
  bool interested = false;
  // Sent beside the flag, so a receiver can take the number as given instead of adding or
  // subtracting one.
  std::int64_t interested_count = 0;

  friend bool operator==(const ScheduledEventRsvp&, const ScheduledEventRsvp&) = default;
};

// Carries the name and start time so that it can be shown without the event record at hand.
// ScheduledEventLive keeps the name but drops the time.
struct ScheduledEventReminder {
  static constexpr std::string_view type = "scheduled_event_reminder";
  std::string event_id;
  std::string name;
  Timestamp starts_at{};

  friend bool operator==(const ScheduledEventReminder&, const ScheduledEventReminder&) = default;
};

struct ScheduledEventLive {
  static constexpr std::string_view type = "scheduled_event_live";
  std::string event_id;
  std::string name;

  friend bool operator==(const ScheduledEventLive&, const ScheduledEventLive&) = default;
};

struct VoiceStateUpdate {
  static constexpr std::string_view type = "voice_state_update";
  VoiceState state;  // the payload itself

  friend bool operator==(const VoiceStateUpdate&, const VoiceStateUpdate&) = default;
};

// Identifies the entry by user and channel. The housekeeping call broadcast_voice_state_remove
// also takes a server id, but this payload has no field for it.
struct VoiceStateRemove {
  static constexpr std::string_view type = "voice_state_remove";
  std::string user_id;
  std::string channel_id;

  friend bool operator==(const VoiceStateRemove&, const VoiceStateRemove&) = default;
};

struct VoiceStatesBulk {
  static constexpr std::string_view type = "voice_states_bulk";
  std::vector<VoiceState> states;  // the payload itself

  friend bool operator==(const VoiceStatesBulk&, const VoiceStatesBulk&) = default;
};

struct StreamPresenceUpdate {
  static constexpr std::string_view type = "stream_presence_update";
  StreamPresence presence;  // the payload itself

  friend bool operator==(const StreamPresenceUpdate&, const StreamPresenceUpdate&) = default;
};

// Has the same fields in the same order as VoiceStateRemove but is a type of its own, so the two
// cannot be mixed up in the variant.
struct StreamPresenceRemove {
  static constexpr std::string_view type = "stream_presence_remove";
  std::string user_id;
  std::string channel_id;

  friend bool operator==(const StreamPresenceRemove&, const StreamPresenceRemove&) = default;
};

struct StreamPresenceBulk {
  static constexpr std::string_view type = "stream_presence_bulk";
  std::vector<StreamPresence> presences;  // the payload itself

  friend bool operator==(const StreamPresenceBulk&, const StreamPresenceBulk&) = default;
};

struct ActivityUpdate {
  static constexpr std::string_view type = "activity_update";
  UserActivity activity;  // the payload itself

  friend bool operator==(const ActivityUpdate&, const ActivityUpdate&) = default;
};

// Needs only the user id, where the voice and stream removals also name a channel.
struct ActivityClear {
  static constexpr std::string_view type = "activity_clear";
  std::string user_id;

  friend bool operator==(const ActivityClear&, const ActivityClear&) = default;
};

struct ActivityBulk {
  static constexpr std::string_view type = "activity_bulk";
  std::vector<UserActivity> activities;  // the payload itself

  friend bool operator==(const ActivityBulk&, const ActivityBulk&) = default;
};

// Refers to the sound by id only; neither its bytes nor an address for them are in the message.
struct SoundboardPlay {
  static constexpr std::string_view type = "soundboard_play";
  std::string user_id;
  std::string sound_id;
  std::string channel_id;

  friend bool operator==(const SoundboardPlay&, const SoundboardPlay&) = default;
};

// Says which server is concerned but not what changed, so a receiver that wants the new state has
// to get it some other way.
struct SoundboardUpdated {
  static constexpr std::string_view type = "soundboard_updated";
  std::string server_id;

  friend bool operator==(const SoundboardUpdated&, const SoundboardUpdated&) = default;
};

// Both token and e2ee_key are plain strings in the payload, so a log line that dumps the written
// frame would contain them.
struct VoiceToken {
  static constexpr std::string_view type = "voice_token";
  std::string token;
  std::string url;
  std::string e2ee_key;
  // An absent optional and an empty vector are different values: the first omits the key, the
  // second is a list with no entries.
  std::optional<std::vector<IceServerConfig>> ice_servers;  // key left out when absent

  friend bool operator==(const VoiceToken&, const VoiceToken&) = default;
};

// Names no user, and neither do VoiceForceDisconnect and BadgeGranted. The frame alone does not
// say whom it concerns, so the choice of recipient carries that meaning.
struct VoiceForceMove {
  static constexpr std::string_view type = "voice_force_move";
  std::string server_id;
  std::string channel_id;

  friend bool operator==(const VoiceForceMove&, const VoiceForceMove&) = default;
};

struct VoiceForceDisconnect {
  static constexpr std::string_view type = "voice_force_disconnect";
  std::string server_id;

  friend bool operator==(const VoiceForceDisconnect&, const VoiceForceDisconnect&) = default;
};

struct DmCallIncoming {
  static constexpr std::string_view type = "dm_call_incoming";
  std::string dm_channel_id;
  UserSummary caller;

  friend bool operator==(const DmCallIncoming&, const DmCallIncoming&) = default;
};

struct DmCallStarted {
  static constexpr std::string_view type = "dm_call_started";
  std::string dm_channel_id;

  friend bool operator==(const DmCallStarted&, const DmCallStarted&) = default;
};

// The code gives a program something stable to branch on, while the message is text. Both are
// strings, so their order in an initialiser matters.
struct DmCallFailed {
  static constexpr std::string_view type = "dm_call_failed";
  std::string dm_channel_id;
  std::string code;
  std::string message;

  friend bool operator==(const DmCallFailed&, const DmCallFailed&) = default;
};

// After the conversation id come the same four members, in the same order, as in VoiceToken. They
// are repeated rather than shared, so a field added to one does not appear in the other.
struct DmCallAccepted {
  static constexpr std::string_view type = "dm_call_accepted";
  std::string dm_channel_id;
  std::string token;
  std::string url;
  std::string e2ee_key;
  std::optional<std::vector<IceServerConfig>> ice_servers;  // key left out when absent

  friend bool operator==(const DmCallAccepted&, const DmCallAccepted&) = default;
};

struct DmCallRejected {
  static constexpr std::string_view type = "dm_call_rejected";
  std::string dm_channel_id;

  friend bool operator==(const DmCallRejected&, const DmCallRejected&) = default;
};

// Housekeeping sends this to both caller and callee when a call has rung too long. It gives no
// reason, so a receiver cannot tell from it why the call ended.
struct DmCallEnded {
  static constexpr std::string_view type = "dm_call_ended";
  std::string dm_channel_id;

  friend bool operator==(const DmCallEnded&, const DmCallEnded&) = default;
};

// The time is held as finished text, not as a Timestamp, because the JSON form of a Timestamp ends
// in "Z" and this one keeps "+00:00".
struct Pong {
  static constexpr std::string_view type = "pong";
  std::string ts;  // server clock, stored form ("+00:00")

  friend bool operator==(const Pong&, const Pong&) = default;
};

struct MessagePinned {
  static constexpr std::string_view type = "message_pinned";
  std::string channel_id;
  std::string message_id;
  std::string pinned_by;

  friend bool operator==(const MessagePinned&, const MessagePinned&) = default;
};

struct MessageUnpinned {
  static constexpr std::string_view type = "message_unpinned";
  std::string channel_id;
  std::string message_id;

  friend bool operator==(const MessageUnpinned&, const MessageUnpinned&) = default;
};

struct RoleCreated {
  static constexpr std::string_view type = "role_created";
  std::string server_id;
  Role role;

  friend bool operator==(const RoleCreated&, const RoleCreated&) = default;
};

struct RoleUpdated {
  static constexpr std::string_view type = "role_updated";
  std::string server_id;
  Role role;

  friend bool operator==(const RoleUpdated&, const RoleUpdated&) = default;
};

struct RoleDeleted {
  static constexpr std::string_view type = "role_deleted";
  std::string server_id;
  std::string role_id;

  friend bool operator==(const RoleDeleted&, const RoleDeleted&) = default;
};

// The ids are a vector, so order counts when two messages are compared: {"r1","r2"} is not equal
// to {"r2","r1"}.
struct MemberRoleChanged {
  static constexpr std::string_view type = "member_role_changed";
  std::string server_id;
  std::string user_id;
  std::vector<std::string> role_ids;

  friend bool operator==(const MemberRoleChanged&, const MemberRoleChanged&) = default;
};

struct MemberJoined {
  static constexpr std::string_view type = "member_joined";
  std::string server_id;
  ServerMember member;

  friend bool operator==(const MemberJoined&, const MemberJoined&) = default;
};

struct BadgeGranted {
  static constexpr std::string_view type = "badge_granted";
  std::string badge_id;
  std::int64_t tier = 0;

  friend bool operator==(const BadgeGranted&, const BadgeGranted&) = default;
};

struct MemberKicked {
  static constexpr std::string_view type = "member_kicked";
  std::string server_id;
  std::string user_id;

  friend bool operator==(const MemberKicked&, const MemberKicked&) = default;
};

// The channel and role together name the override. An update with allow and deny both 0 still
// states an override; taking one away is the separate ChannelOverrideDeleted, which has the same
// two ids and no numbers.
struct ChannelOverrideUpdated {
  static constexpr std::string_view type = "channel_override_updated";
  std::string channel_id;
  std::string role_id;
  std::int64_t allow = 0;
  std::int64_t deny = 0;

  friend bool operator==(const ChannelOverrideUpdated&, const ChannelOverrideUpdated&) = default;
};

struct ChannelOverrideDeleted {
  static constexpr std::string_view type = "channel_override_deleted";
  std::string channel_id;
  std::string role_id;

  friend bool operator==(const ChannelOverrideDeleted&, const ChannelOverrideDeleted&) = default;
};

struct DmChannelCreated {
  static constexpr std::string_view type = "dm_channel_created";
  DmChannelResponse channel;  // the payload itself

  friend bool operator==(const DmChannelCreated&, const DmChannelCreated&) = default;
};

struct DmChannelRemoved {
  static constexpr std::string_view type = "dm_channel_removed";
  std::string dm_channel_id;

  friend bool operator==(const DmChannelRemoved&, const DmChannelRemoved&) = default;
};

// A server's settings after a change its members see (name, icon, AFK, events); the conversation
// key is never part of it.
struct ServerUpdated {
  static constexpr std::string_view type = "server_updated";
  Server server;  // the payload itself

  friend bool operator==(const ServerUpdated&, const ServerUpdated&) = default;
};

// A user's display name and pictures after he changed one of them.
struct UserProfileChanged {
  static constexpr std::string_view type = "user_profile_changed";
  // The name and both pictures go out together and nothing marks which one changed, so a receiver
  // has to treat all three as the current values.
  std::string user_id;
  std::string display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> header;

  friend bool operator==(const UserProfileChanged&, const UserProfileChanged&) = default;
};

}  // namespace tovik::model::ws_server

namespace tovik::model {

// The alternatives in their fixed catalogue order; later additions go at the end.
using WsServerVariant = std::variant<
    ws_server::NewMessage,
    ws_server::MessageEdited,
    ws_server::MessageDeleted,
    ws_server::ChannelDeleted,
    ws_server::ServerChannelsSync,
    ws_server::CategoryDeleted,
    ws_server::UserTyping,
    ws_server::PresenceUpdate,
    ws_server::PresenceBulk,
    ws_server::UserStatusChanged,
    ws_server::Error,
    ws_server::Subscribed,
    ws_server::FriendRequest,
    ws_server::FriendAccepted,
    ws_server::ReactionAdded,
    ws_server::ReactionRemoved,
    ws_server::PollVoteUpdated,
    ws_server::ScheduledEventCreated,
    ws_server::ScheduledEventUpdated,
    ws_server::ScheduledEventDeleted,
    ws_server::ScheduledEventRsvp,
    ws_server::ScheduledEventReminder,
    ws_server::ScheduledEventLive,
    ws_server::VoiceStateUpdate,
    ws_server::VoiceStateRemove,
    ws_server::VoiceStatesBulk,
    ws_server::StreamPresenceUpdate,
    ws_server::StreamPresenceRemove,
    ws_server::StreamPresenceBulk,
    ws_server::ActivityUpdate,
    ws_server::ActivityClear,
    ws_server::ActivityBulk,
    ws_server::SoundboardPlay,
    ws_server::SoundboardUpdated,
    ws_server::VoiceToken,
    ws_server::VoiceForceMove,
    ws_server::VoiceForceDisconnect,
    ws_server::DmCallIncoming,
    ws_server::DmCallStarted,
    ws_server::DmCallFailed,
    ws_server::DmCallAccepted,
    ws_server::DmCallRejected,
    ws_server::DmCallEnded,
    ws_server::Pong,
    ws_server::MessagePinned,
    ws_server::MessageUnpinned,
    ws_server::RoleCreated,
    ws_server::RoleUpdated,
    ws_server::RoleDeleted,
    ws_server::MemberRoleChanged,
    ws_server::MemberJoined,
    ws_server::BadgeGranted,
    ws_server::MemberKicked,
    ws_server::ChannelOverrideUpdated,
    ws_server::ChannelOverrideDeleted,
    ws_server::DmChannelCreated,
    ws_server::DmChannelRemoved,
    ws_server::ServerUpdated,
    ws_server::UserProfileChanged>;

// A class of its own rather than an alias, so overloads such as json::write can name it exactly.
// The inherited constructors let a bare struct such as DmCallEnded{"d-61"} convert to a message.
// The using-declaration for operator= is needed because the implicit assignment operators of this
// struct would otherwise hide the converting one of the base.
struct WsServerMessage : WsServerVariant {
  using WsServerVariant::WsServerVariant;
  using WsServerVariant::operator=;
};

// The "type" word of a message.
std::string_view wire_name(const WsServerMessage& message);

}  // namespace tovik::model

namespace tovik::json {
// Stands in the json namespace beside the other writers, so a call is found through its Writer
// argument although the message type belongs to model.
void write(Writer& w, const model::WsServerMessage& message);
}  // namespace tovik::json
