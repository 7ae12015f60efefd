/*
 * Ties request structs to compile-time tables that pair a JSON key with a pointer to the member it
 * fills. Code that handles a body of type T picks its table through BodySpec<T>, so the type alone
 * selects the keys. A layout body takes a second step: its list entries go through read_value, and
 * LayoutItemSpec describes the tag and the fields behind each tag value. The tables are static
 * constexpr, so they hold no mutable state and need no set-up call, but inside each struct an
 * array must stand above whatever is built from it.
 */
#pragma once

// The field tables of the request bodies: the one description from which from_json reads each body
// (requests.cpp), and from which tovik-typegen writes the web client's types of the bodies it sends.
// Fields stand in the order of their struct's members (the order of the array form). Included only
// by shared/*.cpp and tovik-typegen.
//
//   detail::BodySpec<model::LoginRequest>::spec      // the StructSpec of one body
//   detail::LayoutItemSpec::tag, ::alternatives      // the tagged rail entry inside PutLayoutRequest

#include "shared/json/detail/parser.hpp"
#include "shared/model/requests.hpp"

namespace tovik::json::detail {

// One rail entry of PutLayoutRequest::items; found by its list reader.
bool read_value(Parser& p, model::LayoutItem& out);

// Describes one entry of the layout list, which is either a server or a folder. The tag key "kind"
// is held apart from the field tables, so the element counts of 1 and 3 in the alternatives below
// leave it out.
struct LayoutItemSpec {
  // The position in this list links a tag text to its alternative: "folder" is at index 1, and so
  // are the Folder spec and its three fields. A new kind must take the same index in both lists
  // and in the variant, since the compiler does not compare them.
  static constexpr std::string_view kinds[] = {"server", "folder"};
  // Built on `kinds`, which therefore has to be declared first.
  static constexpr TaggedSpec tag{"kind", "internally tagged enum LayoutItem", EnumSpec{kinds}};
  // One field only; the tag is not repeated here, because it belongs to `tag` and not to the
  // Server struct's own members.
  static constexpr FieldSpec server_fields[] = {
      field<&model::LayoutItem::Server::server_id>("server_id"),
  };
  // `server_ids` is a list but counts as a single field, so the Folder text says 3 elements
  // however many servers a folder holds.
  static constexpr FieldSpec folder_fields[] = {
      field<&model::LayoutItem::Folder::folder_id>("folder_id"),
      field<&model::LayoutItem::Folder::name>("name"),
      field<&model::LayoutItem::Folder::server_ids>("server_ids"),
  };
  // In the order of LayoutItem::kind's alternatives and of `kinds`.
  static constexpr StructSpec alternatives[] = {
      {"struct variant LayoutItem::Server", "struct variant LayoutItem::Server with 1 element", server_fields},
      {"struct variant LayoutItem::Folder", "struct variant LayoutItem::Folder with 3 elements", folder_fields},
  };
};

// The table of one request body: `fields` and the `spec` built on them.
template <class T>
struct BodySpec;

// The pattern of every body below: a full specialization for one request struct, with its array
// and then its spec. The primary template is only declared, so using BodySpec with a type that has
// no specialization fails to compile.
template <>
struct BodySpec<model::RegisterRequest> {
  // Each entry names the member twice. The pointer is checked by the compiler, so a renamed member
  // breaks the build; the quoted key is what appears in the JSON, and a misspelling there
  // compiles. In the array form `username` is element 0 and `email` element 3.
  static constexpr FieldSpec fields[] = {
      field<&model::RegisterRequest::username>("username"),
      field<&model::RegisterRequest::password>("password"),
      field<&model::RegisterRequest::display_name>("display_name"),
      field<&model::RegisterRequest::email>("email"),
  };
  // The count in the second text is typed by hand and nothing here ties it to the array. Adding a
  // fifth field means changing "4 elements" to "5 elements" as well. As a static constexpr member
  // the spec is implicitly inline, so several source files may include this header.
  static constexpr StructSpec spec{"struct RegisterRequest", "struct RegisterRequest with 4 elements", fields};
};

// Shares its first two keys and their positions with RegisterRequest, but points at LoginRequest's
// own members; entries cannot be shared between the two tables.
template <>
struct BodySpec<model::LoginRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::LoginRequest::username>("username"),
      field<&model::LoginRequest::password>("password"),
  };
  static constexpr StructSpec spec{"struct LoginRequest", "struct LoginRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::ChangePasswordRequest> {
  // The array form tells the two passwords apart by position alone. Swapping these lines would
  // still compile, yet element 0 would then be taken as the new password.
  static constexpr FieldSpec fields[] = {
      field<&model::ChangePasswordRequest::current_password>("current_password"),
      field<&model::ChangePasswordRequest::new_password>("new_password"),
  };
  static constexpr StructSpec spec{"struct ChangePasswordRequest", "struct ChangePasswordRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::RequestResetRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::RequestResetRequest::email>("email"),
  };
  // A table with one field uses the singular "element" in its text; going to two fields changes
  // the word as well as the number.
  static constexpr StructSpec spec{"struct RequestResetRequest", "struct RequestResetRequest with 1 element", fields};
};

template <>
struct BodySpec<model::ResetPasswordRequest> {
  // The array form is email, code, new password. `code` is element 1 here but element 0 in
  // VerifyEmailRequest, so positions do not carry over between bodies.
  static constexpr FieldSpec fields[] = {
      field<&model::ResetPasswordRequest::email>("email"),
      field<&model::ResetPasswordRequest::code>("code"),
      field<&model::ResetPasswordRequest::new_password>("new_password"),
  };
  static constexpr StructSpec spec{"struct ResetPasswordRequest", "struct ResetPasswordRequest with 3 elements", fields};
};

template <>
struct BodySpec<model::VerifyEmailRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::VerifyEmailRequest::code>("code"),
  };
  static constexpr StructSpec spec{"struct VerifyEmailRequest", "struct VerifyEmailRequest with 1 element", fields};
};

// Has no username or password key; a password change has its own body in ChangePasswordRequest.
template <>
struct BodySpec<model::UpdateProfileRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateProfileRequest::display_name>("display_name"),
      field<&model::UpdateProfileRequest::avatar>("avatar"),
      field<&model::UpdateProfileRequest::header>("header"),
      field<&model::UpdateProfileRequest::email>("email"),
      field<&model::UpdateProfileRequest::status_text>("status_text"),
  };
  static constexpr StructSpec spec{"struct UpdateProfileRequest", "struct UpdateProfileRequest with 5 elements", fields};
};

template <>
struct BodySpec<model::TwoFactorVerifyRequest> {
  // `kind` is an ordinary field in this table, read into a member like the others. It is not a tag
  // that selects a set of fields, as the key of the same name does in LayoutItemSpec.
  static constexpr FieldSpec fields[] = {
      field<&model::TwoFactorVerifyRequest::ticket>("ticket"),
      field<&model::TwoFactorVerifyRequest::code>("code"),
      field<&model::TwoFactorVerifyRequest::kind>("kind"),
  };
  static constexpr StructSpec spec{"struct TwoFactorVerifyRequest", "struct TwoFactorVerifyRequest with 3 elements", fields};
};

template <>
struct BodySpec<model::OAuthExchangeRequest> {
  // Three separate values that the array form distinguishes by position only: code, state, then
  // verifier.
  static constexpr FieldSpec fields[] = {
      field<&model::OAuthExchangeRequest::code>("code"),
      field<&model::OAuthExchangeRequest::state>("state"),
      field<&model::OAuthExchangeRequest::verifier>("verifier"),
  };
  static constexpr StructSpec spec{"struct OAuthExchangeRequest", "struct OAuthExchangeRequest with 3 elements", fields};
};

template <>
struct BodySpec<model::TwoFactorDisableRequest> {
  // The code comes before the password, so in the array form the password is element 1.
  // TwoFactorEnableRequest takes the code alone.
  static constexpr FieldSpec fields[] = {
      field<&model::TwoFactorDisableRequest::code>("code"),
      field<&model::TwoFactorDisableRequest::password>("password"),
  };
  static constexpr StructSpec spec{"struct TwoFactorDisableRequest", "struct TwoFactorDisableRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::TwoFactorEnableRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::TwoFactorEnableRequest::code>("code"),
  };
  static constexpr StructSpec spec{"struct TwoFactorEnableRequest", "struct TwoFactorEnableRequest with 1 element", fields};
};

template <>
struct BodySpec<model::UpdateSettingsRequest> {
  // In the array form each setting is known only by its place, for example element 2 is
  // `game_activity_enabled`. Inserting a line in the middle would shift the settings after it for
  // senders of that form, while the object form would not change.
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateSettingsRequest::share_diagnostics>("share_diagnostics"),
      field<&model::UpdateSettingsRequest::badges_enabled>("badges_enabled"),
      field<&model::UpdateSettingsRequest::game_activity_enabled>("game_activity_enabled"),
      field<&model::UpdateSettingsRequest::ai_bot_enabled>("ai_bot_enabled"),
  };
  static constexpr StructSpec spec{"struct UpdateSettingsRequest", "struct UpdateSettingsRequest with 4 elements", fields};
};

// The one body here whose field holds tagged entries. Its own table stops at `items`; the shape of
// each entry comes from LayoutItemSpec, and the element count of 1 refers to this field, not to
// the length of the list.
template <>
struct BodySpec<model::PutLayoutRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::PutLayoutRequest::items>("items"),
  };
  static constexpr StructSpec spec{"struct PutLayoutRequest", "struct PutLayoutRequest with 1 element", fields};
};

template <>
struct BodySpec<model::CreateServerRequest> {
  // UpdateServerRequest begins with the same two keys in the same places, then adds three more.
  static constexpr FieldSpec fields[] = {
      field<&model::CreateServerRequest::name>("name"),
      field<&model::CreateServerRequest::icon>("icon"),
  };
  static constexpr StructSpec spec{"struct CreateServerRequest", "struct CreateServerRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::UpdateServerRequest> {
  // The second argument `true` belongs to the single field it is written on, here elements 2 and
  // 4. When lines are moved to follow a new member order, it must travel with its key.
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateServerRequest::name>("name"),
      field<&model::UpdateServerRequest::icon>("icon"),
      field<&model::UpdateServerRequest::afk_timeout>("afk_timeout", true),
      field<&model::UpdateServerRequest::patch_notes_channel_id>("patch_notes_channel_id"),
      field<&model::UpdateServerRequest::events_enabled>("events_enabled", true),
  };
  static constexpr StructSpec spec{"struct UpdateServerRequest", "struct UpdateServerRequest with 5 elements", fields};
};

template <>
struct BodySpec<model::ReorderServerRequest> {
  // An id followed by its new position, the same layout as ReorderCategoryRequest.
  // ReorderChannelRequest differs, with a category id between the two.
  static constexpr FieldSpec fields[] = {
      field<&model::ReorderServerRequest::server_id>("server_id"),
      field<&model::ReorderServerRequest::position>("position"),
  };
  static constexpr StructSpec spec{"struct ReorderServerRequest", "struct ReorderServerRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::JoinServerRequest> {
  // The JSON key is "invite_code", not the plain "code" that the e-mail, two-factor and OAuth
  // bodies use.
  static constexpr FieldSpec fields[] = {
      field<&model::JoinServerRequest::invite_code>("invite_code"),
  };
  static constexpr StructSpec spec{"struct JoinServerRequest", "struct JoinServerRequest with 1 element", fields};
};

template <>
struct BodySpec<model::CreateInviteRequest> {
  // The key spells out "seconds", while CreatePollRequest has "duration_secs". Both are names that
  // clients send, so making them uniform would change the accepted JSON.
  static constexpr FieldSpec fields[] = {
      field<&model::CreateInviteRequest::max_uses>("max_uses"),
      field<&model::CreateInviteRequest::expires_after_seconds>("expires_after_seconds"),
  };
  static constexpr StructSpec spec{"struct CreateInviteRequest", "struct CreateInviteRequest with 2 elements", fields};
};

// The three keys are also the first three of UpdateRoleRequest, in the same order.
template <>
struct BodySpec<model::CreateRoleRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::CreateRoleRequest::name>("name"),
      field<&model::CreateRoleRequest::color>("color"),
      field<&model::CreateRoleRequest::permissions>("permissions"),
  };
  static constexpr StructSpec spec{"struct CreateRoleRequest", "struct CreateRoleRequest with 3 elements", fields};
};

template <>
struct BodySpec<model::UpdateRoleRequest> {
  // `hoist` exists only in the update body. It stands last, at element 3, which leaves the first
  // three positions equal to those of CreateRoleRequest.
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateRoleRequest::name>("name"),
      field<&model::UpdateRoleRequest::color>("color"),
      field<&model::UpdateRoleRequest::permissions>("permissions"),
      field<&model::UpdateRoleRequest::hoist>("hoist"),
  };
  static constexpr StructSpec spec{"struct UpdateRoleRequest", "struct UpdateRoleRequest with 4 elements", fields};
};

template <>
struct BodySpec<model::ReorderRolesRequest> {
  // One field that holds a list: the count stays at 1 whether two or twenty role ids are sent.
  static constexpr FieldSpec fields[] = {
      field<&model::ReorderRolesRequest::role_ids>("role_ids"),
  };
  static constexpr StructSpec spec{"struct ReorderRolesRequest", "struct ReorderRolesRequest with 1 element", fields};
};

// The same single key as ReorderRolesRequest, but a distinct type, so each body keeps its own
// table and its own name in the texts.
template <>
struct BodySpec<model::UpdateMemberRolesRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateMemberRolesRequest::role_ids>("role_ids"),
  };
  static constexpr StructSpec spec{"struct UpdateMemberRolesRequest", "struct UpdateMemberRolesRequest with 1 element", fields};
};

template <>
struct BodySpec<model::UpdateChannelOverrideRequest> {
  // The body carries no `channel_id`, although the ChannelOverride record has one. `allow`
  // precedes `deny` as in that record; exchanging the two lines would compile and reverse their
  // meaning in the array form.
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateChannelOverrideRequest::role_id>("role_id"),
      field<&model::UpdateChannelOverrideRequest::allow>("allow"),
      field<&model::UpdateChannelOverrideRequest::deny>("deny"),
  };
  static constexpr StructSpec spec{"struct UpdateChannelOverrideRequest", "struct UpdateChannelOverrideRequest with 3 elements", fields};
};

template <>
struct BodySpec<model::CreateCategoryRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::CreateCategoryRequest::name>("name"),
  };
  static constexpr StructSpec spec{"struct CreateCategoryRequest", "struct CreateCategoryRequest with 1 element", fields};
};

// Offers the name alone; the position of a category is sent in ReorderCategoryRequest.
template <>
struct BodySpec<model::UpdateCategoryRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateCategoryRequest::name>("name"),
  };
  static constexpr StructSpec spec{"struct UpdateCategoryRequest", "struct UpdateCategoryRequest with 1 element", fields};
};

template <>
struct BodySpec<model::ReorderCategoryRequest> {
  // In the array form the category id is element 0 and the position element 1.
  static constexpr FieldSpec fields[] = {
      field<&model::ReorderCategoryRequest::category_id>("category_id"),
      field<&model::ReorderCategoryRequest::position>("position"),
  };
  static constexpr StructSpec spec{"struct ReorderCategoryRequest", "struct ReorderCategoryRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::CreateChannelRequest> {
  // Of the Channel record's members only these four can be sent on creation. `position`,
  // `is_private` and the ids of the channel and its server have no key in this table.
  static constexpr FieldSpec fields[] = {
      field<&model::CreateChannelRequest::name>("name"),
      field<&model::CreateChannelRequest::topic>("topic"),
      field<&model::CreateChannelRequest::category_id>("category_id"),
      field<&model::CreateChannelRequest::channel_type>("channel_type"),
  };
  static constexpr StructSpec spec{"struct CreateChannelRequest", "struct CreateChannelRequest with 4 elements", fields};
};

template <>
struct BodySpec<model::UpdateChannelRequest> {
  // `name` carries the `true` argument here but not in CreateChannelRequest, so the line should
  // not be copied from one table to the other. There is no `channel_type` key, so this body cannot
  // carry a new type.
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateChannelRequest::name>("name", true),
      field<&model::UpdateChannelRequest::topic>("topic"),
      field<&model::UpdateChannelRequest::category_id>("category_id"),
  };
  static constexpr StructSpec spec{"struct UpdateChannelRequest", "struct UpdateChannelRequest with 3 elements", fields};
};

template <>
struct BodySpec<model::ReorderChannelRequest> {
  // `category_id` sits in the middle, which puts `position` at element 2 and not at element 1 as
  // in the other two position bodies.
  static constexpr FieldSpec fields[] = {
      field<&model::ReorderChannelRequest::channel_id>("channel_id"),
      field<&model::ReorderChannelRequest::category_id>("category_id"),
      field<&model::ReorderChannelRequest::position>("position"),
  };
  static constexpr StructSpec spec{"struct ReorderChannelRequest", "struct ReorderChannelRequest with 3 elements", fields};
};

template <>
struct BodySpec<model::SendMessageRequest> {
  // `content` and `nonce` lead here as they do in the edit and bot message bodies; `reply_to_id`
  // is found only in this one.
  static constexpr FieldSpec fields[] = {
      field<&model::SendMessageRequest::content>("content"),
      field<&model::SendMessageRequest::nonce>("nonce"),
      field<&model::SendMessageRequest::reply_to_id>("reply_to_id"),
  };
  static constexpr StructSpec spec{"struct SendMessageRequest", "struct SendMessageRequest with 3 elements", fields};
};

template <>
struct BodySpec<model::EditMessageRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::EditMessageRequest::content>("content"),
      field<&model::EditMessageRequest::nonce>("nonce"),
  };
  static constexpr StructSpec spec{"struct EditMessageRequest", "struct EditMessageRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::CreatePollRequest> {
  // The only table that uses `field_with_default`, and only for `allow_multiple`; keep that helper
  // when editing the line. `content` and `nonce` come last here, at elements 4 and 5, not first as
  // in the message bodies.
  static constexpr FieldSpec fields[] = {
      field<&model::CreatePollRequest::question>("question"),
      field<&model::CreatePollRequest::options>("options"),
      field_with_default<&model::CreatePollRequest::allow_multiple>("allow_multiple"),
      field<&model::CreatePollRequest::duration_secs>("duration_secs", true),
      field<&model::CreatePollRequest::content>("content"),
      field<&model::CreatePollRequest::nonce>("nonce"),
  };
  static constexpr StructSpec spec{"struct CreatePollRequest", "struct CreatePollRequest with 6 elements", fields};
};

template <>
struct BodySpec<model::VoteRequest> {
  // Takes a list of option ids under one key. Neither the poll nor its message is named in the
  // body.
  static constexpr FieldSpec fields[] = {
      field<&model::VoteRequest::option_ids>("option_ids"),
  };
  static constexpr StructSpec spec{"struct VoteRequest", "struct VoteRequest with 1 element", fields};
};

template <>
struct BodySpec<model::UpdateReadMarkerRequest> {
  // The channel comes first, then the sequence, so the array form is a pair in that order.
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateReadMarkerRequest::channel_id>("channel_id"),
      field<&model::UpdateReadMarkerRequest::sequence>("sequence"),
  };
  static constexpr StructSpec spec{"struct UpdateReadMarkerRequest", "struct UpdateReadMarkerRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::CreateDmRequest> {
  // The other person is given by `user_id`, whereas FriendRequest takes a `username`.
  static constexpr FieldSpec fields[] = {
      field<&model::CreateDmRequest::user_id>("user_id"),
  };
  static constexpr StructSpec spec{"struct CreateDmRequest", "struct CreateDmRequest with 1 element", fields};
};

// Its keys match EditMessageRequest exactly, but the member pointers belong to another struct, so
// a field added to one body does not appear in the other.
template <>
struct BodySpec<model::BotMessageRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::BotMessageRequest::content>("content"),
      field<&model::BotMessageRequest::nonce>("nonce"),
  };
  static constexpr StructSpec spec{"struct BotMessageRequest", "struct BotMessageRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::FriendRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::FriendRequest::username>("username"),
  };
  static constexpr StructSpec spec{"struct FriendRequest", "struct FriendRequest with 1 element", fields};
};

template <>
struct BodySpec<model::VoiceTokenRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::VoiceTokenRequest::channel_id>("channel_id"),
  };
  static constexpr StructSpec spec{"struct VoiceTokenRequest", "struct VoiceTokenRequest with 1 element", fields};
};

// Same key as VoiceTokenRequest; only the type given to BodySpec separates the two tables.
template <>
struct BodySpec<model::ScreenShareTokenRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::ScreenShareTokenRequest::channel_id>("channel_id"),
  };
  static constexpr StructSpec spec{"struct ScreenShareTokenRequest", "struct ScreenShareTokenRequest with 1 element", fields};
};

template <>
struct BodySpec<model::MoveVoiceMemberRequest> {
  // `channel_id` has the `true` argument here, unlike in the two token bodies above. `user_id`
  // does not.
  static constexpr FieldSpec fields[] = {
      field<&model::MoveVoiceMemberRequest::user_id>("user_id"),
      field<&model::MoveVoiceMemberRequest::channel_id>("channel_id", true),
  };
  static constexpr StructSpec spec{"struct MoveVoiceMemberRequest", "struct MoveVoiceMemberRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::StreamPresenceRequest> {
  // Only `channel_id` is a plain entry; the three that describe the shared source each carry the
  // `true` argument.
  static constexpr FieldSpec fields[] = {
      field<&model::StreamPresenceRequest::channel_id>("channel_id"),
      field<&model::StreamPresenceRequest::source_title>("source_title", true),
      field<&model::StreamPresenceRequest::source_app>("source_app", true),
      field<&model::StreamPresenceRequest::share_mode>("share_mode", true),
  };
  static constexpr StructSpec spec{"struct StreamPresenceRequest", "struct StreamPresenceRequest with 4 elements", fields};
};

template <>
struct BodySpec<model::CreateScheduledEventRequest> {
  // The four entries marked `true` are also optional members of the ScheduledEvent record, while
  // `name`, `location_type` and `starts_at` are plain in both places.
  static constexpr FieldSpec fields[] = {
      field<&model::CreateScheduledEventRequest::name>("name"),
      field<&model::CreateScheduledEventRequest::description>("description", true),
      field<&model::CreateScheduledEventRequest::location_type>("location_type"),
      field<&model::CreateScheduledEventRequest::channel_id>("channel_id", true),
      field<&model::CreateScheduledEventRequest::location>("location", true),
      field<&model::CreateScheduledEventRequest::starts_at>("starts_at"),
      field<&model::CreateScheduledEventRequest::ends_at>("ends_at", true),
  };
  static constexpr StructSpec spec{"struct CreateScheduledEventRequest", "struct CreateScheduledEventRequest with 7 elements", fields};
};

template <>
struct BodySpec<model::UpdateScheduledEventRequest> {
  // The marks are the reverse of the create body for the five shared keys: `name` and `starts_at`
  // have `true`, `description`, `ends_at` and `location` do not. Positions differ too, with
  // `starts_at` at element 2 here and element 5 there. `location_type` and `channel_id` have no
  // key in this body.
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateScheduledEventRequest::name>("name", true),
      field<&model::UpdateScheduledEventRequest::description>("description"),
      field<&model::UpdateScheduledEventRequest::starts_at>("starts_at", true),
      field<&model::UpdateScheduledEventRequest::ends_at>("ends_at"),
      field<&model::UpdateScheduledEventRequest::location>("location"),
      field<&model::UpdateScheduledEventRequest::status>("status", true),
  };
  static constexpr StructSpec spec{"struct UpdateScheduledEventRequest", "struct UpdateScheduledEventRequest with 6 elements", fields};
};

template <>
struct BodySpec<model::CreateReportRequest> {
  // `kind` and `body` are plain entries at the front; the four after them, which describe the
  // reporting client, carry the `true` argument.
  static constexpr FieldSpec fields[] = {
      field<&model::CreateReportRequest::kind>("kind"),
      field<&model::CreateReportRequest::body>("body"),
      field<&model::CreateReportRequest::app_version>("app_version", true),
      field<&model::CreateReportRequest::platform>("platform", true),
      field<&model::CreateReportRequest::context>("context", true),
      field<&model::CreateReportRequest::log_tail>("log_tail", true),
  };
  static constexpr StructSpec spec{"struct CreateReportRequest", "struct CreateReportRequest with 6 elements", fields};
};

template <>
struct BodySpec<model::UpdateReportStatusRequest> {
  // Carries only the new status; the report it applies to is not named in the body.
  static constexpr FieldSpec fields[] = {
      field<&model::UpdateReportStatusRequest::status>("status"),
  };
  static constexpr StructSpec spec{"struct UpdateReportStatusRequest", "struct UpdateReportStatusRequest with 1 element", fields};
};

template <>
struct BodySpec<model::LinkPreviewRequest> {
  static constexpr FieldSpec fields[] = {
      field<&model::LinkPreviewRequest::url>("url"),
  };
  static constexpr StructSpec spec{"struct LinkPreviewRequest", "struct LinkPreviewRequest with 1 element", fields};
};

template <>
struct BodySpec<model::AnnounceRequest> {
  // The version is element 0 and the text element 1 in the array form, so `content` is not first
  // here as it is in the message bodies.
  static constexpr FieldSpec fields[] = {
      field<&model::AnnounceRequest::version>("version"),
      field<&model::AnnounceRequest::content>("content"),
  };
  static constexpr StructSpec spec{"struct AnnounceRequest", "struct AnnounceRequest with 2 elements", fields};
};

template <>
struct BodySpec<model::SetBotAvatarRequest> {
  // The avatar is the whole body, at element 0; in UpdateProfileRequest the same key is element 1.
  static constexpr FieldSpec fields[] = {
      field<&model::SetBotAvatarRequest::avatar>("avatar"),
  };
  static constexpr StructSpec spec{"struct SetBotAvatarRequest", "struct SetBotAvatarRequest with 1 element", fields};
};

}  // namespace tovik::json::detail
