/*
 * Turns the model records into JSON objects. Each write overload hands its record to write_object
 * together with a constexpr tuple that pairs key names with pointers to members, and the overloads
 * for nested records let one object contain another. A member that is not in the tuple is not
 * written, and nothing reports it, so a new member needs its key here. Plain key keeps an absent
 * optional's key in the object; key_omitted_when_absent drops it, and clients can tell the two
 * apart.
 */
#include "shared/json/detail/describe.hpp"
#include "shared/model/channels.hpp"
#include "shared/model/community.hpp"
#include "shared/model/ice.hpp"
#include "shared/model/messages.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/social.hpp"
#include "shared/model/users.hpp"
#include "shared/model/voice.hpp"

namespace tovik::json {

using detail::key;
using detail::key_omitted_when_absent;
using detail::write_object;

namespace m = model;

// --- Servers ----------------------------------------------------------------------------------------

void write(Writer& w, const m::Server& v) {
  // encryption_key is part of the object, so whoever is sent a written Server receives it too.
  // Callers have to choose the recipients with that in mind.
  static constexpr auto keys = std::tuple{
      key("id", &m::Server::id),
      key("name", &m::Server::name),
      key("owner_id", &m::Server::owner_id),
      key("icon", &m::Server::icon),
      key("encryption_key", &m::Server::encryption_key),
      key("created_at", &m::Server::created_at),
      key("afk_channel_id", &m::Server::afk_channel_id),
      key("afk_timeout", &m::Server::afk_timeout),
      key("patch_notes_channel_id", &m::Server::patch_notes_channel_id),
      key("events_enabled", &m::Server::events_enabled),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::ServerMember& v) {
  // There is no server_id, so the reader of a member has to know from the context which server
  // joined_at and roles refer to.
  static constexpr auto keys = std::tuple{
      key("id", &m::ServerMember::id),
      key("username", &m::ServerMember::username),
      key("display_name", &m::ServerMember::display_name),
      key("avatar", &m::ServerMember::avatar),
      key("header", &m::ServerMember::header),
      key("status_text", &m::ServerMember::status_text),
      key("joined_at", &m::ServerMember::joined_at),
      key("roles", &m::ServerMember::roles),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::Role& v) {
  // The type of each member decides how its value is written. Changing the type of permissions or
  // color in the header can therefore change the wire format without any edit here.
  static constexpr auto keys = std::tuple{
      key("id", &m::Role::id),
      key("server_id", &m::Role::server_id),
      key("name", &m::Role::name),
      key("color", &m::Role::color),
      key("permissions", &m::Role::permissions),
      key("position", &m::Role::position),
      key("is_default", &m::Role::is_default),
      key("hoist", &m::Role::hoist),
      key("created_at", &m::Role::created_at),
  };
  write_object(w, v, keys);
}

namespace {
// Stands at namespace scope, unlike the other tables, because two writers build on it. A key added
// here shows up in both Invite and InviteWithCreator.
constexpr auto invite_keys = std::tuple{
    key("id", &m::Invite::id),
    key("server_id", &m::Invite::server_id),
    key("code", &m::Invite::code),
    key("creator_id", &m::Invite::creator_id),
    key("max_uses", &m::Invite::max_uses),
    key("uses", &m::Invite::uses),
    key("expires_at", &m::Invite::expires_at),
    key("created_at", &m::Invite::created_at),
};
}  // namespace

void write(Writer& w, const m::Invite& v) { write_object(w, v, invite_keys); }

void write(Writer& w, const m::InviteWithCreator& v) {
  // The pointers in invite_keys point into Invite and are applied here to an InviteWithCreator,
  // which works only as long as that type derives from Invite. tuple_cat joins tuples, so the
  // single extra key is wrapped in one first. The result has the eight invite keys and then
  // creator_name, nine in all.
  static constexpr auto keys =
      std::tuple_cat(invite_keys, std::tuple{key("creator_name", &m::InviteWithCreator::creator_name)});
  write_object(w, v, keys);
}

// --- Channels ---------------------------------------------------------------------------------------

void write(Writer& w, const m::ChannelOverride& v) {
  // An override has no id of its own: channel_id and role_id together tell the reader which one it
  // is. allow and deny go out as two separate values and are not combined here.
  static constexpr auto keys = std::tuple{
      key("channel_id", &m::ChannelOverride::channel_id),
      key("role_id", &m::ChannelOverride::role_id),
      key("allow", &m::ChannelOverride::allow),
      key("deny", &m::ChannelOverride::deny),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::Category& v) {
  // position is written as a plain value and nothing is sorted here, so the order of categories in
  // a list is up to the caller or the reader.
  static constexpr auto keys = std::tuple{
      key("id", &m::Category::id),
      key("server_id", &m::Category::server_id),
      key("name", &m::Category::name),
      key("position", &m::Category::position),
      key("created_at", &m::Category::created_at),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::Channel& v) {
  // last_sequence is the one key that can be missing: a channel without it is written with nine
  // keys, one that has it with ten. Switching it to key would make clients see the key where they
  // now see none.
  static constexpr auto keys = std::tuple{
      key("id", &m::Channel::id),
      key("server_id", &m::Channel::server_id),
      key("name", &m::Channel::name),
      key("topic", &m::Channel::topic),
      key("category_id", &m::Channel::category_id),
      key("channel_type", &m::Channel::channel_type),
      key("position", &m::Channel::position),
      key("created_at", &m::Channel::created_at),
      key_omitted_when_absent("last_sequence", &m::Channel::last_sequence),
      key("is_private", &m::Channel::is_private),
  };
  write_object(w, v, keys);
}

// --- Messages ---------------------------------------------------------------------------------------

void write(Writer& w, const m::ReplyPreview& v) {
  // The quoted message's id is keyed message_id, not id as in Message, so a client cannot read a
  // preview as if it were a whole message.
  static constexpr auto keys = std::tuple{
      key("message_id", &m::ReplyPreview::message_id),
      key("author_id", &m::ReplyPreview::author_id),
      key("author_name", &m::ReplyPreview::author_name),
      key("content", &m::ReplyPreview::content),
      key("nonce", &m::ReplyPreview::nonce),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::Attachment& v) {
  // Describes the file without its bytes; id is what leads to them. width and height keep their
  // keys even when absent, so a reader has to expect both keys without a usable value.
  static constexpr auto keys = std::tuple{
      key("id", &m::Attachment::id),
      key("filename", &m::Attachment::filename),
      key("content_type", &m::Attachment::content_type),
      key("size", &m::Attachment::size),
      key("width", &m::Attachment::width),
      key("height", &m::Attachment::height),
      key("encrypted", &m::Attachment::encrypted),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::MessageReaction& v) {
  // users goes out in full beside count, so the object grows with each user listed.
  static constexpr auto keys = std::tuple{
      key("emoji", &m::MessageReaction::emoji),
      key("count", &m::MessageReaction::count),
      key("users", &m::MessageReaction::users),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::PollOption& v) {
  static constexpr auto keys = std::tuple{
      key("id", &m::PollOption::id),
      key("text", &m::PollOption::text),
      key("vote_count", &m::PollOption::vote_count),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::PollData& v) {
  // options is written through the PollOption overload above. Because my_votes holds the choices
  // of one user, JSON written for one user must not be reused for another.
  static constexpr auto keys = std::tuple{
      key("question", &m::PollData::question),
      key("options", &m::PollData::options),
      key("allow_multiple", &m::PollData::allow_multiple),
      key("closes_at", &m::PollData::closes_at),
      key("total_voters", &m::PollData::total_voters),
      key("my_votes", &m::PollData::my_votes),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::Message& v) {
  // reply_preview, attachments, reactions and poll are written by the overloads above, so a change
  // to one of those tables changes messages as well. Without a poll the object has 17 keys, with
  // one 18; the other optional members, such as edited_at or pinned_by, keep their keys when
  // absent.
  static constexpr auto keys = std::tuple{
      key("id", &m::Message::id),
      key("channel_id", &m::Message::channel_id),
      key("author_id", &m::Message::author_id),
      key("author_name", &m::Message::author_name),
      key("author_avatar", &m::Message::author_avatar),
      key("content", &m::Message::content),
      key("nonce", &m::Message::nonce),
      key("sequence", &m::Message::sequence),
      key("created_at", &m::Message::created_at),
      key("edited_at", &m::Message::edited_at),
      key("reply_to_id", &m::Message::reply_to_id),
      key("reply_preview", &m::Message::reply_preview),
      key("attachments", &m::Message::attachments),
      key("reactions", &m::Message::reactions),
      key("pinned_at", &m::Message::pinned_at),
      key("pinned_by", &m::Message::pinned_by),
      key_omitted_when_absent("poll", &m::Message::poll),
      key("is_system", &m::Message::is_system),
  };
  write_object(w, v, keys);
}

// --- Users and social -------------------------------------------------------------------------------

void write(Writer& w, const m::User& v) {
  // email and email_verified are in this object but not in UserSummary. Use this writer only where
  // the recipient may see the address.
  static constexpr auto keys = std::tuple{
      key("id", &m::User::id),
      key("username", &m::User::username),
      key("display_name", &m::User::display_name),
      key("avatar", &m::User::avatar),
      key("header", &m::User::header),
      key("status_text", &m::User::status_text),
      key("email", &m::User::email),
      key("email_verified", &m::User::email_verified),
      key("created_at", &m::User::created_at),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::UserSummary& v) {
  // The shorter form of a user: beside the email keys it also leaves out header and status_text.
  static constexpr auto keys = std::tuple{
      key("id", &m::UserSummary::id),
      key("username", &m::UserSummary::username),
      key("display_name", &m::UserSummary::display_name),
      key("avatar", &m::UserSummary::avatar),
      key("created_at", &m::UserSummary::created_at),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::DmLastMessage& v) {
  // As in ReplyPreview, the id is keyed message_id.
  static constexpr auto keys = std::tuple{
      key("message_id", &m::DmLastMessage::message_id),
      key("content", &m::DmLastMessage::content),
      key("author_id", &m::DmLastMessage::author_id),
      key("created_at", &m::DmLastMessage::created_at),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::DmChannelResponse& v) {
  // other_user makes the object one-sided: the two people in a conversation need separate ones.
  // Here last_sequence uses plain key, so unlike in Channel its key is present in each object.
  static constexpr auto keys = std::tuple{
      key("id", &m::DmChannelResponse::id),
      key("other_user", &m::DmChannelResponse::other_user),
      key("last_message", &m::DmChannelResponse::last_message),
      key("encryption_key", &m::DmChannelResponse::encryption_key),
      key("created_at", &m::DmChannelResponse::created_at),
      key("status", &m::DmChannelResponse::status),
      key("requester_id", &m::DmChannelResponse::requester_id),
      key("last_sequence", &m::DmChannelResponse::last_sequence),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::Friendship& v) {
  // The record has no id; it is told apart by the user inside it, seen from the other side of the
  // friendship.
  static constexpr auto keys = std::tuple{
      key("user", &m::Friendship::user),
      key("status", &m::Friendship::status),
      key("since", &m::Friendship::since),
  };
  write_object(w, v, keys);
}

// --- Voice and presence -----------------------------------------------------------------------------

void write(Writer& w, const m::VoiceState& v) {
  // Name and avatar travel with the state, so a client can show the user without asking for the
  // profile. They are copies: a later rename does not reach objects already sent.
  static constexpr auto keys = std::tuple{
      key("user_id", &m::VoiceState::user_id),
      key("channel_id", &m::VoiceState::channel_id),
      key("server_id", &m::VoiceState::server_id),
      key("self_mute", &m::VoiceState::self_mute),
      key("self_deaf", &m::VoiceState::self_deaf),
      key("username", &m::VoiceState::username),
      key("display_name", &m::VoiceState::display_name),
      key("avatar", &m::VoiceState::avatar),
      key("joined_at", &m::VoiceState::joined_at),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::StreamPresence& v) {
  // Unlike VoiceState, only user_id identifies the person, so a client has to get the name
  // elsewhere.
  static constexpr auto keys = std::tuple{
      key("user_id", &m::StreamPresence::user_id),
      key("server_id", &m::StreamPresence::server_id),
      key("channel_id", &m::StreamPresence::channel_id),
      key("started_at", &m::StreamPresence::started_at),
      key("source_title", &m::StreamPresence::source_title),
      key("source_app", &m::StreamPresence::source_app),
      key("share_mode", &m::StreamPresence::share_mode),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::UserPresence& v) {
  // The persist flag of a PresenceUpdate has no key here, so other clients do not learn of it.
  static constexpr auto keys = std::tuple{
      key("user_id", &m::UserPresence::user_id),
      key("status", &m::UserPresence::status),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::UserActivity& v) {
  // After user_id come the same keys that ActivityUpdate reads (ws_client_fields.hpp). Keep the
  // spellings alike, so that a client can use one shape for what it sends and what it receives.
  static constexpr auto keys = std::tuple{
      key("user_id", &m::UserActivity::user_id),
      key("name", &m::UserActivity::name),
      key("started_at", &m::UserActivity::started_at),
      key("steam_appid", &m::UserActivity::steam_appid),
      key("icon", &m::UserActivity::icon),
      key("kind", &m::UserActivity::kind),
      key("artist", &m::UserActivity::artist),
  };
  write_object(w, v, keys);
}

// --- Community --------------------------------------------------------------------------------------

void write(Writer& w, const m::ScheduledEvent& v) {
  // location_type, channel_id and location are written side by side whichever kind of place is
  // meant, so the reader has to choose by location_type. im_interested speaks for one user, unlike
  // interested_count, so an event written for one user does not fit another.
  static constexpr auto keys = std::tuple{
      key("id", &m::ScheduledEvent::id),
      key("server_id", &m::ScheduledEvent::server_id),
      key("creator_id", &m::ScheduledEvent::creator_id),
      key("name", &m::ScheduledEvent::name),
      key("description", &m::ScheduledEvent::description),
      key("location_type", &m::ScheduledEvent::location_type),
      key("channel_id", &m::ScheduledEvent::channel_id),
      key("location", &m::ScheduledEvent::location),
      key("starts_at", &m::ScheduledEvent::starts_at),
      key("ends_at", &m::ScheduledEvent::ends_at),
      key("status", &m::ScheduledEvent::status),
      key("cover_image", &m::ScheduledEvent::cover_image),
      key("created_at", &m::ScheduledEvent::created_at),
      key("interested_count", &m::ScheduledEvent::interested_count),
      key("im_interested", &m::ScheduledEvent::im_interested),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::SoundboardSound& v) {
  // The audio itself is not included, only its description. norm_gain and volume_gain go out as
  // two values; no product is formed here, so the player has to apply both.
  static constexpr auto keys = std::tuple{
      key("id", &m::SoundboardSound::id),
      key("server_id", &m::SoundboardSound::server_id),
      key("name", &m::SoundboardSound::name),
      key("emoji", &m::SoundboardSound::emoji),
      key("content_type", &m::SoundboardSound::content_type),
      key("duration_ms", &m::SoundboardSound::duration_ms),
      key("created_by", &m::SoundboardSound::created_by),
      key("created_at", &m::SoundboardSound::created_at),
      key("norm_gain", &m::SoundboardSound::norm_gain),
      key("volume_gain", &m::SoundboardSound::volume_gain),
  };
  write_object(w, v, keys);
}

// --- ICE servers ------------------------------------------------------------------------------------

void write(Writer& w, const m::IceServerConfig& v) {
  // The output is an object with one to three keys, though the reader in ice.cpp also takes the
  // array form. urls is written from a list: a server read from the single string "a" comes back
  // as ["a"].
  static constexpr auto keys = std::tuple{
      key("urls", &m::IceServerConfig::urls),
      key_omitted_when_absent("username", &m::IceServerConfig::username),
      key_omitted_when_absent("credential", &m::IceServerConfig::credential),
  };
  write_object(w, v, keys);
}

}  // namespace tovik::json
