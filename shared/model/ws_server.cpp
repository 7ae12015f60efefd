/*
 * Writes server messages as JSON frames of the form {"type":...,"data":...}. The public write
 * visits the variant, emits the envelope and the wire name, then calls the write_payload overload
 * for the alternative it holds. Most overloads list their keys in a constant table and pass it to
 * write_object; the others hand a single member to write, so that member becomes the whole
 * payload. Output goes into the caller's Writer, and no state is kept between calls.
 */
#include "shared/model/ws_server.hpp"

#include "shared/json/detail/describe.hpp"

namespace tovik::json {

namespace {

using detail::key;
using detail::key_omitted_when_absent;
using detail::write_object;

namespace ws = model::ws_server;

// The message itself becomes "data"; there is no inner "message" key around it.
void write_payload(Writer& w, const ws::NewMessage& v) { write(w, v.message); }

void write_payload(Writer& w, const ws::MessageEdited& v) {
  // Pairs each wire key with a member pointer. Renaming a member leaves the JSON unchanged, while
  // editing the string changes what clients receive. The table is a compile-time constant shared
  // by all calls.
  static constexpr auto keys = std::tuple{
      key("message_id", &ws::MessageEdited::message_id),
      key("channel_id", &ws::MessageEdited::channel_id),
      key("content", &ws::MessageEdited::content),
      key("nonce", &ws::MessageEdited::nonce),
      key("edited_at", &ws::MessageEdited::edited_at),
  };
  write_object(w, v, keys);
}

// Sends the ids alone, without the content of the deleted message.
void write_payload(Writer& w, const ws::MessageDeleted& v) {
  static constexpr auto keys = std::tuple{
      key("message_id", &ws::MessageDeleted::message_id),
      key("channel_id", &ws::MessageDeleted::channel_id),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::ChannelDeleted& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::ChannelDeleted::server_id),
      key("channel_id", &ws::ChannelDeleted::channel_id),
  };
  write_object(w, v, keys);
}

// Channels and categories go out in the same payload, so a receiver gets both lists from one
// message.
void write_payload(Writer& w, const ws::ServerChannelsSync& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::ServerChannelsSync::server_id),
      key("channels", &ws::ServerChannelsSync::channels),
      key("categories", &ws::ServerChannelsSync::categories),
  };
  write_object(w, v, keys);
}

// Same shape as ChannelDeleted except that the second key is category_id.
void write_payload(Writer& w, const ws::CategoryDeleted& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::CategoryDeleted::server_id),
      key("category_id", &ws::CategoryDeleted::category_id),
  };
  write_object(w, v, keys);
}

// Adds the user to what the client's TypingStart contains, so receivers need not know the sender
// from elsewhere.
void write_payload(Writer& w, const ws::UserTyping& v) {
  static constexpr auto keys = std::tuple{
      key("channel_id", &ws::UserTyping::channel_id),
      key("user_id", &ws::UserTyping::user_id),
      key("username", &ws::UserTyping::username),
  };
  write_object(w, v, keys);
}

// `ws` means ws_server here. The client message with the same struct name is a different type and
// has no overload in this set.
void write_payload(Writer& w, const ws::PresenceUpdate& v) { write(w, v.presence); }

// "data" is the collection itself, not an object with a "presences" key.
void write_payload(Writer& w, const ws::PresenceBulk& v) { write(w, v.presences); }

// status_text is listed with plain key, not key_omitted_when_absent, so it doesn't ask for the
// omission used for ice_servers.
void write_payload(Writer& w, const ws::UserStatusChanged& v) {
  static constexpr auto keys = std::tuple{
      key("user_id", &ws::UserStatusChanged::user_id),
      key("status_text", &ws::UserStatusChanged::status_text),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::Error& v) {
  static constexpr auto keys = std::tuple{
      key("message", &ws::Error::message),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::Subscribed& v) {
  static constexpr auto keys = std::tuple{
      key("channel_id", &ws::Subscribed::channel_id),
  };
  write_object(w, v, keys);
}

// The key is from_user here but user in FriendAccepted; clients have to read the two messages
// differently.
void write_payload(Writer& w, const ws::FriendRequest& v) {
  static constexpr auto keys = std::tuple{
      key("from_user", &ws::FriendRequest::from_user),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::FriendAccepted& v) {
  static constexpr auto keys = std::tuple{
      key("user", &ws::FriendAccepted::user),
  };
  write_object(w, v, keys);
}

// ReactionRemoved writes the same four keys, so receivers can tell the two apart only by the
// "type" in the envelope.
void write_payload(Writer& w, const ws::ReactionAdded& v) {
  static constexpr auto keys = std::tuple{
      key("message_id", &ws::ReactionAdded::message_id),
      key("channel_id", &ws::ReactionAdded::channel_id),
      key("user_id", &ws::ReactionAdded::user_id),
      key("emoji", &ws::ReactionAdded::emoji),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::ReactionRemoved& v) {
  static constexpr auto keys = std::tuple{
      key("message_id", &ws::ReactionRemoved::message_id),
      key("channel_id", &ws::ReactionRemoved::channel_id),
      key("user_id", &ws::ReactionRemoved::user_id),
      key("emoji", &ws::ReactionRemoved::emoji),
  };
  write_object(w, v, keys);
}

// The poll is written as a nested value next to the ids, not merged into the payload's own keys.
void write_payload(Writer& w, const ws::PollVoteUpdated& v) {
  static constexpr auto keys = std::tuple{
      key("message_id", &ws::PollVoteUpdated::message_id),
      key("channel_id", &ws::PollVoteUpdated::channel_id),
      key("poll", &ws::PollVoteUpdated::poll),
  };
  write_object(w, v, keys);
}

// The event is nested under "event", beside the server it belongs to. ScheduledEventUpdated has
// the same shape.
void write_payload(Writer& w, const ws::ScheduledEventCreated& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::ScheduledEventCreated::server_id),
      key("event", &ws::ScheduledEventCreated::event),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::ScheduledEventUpdated& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::ScheduledEventUpdated::server_id),
      key("event", &ws::ScheduledEventUpdated::event),
  };
  write_object(w, v, keys);
}

// Identifies the event by event_id, where the created and updated messages carry the event itself.
void write_payload(Writer& w, const ws::ScheduledEventDeleted& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::ScheduledEventDeleted::server_id),
      key("event_id", &ws::ScheduledEventDeleted::event_id),
  };
  write_object(w, v, keys);
}

// Flag and count are both taken from the struct as they are; nothing is counted here, so the
// caller must fill in a count that fits the flag.
void write_payload(Writer& w, const ws::ScheduledEventRsvp& v) {
  static constexpr auto keys = std::tuple{
      key("event_id", &ws::ScheduledEventRsvp::event_id),
      key("user_id", &ws::ScheduledEventRsvp::user_id),
      key("interested", &ws::ScheduledEventRsvp::interested),
      key("interested_count", &ws::ScheduledEventRsvp::interested_count),
  };
  write_object(w, v, keys);
}

// Carries name and start time along with the id, but no server_id.
void write_payload(Writer& w, const ws::ScheduledEventReminder& v) {
  static constexpr auto keys = std::tuple{
      key("event_id", &ws::ScheduledEventReminder::event_id),
      key("name", &ws::ScheduledEventReminder::name),
      key("starts_at", &ws::ScheduledEventReminder::starts_at),
  };
  write_object(w, v, keys);
}

// Like the reminder without starts_at.
void write_payload(Writer& w, const ws::ScheduledEventLive& v) {
  static constexpr auto keys = std::tuple{
      key("event_id", &ws::ScheduledEventLive::event_id),
      key("name", &ws::ScheduledEventLive::name),
  };
  write_object(w, v, keys);
}

// Writes the state directly as "data", while the matching remove message is an object of two ids.
void write_payload(Writer& w, const ws::VoiceStateUpdate& v) { write(w, v.state); }

// user_id and channel_id alone; the server is not part of this payload.
void write_payload(Writer& w, const ws::VoiceStateRemove& v) {
  static constexpr auto keys = std::tuple{
      key("user_id", &ws::VoiceStateRemove::user_id),
      key("channel_id", &ws::VoiceStateRemove::channel_id),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::VoiceStatesBulk& v) { write(w, v.states); }

// Follows the same pattern as voice states: a bare value for an update, a small object for a
// removal and a bare collection for the bulk form.
void write_payload(Writer& w, const ws::StreamPresenceUpdate& v) { write(w, v.presence); }

void write_payload(Writer& w, const ws::StreamPresenceRemove& v) {
  static constexpr auto keys = std::tuple{
      key("user_id", &ws::StreamPresenceRemove::user_id),
      key("channel_id", &ws::StreamPresenceRemove::channel_id),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::StreamPresenceBulk& v) { write(w, v.presences); }

void write_payload(Writer& w, const ws::ActivityUpdate& v) { write(w, v.activity); }

// The user_id is needed here because the client's ActivityClear is empty and names nobody.
void write_payload(Writer& w, const ws::ActivityClear& v) {
  static constexpr auto keys = std::tuple{
      key("user_id", &ws::ActivityClear::user_id),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::ActivityBulk& v) { write(w, v.activities); }

// The client's SoundboardPlay has sound_id and channel_id; this one puts the user in front of
// them.
void write_payload(Writer& w, const ws::SoundboardPlay& v) {
  static constexpr auto keys = std::tuple{
      key("user_id", &ws::SoundboardPlay::user_id),
      key("sound_id", &ws::SoundboardPlay::sound_id),
      key("channel_id", &ws::SoundboardPlay::channel_id),
  };
  write_object(w, v, keys);
}

// Names the server but includes no sounds, so the new soundboard contents can't be taken from this
// message.
void write_payload(Writer& w, const ws::SoundboardUpdated& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::SoundboardUpdated::server_id),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::VoiceToken& v) {
  static constexpr auto keys = std::tuple{
      key("token", &ws::VoiceToken::token),
      key("url", &ws::VoiceToken::url),
      key("e2ee_key", &ws::VoiceToken::e2ee_key),
      key_omitted_when_absent("ice_servers", &ws::VoiceToken::ice_servers),
  };
  write_object(w, v, keys);
}

// Has a channel_id as destination data, which VoiceForceDisconnect leaves out.
void write_payload(Writer& w, const ws::VoiceForceMove& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::VoiceForceMove::server_id),
      key("channel_id", &ws::VoiceForceMove::channel_id),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::VoiceForceDisconnect& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::VoiceForceDisconnect::server_id),
  };
  write_object(w, v, keys);
}

// Includes the caller next to the channel, while DmCallStarted carries the channel id alone.
void write_payload(Writer& w, const ws::DmCallIncoming& v) {
  static constexpr auto keys = std::tuple{
      key("dm_channel_id", &ws::DmCallIncoming::dm_channel_id),
      key("caller", &ws::DmCallIncoming::caller),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::DmCallStarted& v) {
  static constexpr auto keys = std::tuple{
      key("dm_channel_id", &ws::DmCallStarted::dm_channel_id),
  };
  write_object(w, v, keys);
}

// Offers a code and a message as separate keys, so a client can branch on the first and show the
// second.
void write_payload(Writer& w, const ws::DmCallFailed& v) {
  static constexpr auto keys = std::tuple{
      key("dm_channel_id", &ws::DmCallFailed::dm_channel_id),
      key("code", &ws::DmCallFailed::code),
      key("message", &ws::DmCallFailed::message),
  };
  write_object(w, v, keys);
}

// Contains the same four connection keys as VoiceToken, with the same rule for ice_servers, plus
// the channel id. A change to the connection data has to be made in both tables.
void write_payload(Writer& w, const ws::DmCallAccepted& v) {
  static constexpr auto keys = std::tuple{
      key("dm_channel_id", &ws::DmCallAccepted::dm_channel_id),
      key("token", &ws::DmCallAccepted::token),
      key("url", &ws::DmCallAccepted::url),
      key("e2ee_key", &ws::DmCallAccepted::e2ee_key),
      key_omitted_when_absent("ice_servers", &ws::DmCallAccepted::ice_servers),
  };
  write_object(w, v, keys);
}

// Same payload as DmCallEnded and DmCallStarted; the envelope's "type" carries the difference.
void write_payload(Writer& w, const ws::DmCallRejected& v) {
  static constexpr auto keys = std::tuple{
      key("dm_channel_id", &ws::DmCallRejected::dm_channel_id),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::DmCallEnded& v) {
  static constexpr auto keys = std::tuple{
      key("dm_channel_id", &ws::DmCallEnded::dm_channel_id),
  };
  write_object(w, v, keys);
}

// The client's Ping has no payload, so ts comes from whoever builds the Pong and not from the
// request.
void write_payload(Writer& w, const ws::Pong& v) {
  static constexpr auto keys = std::tuple{
      key("ts", &ws::Pong::ts),
  };
  write_object(w, v, keys);
}

// Records who pinned the message; MessageUnpinned has no such key.
void write_payload(Writer& w, const ws::MessagePinned& v) {
  static constexpr auto keys = std::tuple{
      key("channel_id", &ws::MessagePinned::channel_id),
      key("message_id", &ws::MessagePinned::message_id),
      key("pinned_by", &ws::MessagePinned::pinned_by),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::MessageUnpinned& v) {
  static constexpr auto keys = std::tuple{
      key("channel_id", &ws::MessageUnpinned::channel_id),
      key("message_id", &ws::MessageUnpinned::message_id),
  };
  write_object(w, v, keys);
}

// The role is a nested value. RoleUpdated repeats this shape, and RoleDeleted replaces it with
// role_id.
void write_payload(Writer& w, const ws::RoleCreated& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::RoleCreated::server_id),
      key("role", &ws::RoleCreated::role),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::RoleUpdated& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::RoleUpdated::server_id),
      key("role", &ws::RoleUpdated::role),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::RoleDeleted& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::RoleDeleted::server_id),
      key("role_id", &ws::RoleDeleted::role_id),
  };
  write_object(w, v, keys);
}

// Writes the role_ids member in full under one plural key, not as a single added or removed role.
void write_payload(Writer& w, const ws::MemberRoleChanged& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::MemberRoleChanged::server_id),
      key("user_id", &ws::MemberRoleChanged::user_id),
      key("role_ids", &ws::MemberRoleChanged::role_ids),
  };
  write_object(w, v, keys);
}

// Sends the member as a nested value, whereas MemberKicked needs just the user_id.
void write_payload(Writer& w, const ws::MemberJoined& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::MemberJoined::server_id),
      key("member", &ws::MemberJoined::member),
  };
  write_object(w, v, keys);
}

// Contains no user id, so the payload alone doesn't say who received the badge.
void write_payload(Writer& w, const ws::BadgeGranted& v) {
  static constexpr auto keys = std::tuple{
      key("badge_id", &ws::BadgeGranted::badge_id),
      key("tier", &ws::BadgeGranted::tier),
  };
  write_object(w, v, keys);
}

void write_payload(Writer& w, const ws::MemberKicked& v) {
  static constexpr auto keys = std::tuple{
      key("server_id", &ws::MemberKicked::server_id),
      key("user_id", &ws::MemberKicked::user_id),
  };
  write_object(w, v, keys);
}

// An override is identified by channel and role together; allow and deny stay separate keys and
// are not combined here.
void write_payload(Writer& w, const ws::ChannelOverrideUpdated& v) {
  static constexpr auto keys = std::tuple{
      key("channel_id", &ws::ChannelOverrideUpdated::channel_id),
      key("role_id", &ws::ChannelOverrideUpdated::role_id),
      key("allow", &ws::ChannelOverrideUpdated::allow),
      key("deny", &ws::ChannelOverrideUpdated::deny),
  };
  write_object(w, v, keys);
}

// Drops allow and deny but keeps both ids, since one of them alone would not identify the
// override.
void write_payload(Writer& w, const ws::ChannelOverrideDeleted& v) {
  static constexpr auto keys = std::tuple{
      key("channel_id", &ws::ChannelOverrideDeleted::channel_id),
      key("role_id", &ws::ChannelOverrideDeleted::role_id),
  };
  write_object(w, v, keys);
}

// The channel is the payload itself, while DmChannelRemoved sends an object holding dm_channel_id.
void write_payload(Writer& w, const ws::DmChannelCreated& v) { write(w, v.channel); }

void write_payload(Writer& w, const ws::DmChannelRemoved& v) {
  static constexpr auto keys = std::tuple{
      key("dm_channel_id", &ws::DmChannelRemoved::dm_channel_id),
  };
  write_object(w, v, keys);
}

// Whatever write produces for the server becomes "data", so a change to that serialisation also
// changes this frame.
void write_payload(Writer& w, const ws::ServerUpdated& v) { write(w, v.server); }

// The display fields go out together; avatar and header use plain key, so they don't ask to be
// left out when absent.
void write_payload(Writer& w, const ws::UserProfileChanged& v) {
  static constexpr auto keys = std::tuple{
      key("user_id", &ws::UserProfileChanged::user_id),
      key("display_name", &ws::UserProfileChanged::display_name),
      key("avatar", &ws::UserProfileChanged::avatar),
      key("header", &ws::UserProfileChanged::header),
  };
  write_object(w, v, keys);
}

}  // namespace

// The write_payload overloads must stand above this function, because the call inside the lambda
// finds them by ordinary lookup. Adding an alternative to the variant without an overload stops
// the build.
void write(Writer& w, const model::WsServerMessage& message) {
  std::visit(
      [&w](const auto& alternative) {
        w.begin_object();
        // The envelope's fixed part goes straight into the buffer, with its quotes, colon and
        // comma written by hand.
        std::string& out = w.buffer();
        out.append("\"type\":\"");
        // Appended without escaping, so a `type` constant must not contain quotes, backslashes or
        // control characters.
        out.append(alternative.type);
        // Written for all alternatives, so each frame has a "data" key and write_payload must
        // produce exactly one JSON value after it.
        out.append("\",\"data\":");
        write_payload(w, alternative);
        // Closes the outer object; a payload object has already been closed inside write_payload.
        w.end_object();
      },
      static_cast<const model::WsServerVariant&>(message));
}

}  // namespace tovik::json

namespace tovik::model {

// Reads the same `type` constant that write puts in the envelope, so the two names can't differ.
std::string_view wire_name(const WsServerMessage& message) {
  return std::visit([](const auto& alternative) { return alternative.type; },
                    static_cast<const WsServerVariant&>(message));
}

}  // namespace tovik::model
