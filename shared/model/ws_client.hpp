/*
 * Defines one struct for each kind of frame a client can send and the variant that gathers them. A
 * struct's static `type` is its wire name, and its data members form the payload; with no data
 * members it counts as a message without payload. The reader builds its name and payload tables
 * from the variant, so listing a struct there makes its name known to from_json. Auth stays
 * outside it, which keeps "auth" from being accepted as a later frame.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/json/reader.hpp"
#include "shared/model/enums.hpp"

// The messages a client sends over the real-time gateway, one per text frame:
// {"type":"<wire name>","data":<payload>}. Read only; the three without payload take null or no
// "data". The first frame of a connection is `Auth`, read on its own (from_json<ws_client::Auth>);
// every later one is a WsClientMessage.
namespace tovik::model::ws_client {

// The first frame: the access token of the connection.
struct Auth {
  static constexpr std::string_view type = "auth";
  std::string token;

  friend bool operator==(const Auth&, const Auth&) = default;
};

// As the first alternative, this is what a default-constructed WsClientMessage holds before a
// frame is read into it.
struct SendMessage {
  static constexpr std::string_view type = "send_message";
  std::string channel_id;
  std::string content;
  // Separate from any message id; the outgoing ws_server::MessageEdited has a nonce member too.
  std::string nonce;
  std::optional<std::string> reply_to_id;

  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};

// Names the message alone; the outgoing MessageEdited also carries channel_id and edited_at.
struct EditMessage {
  static constexpr std::string_view type = "edit_message";
  std::string message_id;
  std::string content;
  std::string nonce;

  friend bool operator==(const EditMessage&, const EditMessage&) = default;
};

// Has no channel_id, while the outgoing MessageDeleted has one.
struct DeleteMessage {
  static constexpr std::string_view type = "delete_message";
  std::string message_id;

  friend bool operator==(const DeleteMessage&, const DeleteMessage&) = default;
};

struct SubscribeChannel {
  static constexpr std::string_view type = "subscribe_channel";
  std::string channel_id;

  friend bool operator==(const SubscribeChannel&, const SubscribeChannel&) = default;
};

struct UnsubscribeChannel {
  static constexpr std::string_view type = "unsubscribe_channel";
  std::string channel_id;

  friend bool operator==(const UnsubscribeChannel&, const UnsubscribeChannel&) = default;
};

// Says nothing about who is typing; the outgoing UserTyping adds user_id and username.
struct TypingStart {
  static constexpr std::string_view type = "typing_start";
  std::string channel_id;

  friend bool operator==(const TypingStart&, const TypingStart&) = default;
};

struct PresenceUpdate {
  static constexpr std::string_view type = "presence_update";
  // The reader starts from a value-initialised struct, so online and true are in place until
  // parsed values replace them.
  PresenceStatus status = PresenceStatus::online;
  bool persist = true;

  friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

// Matches model::UserActivity except for the missing user_id; a field added to one usually
// concerns the other as well.
struct ActivityUpdate {
  static constexpr std::string_view type = "activity_update";
  std::string name;
  std::string started_at;
  std::optional<std::string> steam_appid;
  std::optional<std::string> icon;
  ActivityKind kind = ActivityKind::game;
  std::optional<std::string> artist;

  friend bool operator==(const ActivityUpdate&, const ActivityUpdate&) = default;
};

// No data members, so {"type":"activity_clear"} and the same frame with "data":null are both
// accepted.
struct ActivityClear {
  static constexpr std::string_view type = "activity_clear";

  friend bool operator==(const ActivityClear&, const ActivityClear&) = default;
};

struct SoundboardPlay {
  static constexpr std::string_view type = "soundboard_play";
  std::string sound_id;
  std::string channel_id;

  friend bool operator==(const SoundboardPlay&, const SoundboardPlay&) = default;
};

// Carries neither user nor channel; the outgoing ReactionAdded has both.
struct AddReaction {
  static constexpr std::string_view type = "add_reaction";
  std::string message_id;
  std::string emoji;

  friend bool operator==(const AddReaction&, const AddReaction&) = default;
};

// Same members as AddReaction, so the wire name is what tells the two apart.
struct RemoveReaction {
  static constexpr std::string_view type = "remove_reaction";
  std::string message_id;
  std::string emoji;

  friend bool operator==(const RemoveReaction&, const RemoveReaction&) = default;
};

struct VoiceJoin {
  static constexpr std::string_view type = "voice_join";
  std::string channel_id;
  // May be absent, unlike channel_id, which has no empty state of its own.
  std::optional<std::string> trace_id;

  friend bool operator==(const VoiceJoin&, const VoiceJoin&) = default;
};

// Names no channel, and takes null or no "data".
struct VoiceLeave {
  static constexpr std::string_view type = "voice_leave";

  friend bool operator==(const VoiceLeave&, const VoiceLeave&) = default;
};

// Both flags travel in one message. They correspond to the members of the same names in
// model::VoiceState.
struct VoiceStateUpdate {
  static constexpr std::string_view type = "voice_state_update";
  bool self_mute = false;
  bool self_deaf = false;

  friend bool operator==(const VoiceStateUpdate&, const VoiceStateUpdate&) = default;
};

// The call messages use the key dm_channel_id, not the channel_id of the voice messages.
struct DmCallStart {
  static constexpr std::string_view type = "dm_call_start";
  std::string dm_channel_id;

  friend bool operator==(const DmCallStart&, const DmCallStart&) = default;
};

// Accept, reject and end have the same single member but are separate types, so std::visit can
// tell them apart without comparing names.
struct DmCallAccept {
  static constexpr std::string_view type = "dm_call_accept";
  std::string dm_channel_id;

  friend bool operator==(const DmCallAccept&, const DmCallAccept&) = default;
};

struct DmCallReject {
  static constexpr std::string_view type = "dm_call_reject";
  std::string dm_channel_id;

  friend bool operator==(const DmCallReject&, const DmCallReject&) = default;
};

struct DmCallEnd {
  static constexpr std::string_view type = "dm_call_end";
  std::string dm_channel_id;

  friend bool operator==(const DmCallEnd&, const DmCallEnd&) = default;
};

struct DmCallConnectFailed {
  static constexpr std::string_view type = "dm_call_connect_failed";
  std::string dm_channel_id;
  // Plain text, not an enum, so the type itself sets no limit on the values.
  std::string reason;

  friend bool operator==(const DmCallConnectFailed&, const DmCallConnectFailed&) = default;
};

// Last in the variant, at index 20; an empty struct, so "data" may be left out.
struct Ping {
  static constexpr std::string_view type = "ping";

  friend bool operator==(const Ping&, const Ping&) = default;
};

}  // namespace tovik::model::ws_client

namespace tovik::model {

// The 21 alternatives in their fixed order.
using WsClientVariant = std::variant<
    ws_client::SendMessage,
    ws_client::EditMessage,
    ws_client::DeleteMessage,
    ws_client::SubscribeChannel,
    ws_client::UnsubscribeChannel,
    ws_client::TypingStart,
    ws_client::PresenceUpdate,
    ws_client::ActivityUpdate,
    ws_client::ActivityClear,
    ws_client::SoundboardPlay,
    ws_client::AddReaction,
    ws_client::RemoveReaction,
    ws_client::VoiceJoin,
    ws_client::VoiceLeave,
    ws_client::VoiceStateUpdate,
    ws_client::DmCallStart,
    ws_client::DmCallAccept,
    ws_client::DmCallReject,
    ws_client::DmCallEnd,
    ws_client::DmCallConnectFailed,
    ws_client::Ping>;

// A distinct type over the variant. The inherited constructors and assignment let the reader store
// an alternative directly with `out = std::move(value)`.
struct WsClientMessage : WsClientVariant {
  using WsClientVariant::WsClientVariant;
  using WsClientVariant::operator=;
};

// Gives the `type` of the alternative currently held; the view points to static storage and may be
// kept after the message is gone.
std::string_view wire_name(const WsClientMessage& message);

}  // namespace tovik::model

namespace tovik::json {
// Reads the text of one frame; see from_json in reader.hpp for the shared rules.
template <>
std::expected<model::WsClientMessage, ReadError> from_json<model::WsClientMessage>(std::string_view text);
// Reads the first frame of a connection: one object, {"type":"auth","data":{"token":...}}.
template <>
std::expected<model::ws_client::Auth, ReadError> from_json<model::ws_client::Auth>(std::string_view text);
}  // namespace tovik::json
