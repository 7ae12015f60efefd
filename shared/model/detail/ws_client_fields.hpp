/*
 * Maps each client message type to a compile-time table through explicit specialisations of
 * PayloadSpec. The primary template is declared without a body, so asking for the table of a type
 * that has no specialisation stops the build. A field pairs a JSON key with a pointer to member,
 * which means that renaming a C++ member breaks the build here while the key on the wire stays as
 * spelled. Inside a specialisation, fields has to come before spec, because the initialiser of a
 * static member can use only names declared above it.
 */
#pragma once

// The payload tables of the messages a client sends over the gateway: the one description from
// which from_json<WsClientMessage> reads each payload (ws_client.cpp), and from which tovik-typegen
// writes the web client's types of the frames it sends. Fields stand in the order of their struct's
// members. Included only by shared/*.cpp and tovik-typegen.
//
//   detail::PayloadSpec<model::ws_client::VoiceJoin>::spec            // a payload's StructSpec
//   detail::PayloadSpec<model::ws_client::Ping>::unit_expecting       // a message without payload

#include "shared/json/detail/parser.hpp"
#include "shared/model/ws_client.hpp"

namespace tovik::json::detail {

// The payload table of one client message: `fields` and the `spec` built on them, or, for the
// three without payload, the `unit_expecting` text of their refusal.
template <class Alternative>
struct PayloadSpec;

template <>
struct PayloadSpec<model::ws_client::Auth> {
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::Auth::token>("token"),
  };
  // The text names WsFirstFrame where the other payloads name WsClientMessage: Auth is described
  // as part of the opening frame, not as one of the later messages.
  static constexpr StructSpec spec{"struct variant WsFirstFrame::Auth", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::SendMessage> {
  // A member missing from this list still compiles, so a new member of SendMessage needs its line
  // added by hand, at the place it has in the struct.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::SendMessage::channel_id>("channel_id"),
      field<&model::ws_client::SendMessage::content>("content"),
      field<&model::ws_client::SendMessage::nonce>("nonce"),
      field<&model::ws_client::SendMessage::reply_to_id>("reply_to_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::SendMessage", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::EditMessage> {
  // No channel_id is listed: message_id alone names the target, so the receiver has to find the
  // channel from the message. The new content brings its own nonce, since the old one belongs to
  // the old text.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::EditMessage::message_id>("message_id"),
      field<&model::ws_client::EditMessage::content>("content"),
      field<&model::ws_client::EditMessage::nonce>("nonce"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::EditMessage", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::DeleteMessage> {
  // As with an edit, the channel has to be found from the message.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::DeleteMessage::message_id>("message_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::DeleteMessage", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::SubscribeChannel> {
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::SubscribeChannel::channel_id>("channel_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::SubscribeChannel", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::UnsubscribeChannel> {
  // The key is the same as for SubscribeChannel, but a pointer to member belongs to one struct, so
  // the two messages cannot share a table.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::UnsubscribeChannel::channel_id>("channel_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::UnsubscribeChannel", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::TypingStart> {
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::TypingStart::channel_id>("channel_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::TypingStart", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::PresenceUpdate> {
  // persist goes through field_with_default and status through field, so the two keys are read
  // under different rules; swapping the helper changes which frames are accepted.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::PresenceUpdate::status>("status"),
      field_with_default<&model::ws_client::PresenceUpdate::persist>("persist"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::PresenceUpdate", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::ActivityUpdate> {
  // The same six keys, in the same order, follow user_id in the UserActivity record (records.cpp).
  // The payload has no user_id, so the receiver has to supply the user. A key added to one of the
  // two usually belongs in the other as well.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::ActivityUpdate::name>("name"),
      field<&model::ws_client::ActivityUpdate::started_at>("started_at"),
      field<&model::ws_client::ActivityUpdate::steam_appid>("steam_appid"),
      field<&model::ws_client::ActivityUpdate::icon>("icon"),
      field_with_default<&model::ws_client::ActivityUpdate::kind>("kind"),
      field<&model::ws_client::ActivityUpdate::artist>("artist"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::ActivityUpdate", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::ActivityClear> {
  // With no fields and no spec here, naming ::spec for this type does not compile. Code that
  // handles all messages alike has to ask first which of the two members exists.
  static constexpr std::string_view unit_expecting = "unit variant WsClientMessage::ActivityClear";
};

template <>
struct PayloadSpec<model::ws_client::SoundboardPlay> {
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::SoundboardPlay::sound_id>("sound_id"),
      field<&model::ws_client::SoundboardPlay::channel_id>("channel_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::SoundboardPlay", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::AddReaction> {
  // Only the message and the emoji are named; who reacts is not part of the payload and has to
  // come from the receiver's own knowledge of the sender.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::AddReaction::message_id>("message_id"),
      field<&model::ws_client::AddReaction::emoji>("emoji"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::AddReaction", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::RemoveReaction> {
  // Has to keep the keys of AddReaction, so that a client can take back a reaction with the same
  // two values it was added with.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::RemoveReaction::message_id>("message_id"),
      field<&model::ws_client::RemoveReaction::emoji>("emoji"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::RemoveReaction", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::VoiceJoin> {
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::VoiceJoin::channel_id>("channel_id"),
      field<&model::ws_client::VoiceJoin::trace_id>("trace_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::VoiceJoin", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::VoiceLeave> {
  // Carries no channel, unlike VoiceJoin, so the channel being left has to come from what the
  // receiver already holds for the sender.
  static constexpr std::string_view unit_expecting = "unit variant WsClientMessage::VoiceLeave";
};

template <>
struct PayloadSpec<model::ws_client::VoiceStateUpdate> {
  // Neither channel nor user is named: the flags apply to a voice state the receiver has to find
  // by other means.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::VoiceStateUpdate::self_mute>("self_mute"),
      field<&model::ws_client::VoiceStateUpdate::self_deaf>("self_deaf"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::VoiceStateUpdate", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::DmCallStart> {
  // The conversation is keyed dm_channel_id in this and the four tables below, not channel_id as
  // in VoiceJoin. The reader matches the spelling given here.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::DmCallStart::dm_channel_id>("dm_channel_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::DmCallStart", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::DmCallAccept> {
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::DmCallAccept::dm_channel_id>("dm_channel_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::DmCallAccept", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::DmCallReject> {
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::DmCallReject::dm_channel_id>("dm_channel_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::DmCallReject", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::DmCallEnd> {
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::DmCallEnd::dm_channel_id>("dm_channel_id"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::DmCallEnd", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::DmCallConnectFailed> {
  // The only call payload with a second key, reason, beside the conversation.
  static constexpr FieldSpec fields[] = {
      field<&model::ws_client::DmCallConnectFailed::dm_channel_id>("dm_channel_id"),
      field<&model::ws_client::DmCallConnectFailed::reason>("reason"),
  };
  static constexpr StructSpec spec{"struct variant WsClientMessage::DmCallConnectFailed", {}, fields};
};

template <>
struct PayloadSpec<model::ws_client::Ping> {
  // The text is written out in full and not derived from the type, so renaming a message means
  // changing it by hand, here and in the spec texts above.
  static constexpr std::string_view unit_expecting = "unit variant WsClientMessage::Ping";
};

}  // namespace tovik::json::detail
