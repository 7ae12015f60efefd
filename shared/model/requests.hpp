/*
 * Defines the structs that request bodies are read into and declares the functions that fill them.
 * Data flows one way: a caller passes text to json::from_json<T>, declared at the end, and gets
 * back a filled struct or a ReadError. The structs are plain aggregates without checks of their
 * own, so limits on length, format or permitted words are not expressed by these types. Each
 * compares by value through a defaulted ==. Member order mirrors the array form, so a member that
 * is moved or inserted has to be matched in the BodySpec that from_json uses.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/json/reader.hpp"
#include "shared/model/enums.hpp"

// Request bodies: read only. Required fields are plain values, optional ones std::optional (null and
// absent alike), three-state fields json::Patch (absent / null / value). Fields are declared in the
// order of the array form.
namespace tovik::model {

// Accounts and two-factor sign-in
struct RegisterRequest {
  // In the array form the optional member sits between required ones, so it needs a placeholder:
  // ["u","p",null,"e"] fills username, password and email and leaves display_name empty. Without
  // the null, "e" would stand in the place of display_name and nothing would be left for email.
  std::string username;
  std::string password;
  std::optional<std::string> display_name;
  std::string email;

  // Compares the members in declaration order and takes in new members by itself. If a member's
  // type has no usable ==, the defaulted operator becomes deleted, and the error appears where two
  // requests are compared, not here. The other structs below follow the same form.
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};
struct LoginRequest {
  std::string username;
  std::string password;

  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};
struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;

  friend bool operator==(const ChangePasswordRequest&, const ChangePasswordRequest&) = default;
};
struct RequestResetRequest {
  std::string email;

  friend bool operator==(const RequestResetRequest&, const RequestResetRequest&) = default;
};
struct ResetPasswordRequest {
  std::string email;
  std::string code;
  std::string new_password;

  friend bool operator==(const ResetPasswordRequest&, const ResetPasswordRequest&) = default;
};
// Carries the code alone. ResetPasswordRequest names an account by email next to its code; here
// the struct does not say which account is meant.
struct VerifyEmailRequest {
  std::string code;

  friend bool operator==(const VerifyEmailRequest&, const VerifyEmailRequest&) = default;
};
// The two kinds of optional member behave differently. avatar, header and status_text are patches,
// so null is a state of its own. display_name and email are plain optionals, so a null there looks
// like a member that was not sent and cannot ask for the value to be cleared.
struct UpdateProfileRequest {
  std::optional<std::string> display_name;
  json::Patch<std::string> avatar;
  json::Patch<std::string> header;
  std::optional<std::string> email;
  json::Patch<std::string> status_text;

  friend bool operator==(const UpdateProfileRequest&, const UpdateProfileRequest&) = default;
};
struct TwoFactorVerifyRequest {
  std::string ticket;
  std::string code;
  // The type admits any text, so code that branches on it needs a case for words it does not know.
  std::string kind;

  friend bool operator==(const TwoFactorVerifyRequest&, const TwoFactorVerifyRequest&) = default;
};
struct OAuthExchangeRequest {
  std::string code;
  std::string state;
  std::string verifier;

  friend bool operator==(const OAuthExchangeRequest&, const OAuthExchangeRequest&) = default;
};
// Either member may be missing, so the struct can hold neither, one or both. An empty object gives
// two empty optionals; code that uses this has to settle that case before it dereferences either
// one, since dereferencing an empty std::optional is undefined.
struct TwoFactorDisableRequest {
  std::optional<std::string> code;
  std::optional<std::string> password;

  friend bool operator==(const TwoFactorDisableRequest&, const TwoFactorDisableRequest&) = default;
};
struct TwoFactorEnableRequest {
  std::string code;

  friend bool operator==(const TwoFactorEnableRequest&, const TwoFactorEnableRequest&) = default;
};
// Each switch that is absent or null stays as it is.
struct UpdateSettingsRequest {
  // Testing the optional asks whether the switch was sent, not whether it is on. For
  // {"share_diagnostics":false} the condition `if (share_diagnostics)` is true, because the
  // optional holds a value; the setting itself is *share_diagnostics, which is false.
  std::optional<bool> share_diagnostics;
  std::optional<bool> badges_enabled;
  std::optional<bool> game_activity_enabled;
  std::optional<bool> ai_bot_enabled;

  friend bool operator==(const UpdateSettingsRequest&, const UpdateSettingsRequest&) = default;
};

// Servers, invites and roles
struct CreateServerRequest {
  std::string name;
  // A new server has no earlier icon to clear, so null and absent can share one state here, unlike
  // in UpdateServerRequest.
  std::optional<std::string> icon;

  friend bool operator==(const CreateServerRequest&, const CreateServerRequest&) = default;
};
struct UpdateServerRequest {
  std::optional<std::string> name;
  json::Patch<std::string> icon;
  // Held as text, so it has to be parsed or matched before it can be used as a duration.
  std::optional<std::string> afk_timeout;
  json::Patch<std::string> patch_notes_channel_id;
  std::optional<bool> events_enabled;

  friend bool operator==(const UpdateServerRequest&, const UpdateServerRequest&) = default;
};
struct ReorderServerRequest {
  std::string server_id;
  // The initializer matters for a request built in code: without it the number would be
  // indeterminate, and == would read it. The type is signed, so a negative position fits and has
  // to be ruled out before it is used as an index.
  std::int32_t position = 0;

  friend bool operator==(const ReorderServerRequest&, const ReorderServerRequest&) = default;
};
struct JoinServerRequest {
  std::string invite_code;

  friend bool operator==(const JoinServerRequest&, const JoinServerRequest&) = default;
};
struct CreateInviteRequest {
  // Zero and empty are different results: {"max_uses":0} gives an optional that holds 0, and a
  // missing key gives an empty one. value_or(0) would merge the two, so check has_value() where
  // the difference counts. Both members are signed and can hold negative numbers.
  std::optional<std::int64_t> max_uses;
  std::optional<std::int64_t> expires_after_seconds;

  friend bool operator==(const CreateInviteRequest&, const CreateInviteRequest&) = default;
};
struct CreateRoleRequest {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::int64_t> permissions;

  friend bool operator==(const CreateRoleRequest&, const CreateRoleRequest&) = default;
};
// Only color tells null from absent. A body cannot ask for name, permissions or hoist to be unset;
// to bring permissions down to nothing it has to send 0, which fills the optional and so differs
// from leaving the member out.
struct UpdateRoleRequest {
  std::optional<std::string> name;
  json::Patch<std::string> color;
  std::optional<std::int64_t> permissions;
  std::optional<bool> hoist;

  friend bool operator==(const UpdateRoleRequest&, const UpdateRoleRequest&) = default;
};
struct ReorderRolesRequest {
  // Order is part of the value: ["a","b"] and ["b","a"] compare unequal. The vector can also be
  // empty or repeat an id, so code that derives positions from it has to deal with both.
  std::vector<std::string> role_ids;

  friend bool operator==(const ReorderRolesRequest&, const ReorderRolesRequest&) = default;
};
// Has the same member as ReorderRolesRequest but is a separate type, so one cannot be passed for
// the other by mistake. The body does not name the member whose roles are meant. Two lists with
// the same roles in a different order are unequal, even if the caller treats them as a set.
struct UpdateMemberRolesRequest {
  std::vector<std::string> role_ids;

  friend bool operator==(const UpdateMemberRolesRequest&, const UpdateMemberRolesRequest&) = default;
};

// One entry of the server rail, tagged by "kind" ("server" or "folder") anywhere among its keys, or
// an array of the tag and the variant's fields.
struct LayoutItem {
  struct Server {
    std::string server_id;

    // The variant below can only be compared if each alternative has its own ==, so both nested
    // structs define one.
    friend bool operator==(const Server&, const Server&) = default;
  };
  // Holds plain server ids and not LayoutItem values, so a folder cannot contain another folder.
  // In the array form ["folder",null,"Games",["1","2"]] leaves folder_id empty, sets name to
  // "Games" and puts two ids in server_ids; the null is needed to keep the later entries in place.
  struct Folder {
    std::optional<std::string> folder_id;  // none: a new folder
    std::optional<std::string> name;
    std::vector<std::string> server_ids;

    friend bool operator==(const Folder&, const Folder&) = default;
  };
  // Server comes first, so a default-built LayoutItem holds a Server with an empty server_id; the
  // variant has no "nothing read yet" state. Two items are equal only if they hold the same
  // alternative with equal contents. Code that visits the variant has to be extended when an
  // alternative is added.
  std::variant<Server, Folder> kind;

  friend bool operator==(const LayoutItem&, const LayoutItem&) = default;
};
// The whole rail, top to bottom. A failure inside an element names the element ("items[2]: missing
// field `server_ids`"), not the field within it.
struct PutLayoutRequest {
  // The type does not stop a server id from appearing twice, for example once on its own and once
  // inside a folder, nor does it rule out an empty list.
  std::vector<LayoutItem> items;

  friend bool operator==(const PutLayoutRequest&, const PutLayoutRequest&) = default;
};

// Channels, categories, permission overrides and messages
struct UpdateChannelOverrideRequest {
  std::string role_id;
  // allow and deny are independent numbers. Nothing in the struct keeps them from overlapping, so
  // code that applies them has to define which one wins.
  std::int64_t allow = 0;
  std::int64_t deny = 0;

  friend bool operator==(const UpdateChannelOverrideRequest&, const UpdateChannelOverrideRequest&) = default;
};
struct CreateCategoryRequest {
  std::string name;

  friend bool operator==(const CreateCategoryRequest&, const CreateCategoryRequest&) = default;
};
// With its single member optional, a body that changes nothing is a valid value of this type: {}
// and {"name":null} both leave name empty.
struct UpdateCategoryRequest {
  std::optional<std::string> name;

  friend bool operator==(const UpdateCategoryRequest&, const UpdateCategoryRequest&) = default;
};
struct ReorderCategoryRequest {
  std::string category_id;
  std::int32_t position = 0;

  friend bool operator==(const ReorderCategoryRequest&, const ReorderCategoryRequest&) = default;
};
struct CreateChannelRequest {
  std::string name;
  std::optional<std::string> topic;
  std::optional<std::string> category_id;
  // Typed as an enum, while words such as status or location_type elsewhere stay strings. An empty
  // optional means that no type was given, so the code that creates the channel has to supply one.
  std::optional<ChannelType> channel_type;

  friend bool operator==(const CreateChannelRequest&, const CreateChannelRequest&) = default;
};
// topic and category_id can be told to become null, which lets an update take a channel out of its
// category; name has no such state.
struct UpdateChannelRequest {
  std::optional<std::string> name;
  json::Patch<std::string> topic;
  json::Patch<std::string> category_id;

  friend bool operator==(const UpdateChannelRequest&, const UpdateChannelRequest&) = default;
};
struct ReorderChannelRequest {
  std::string channel_id;
  // An optional and not a patch, so a reorder that leaves the category out looks the same as one
  // that sends null. Code that uses this cannot tell "keep the category" from "no category";
  // UpdateChannelRequest can.
  std::optional<std::string> category_id;
  std::int32_t position = 0;

  friend bool operator==(const ReorderChannelRequest&, const ReorderChannelRequest&) = default;
};
struct SendMessageRequest {
  std::string content;
  std::string nonce;
  std::optional<std::string> reply_to_id;

  friend bool operator==(const SendMessageRequest&, const SendMessageRequest&) = default;
};
struct EditMessageRequest {
  std::string content;
  std::string nonce;

  friend bool operator==(const EditMessageRequest&, const EditMessageRequest&) = default;
};
struct CreatePollRequest {
  std::string question;
  std::vector<std::string> options;
  // A plain bool has no state for "not given", and the initializer keeps a poll built in code from
  // holding an indeterminate value.
  bool allow_multiple = false;
  // Two required members follow, so in the array form a poll without a duration still needs the
  // entry: ["q",["x","y"],false,null,"c","n"] has six places, and the null keeps "c" for content
  // and "n" for nonce.
  std::optional<std::int64_t> duration_secs;
  std::string content;
  std::string nonce;

  friend bool operator==(const CreatePollRequest&, const CreatePollRequest&) = default;
};
struct VoteRequest {
  std::vector<std::string> option_ids;

  friend bool operator==(const VoteRequest&, const VoteRequest&) = default;
};
struct UpdateReadMarkerRequest {
  std::string channel_id;
  // Zero is also the default, so a request built in code without setting this cannot be told from
  // one that asks for sequence 0.
  std::int64_t sequence = 0;

  friend bool operator==(const UpdateReadMarkerRequest&, const UpdateReadMarkerRequest&) = default;
};

// Direct conversations and friends
struct CreateDmRequest {
  std::string user_id;

  friend bool operator==(const CreateDmRequest&, const CreateDmRequest&) = default;
};
// Has no reply_to_id, so unlike SendMessageRequest it cannot name a message that it answers.
struct BotMessageRequest {
  std::string content;
  std::string nonce;

  friend bool operator==(const BotMessageRequest&, const BotMessageRequest&) = default;
};
struct FriendRequest {
  std::string username;

  friend bool operator==(const FriendRequest&, const FriendRequest&) = default;
};

// Scheduled events
struct CreateScheduledEventRequest {
  std::string name;
  std::optional<std::string> description;
  // Nothing ties this word to the two optionals after it: the struct can hold both channel_id and
  // location, or neither, whatever location_type says. Code that creates the event has to check
  // the combination.
  std::string location_type;
  std::optional<std::string> channel_id;
  std::optional<std::string> location;
  // Times are kept as text, so == compares spelling and not the moment: "10:00Z" and "10:00+00:00"
  // are unequal here. They have to be parsed before they are ordered or compared with ends_at.
  std::string starts_at;
  std::optional<std::string> ends_at;

  friend bool operator==(const CreateScheduledEventRequest&, const CreateScheduledEventRequest&) = default;
};
// Has no location_type or channel_id, so this body cannot carry a change to either. description,
// ends_at and location can be set to null; name, starts_at and status can only be replaced or left
// out.
struct UpdateScheduledEventRequest {
  std::optional<std::string> name;
  json::Patch<std::string> description;
  std::optional<std::string> starts_at;
  json::Patch<std::string> ends_at;
  json::Patch<std::string> location;
  std::optional<std::string> status;

  friend bool operator==(const UpdateScheduledEventRequest&, const UpdateScheduledEventRequest&) = default;
};

// Voice and stream presence
struct VoiceTokenRequest {
  std::string channel_id;

  friend bool operator==(const VoiceTokenRequest&, const VoiceTokenRequest&) = default;
};
// The channel of a screen share or preview: a voice channel, or (screen share only) a conversation.
struct ScreenShareTokenRequest {
  std::string channel_id;

  friend bool operator==(const ScreenShareTokenRequest&, const ScreenShareTokenRequest&) = default;
};
struct MoveVoiceMemberRequest {
  std::string user_id;
  std::optional<std::string> channel_id;  // absent or null: disconnect

  friend bool operator==(const MoveVoiceMemberRequest&, const MoveVoiceMemberRequest&) = default;
};
// Only the channel is required; each of the three descriptions may be empty independently of the
// others, so none of them can be used to infer that another is present.
struct StreamPresenceRequest {
  std::string channel_id;
  std::optional<std::string> source_title;
  std::optional<std::string> source_app;
  std::optional<std::string> share_mode;

  friend bool operator==(const StreamPresenceRequest&, const StreamPresenceRequest&) = default;
};

// Reports and link previews
struct CreateReportRequest {
  std::string kind;
  std::string body;
  // From here on the members are optional, so a report with just kind and body is complete. An
  // empty optional differs from an optional that holds an empty string, also under ==.
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
  std::optional<std::string> context;
  std::optional<std::string> log_tail;

  friend bool operator==(const CreateReportRequest&, const CreateReportRequest&) = default;
};
struct UpdateReportStatusRequest {
  std::string status;

  friend bool operator==(const UpdateReportStatusRequest&, const UpdateReportStatusRequest&) = default;
};
struct LinkPreviewRequest {
  std::string url;

  friend bool operator==(const LinkPreviewRequest&, const LinkPreviewRequest&) = default;
};

// Operator routes
struct AnnounceRequest {
  std::string version;
  std::string content;

  friend bool operator==(const AnnounceRequest&, const AnnounceRequest&) = default;
};
// A missing or null avatar removes it.
struct SetBotAvatarRequest {
  // The avatar in UpdateProfileRequest is a patch because absent and null differ there; here both
  // lead to the same result, so an optional is enough. An empty object is therefore a removal and
  // not a request without effect.
  std::optional<std::string> avatar;

  friend bool operator==(const SetBotAvatarRequest&, const SetBotAvatarRequest&) = default;
};

}  // namespace tovik::model

namespace tovik::json {
// These declarations have to be visible before the first call: using from_json<T> for one of these
// types without having seen its specialization makes the program ill-formed, and the compiler need
// not report it. T appears only in the return type and cannot be deduced, so callers write it out,
// as in from_json<model::VoiceTokenRequest>(text).
template <>
std::expected<model::VoiceTokenRequest, ReadError> from_json<model::VoiceTokenRequest>(std::string_view text);
template <>
std::expected<model::ScreenShareTokenRequest, ReadError> from_json<model::ScreenShareTokenRequest>(
    std::string_view text);
template <>
std::expected<model::MoveVoiceMemberRequest, ReadError> from_json<model::MoveVoiceMemberRequest>(
    std::string_view text);
template <>
std::expected<model::StreamPresenceRequest, ReadError> from_json<model::StreamPresenceRequest>(
    std::string_view text);
// The result must be checked before it is dereferenced, since reading the value of a std::expected
// that holds an error with * is undefined.
template <>
std::expected<model::RegisterRequest, ReadError> from_json<model::RegisterRequest>(std::string_view text);
template <>
std::expected<model::LoginRequest, ReadError> from_json<model::LoginRequest>(std::string_view text);
template <>
std::expected<model::ChangePasswordRequest, ReadError> from_json<model::ChangePasswordRequest>(std::string_view text);
template <>
std::expected<model::RequestResetRequest, ReadError> from_json<model::RequestResetRequest>(std::string_view text);
template <>
std::expected<model::ResetPasswordRequest, ReadError> from_json<model::ResetPasswordRequest>(std::string_view text);
template <>
std::expected<model::VerifyEmailRequest, ReadError> from_json<model::VerifyEmailRequest>(std::string_view text);
template <>
std::expected<model::UpdateProfileRequest, ReadError> from_json<model::UpdateProfileRequest>(std::string_view text);
template <>
std::expected<model::TwoFactorVerifyRequest, ReadError> from_json<model::TwoFactorVerifyRequest>(std::string_view text);
template <>
std::expected<model::OAuthExchangeRequest, ReadError> from_json<model::OAuthExchangeRequest>(std::string_view text);
template <>
std::expected<model::TwoFactorDisableRequest, ReadError> from_json<model::TwoFactorDisableRequest>(std::string_view text);
template <>
std::expected<model::TwoFactorEnableRequest, ReadError> from_json<model::TwoFactorEnableRequest>(std::string_view text);
template <>
std::expected<model::UpdateSettingsRequest, ReadError> from_json<model::UpdateSettingsRequest>(std::string_view text);
// LayoutItem has no declaration in this list; its entries are read as part of this body.
template <>
std::expected<model::PutLayoutRequest, ReadError> from_json<model::PutLayoutRequest>(std::string_view text);
template <>
std::expected<model::CreateServerRequest, ReadError> from_json<model::CreateServerRequest>(std::string_view text);
template <>
std::expected<model::UpdateServerRequest, ReadError> from_json<model::UpdateServerRequest>(std::string_view text);
template <>
std::expected<model::ReorderServerRequest, ReadError> from_json<model::ReorderServerRequest>(std::string_view text);
template <>
std::expected<model::JoinServerRequest, ReadError> from_json<model::JoinServerRequest>(std::string_view text);
template <>
std::expected<model::CreateInviteRequest, ReadError> from_json<model::CreateInviteRequest>(std::string_view text);
template <>
std::expected<model::CreateRoleRequest, ReadError> from_json<model::CreateRoleRequest>(std::string_view text);
template <>
std::expected<model::UpdateRoleRequest, ReadError> from_json<model::UpdateRoleRequest>(std::string_view text);
template <>
std::expected<model::ReorderRolesRequest, ReadError> from_json<model::ReorderRolesRequest>(std::string_view text);
template <>
std::expected<model::UpdateMemberRolesRequest, ReadError> from_json<model::UpdateMemberRolesRequest>(std::string_view text);
template <>
std::expected<model::UpdateChannelOverrideRequest, ReadError> from_json<model::UpdateChannelOverrideRequest>(std::string_view text);
template <>
std::expected<model::CreateCategoryRequest, ReadError> from_json<model::CreateCategoryRequest>(std::string_view text);
template <>
std::expected<model::UpdateCategoryRequest, ReadError> from_json<model::UpdateCategoryRequest>(std::string_view text);
template <>
std::expected<model::ReorderCategoryRequest, ReadError> from_json<model::ReorderCategoryRequest>(std::string_view text);
template <>
std::expected<model::CreateChannelRequest, ReadError> from_json<model::CreateChannelRequest>(std::string_view text);
template <>
std::expected<model::UpdateChannelRequest, ReadError> from_json<model::UpdateChannelRequest>(std::string_view text);
template <>
std::expected<model::ReorderChannelRequest, ReadError> from_json<model::ReorderChannelRequest>(std::string_view text);
template <>
std::expected<model::SendMessageRequest, ReadError> from_json<model::SendMessageRequest>(std::string_view text);
template <>
std::expected<model::EditMessageRequest, ReadError> from_json<model::EditMessageRequest>(std::string_view text);
template <>
std::expected<model::CreatePollRequest, ReadError> from_json<model::CreatePollRequest>(std::string_view text);
template <>
std::expected<model::VoteRequest, ReadError> from_json<model::VoteRequest>(std::string_view text);
template <>
std::expected<model::UpdateReadMarkerRequest, ReadError> from_json<model::UpdateReadMarkerRequest>(std::string_view text);
template <>
std::expected<model::CreateDmRequest, ReadError> from_json<model::CreateDmRequest>(std::string_view text);
template <>
std::expected<model::BotMessageRequest, ReadError> from_json<model::BotMessageRequest>(std::string_view text);
template <>
std::expected<model::FriendRequest, ReadError> from_json<model::FriendRequest>(std::string_view text);
template <>
std::expected<model::CreateScheduledEventRequest, ReadError> from_json<model::CreateScheduledEventRequest>(std::string_view text);
template <>
std::expected<model::UpdateScheduledEventRequest, ReadError> from_json<model::UpdateScheduledEventRequest>(std::string_view text);
template <>
std::expected<model::CreateReportRequest, ReadError> from_json<model::CreateReportRequest>(std::string_view text);
template <>
std::expected<model::UpdateReportStatusRequest, ReadError> from_json<model::UpdateReportStatusRequest>(std::string_view text);
template <>
std::expected<model::LinkPreviewRequest, ReadError> from_json<model::LinkPreviewRequest>(std::string_view text);
template <>
std::expected<model::AnnounceRequest, ReadError> from_json<model::AnnounceRequest>(std::string_view text);
template <>
std::expected<model::SetBotAvatarRequest, ReadError> from_json<model::SetBotAvatarRequest>(std::string_view text);
}  // namespace tovik::json
