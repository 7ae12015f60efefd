#include "shared/model/requests.hpp"

#include "shared/json/detail/parser.hpp"

namespace tovik::json {

namespace {

using detail::EnumSpec;
using detail::field;
using detail::FieldSpec;
using detail::StructSpec;
using detail::TaggedSpec;

namespace m = model;

}  // namespace

namespace detail {

// Found by the list reader of PutLayoutRequest::items.
bool read_value(Parser& p, m::LayoutItem& out) {
  static constexpr std::string_view kinds[] = {"server", "folder"};
  static constexpr TaggedSpec spec{"kind", "internally tagged enum LayoutItem", EnumSpec{kinds}};
  static constexpr FieldSpec server_fields[] = {
      field<&m::LayoutItem::Server::server_id>("server_id"),
  };
  static constexpr FieldSpec folder_fields[] = {
      field<&m::LayoutItem::Folder::folder_id>("folder_id"),
      field<&m::LayoutItem::Folder::name>("name"),
      field<&m::LayoutItem::Folder::server_ids>("server_ids"),
  };
  static constexpr StructSpec alternatives[] = {
      {"struct variant LayoutItem::Server", "struct variant LayoutItem::Server with 1 element", server_fields},
      {"struct variant LayoutItem::Folder", "struct variant LayoutItem::Folder with 3 elements", folder_fields},
  };
  return read_internally_tagged(p, out.kind, spec, alternatives);
}

}  // namespace detail

template <>
std::expected<m::RegisterRequest, ReadError> from_json<m::RegisterRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::RegisterRequest::username>("username"),
      field<&m::RegisterRequest::password>("password"),
      field<&m::RegisterRequest::display_name>("display_name"),
      field<&m::RegisterRequest::email>("email"),
  };
  static constexpr StructSpec spec{"struct RegisterRequest", "struct RegisterRequest with 4 elements", fields};
  return detail::read_document<m::RegisterRequest>(text, spec, true);
}

template <>
std::expected<m::LoginRequest, ReadError> from_json<m::LoginRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::LoginRequest::username>("username"),
      field<&m::LoginRequest::password>("password"),
  };
  static constexpr StructSpec spec{"struct LoginRequest", "struct LoginRequest with 2 elements", fields};
  return detail::read_document<m::LoginRequest>(text, spec, true);
}

template <>
std::expected<m::ChangePasswordRequest, ReadError> from_json<m::ChangePasswordRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::ChangePasswordRequest::current_password>("current_password"),
      field<&m::ChangePasswordRequest::new_password>("new_password"),
  };
  static constexpr StructSpec spec{"struct ChangePasswordRequest", "struct ChangePasswordRequest with 2 elements", fields};
  return detail::read_document<m::ChangePasswordRequest>(text, spec, true);
}

template <>
std::expected<m::RequestResetRequest, ReadError> from_json<m::RequestResetRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::RequestResetRequest::email>("email"),
  };
  static constexpr StructSpec spec{"struct RequestResetRequest", "struct RequestResetRequest with 1 element", fields};
  return detail::read_document<m::RequestResetRequest>(text, spec, true);
}

template <>
std::expected<m::ResetPasswordRequest, ReadError> from_json<m::ResetPasswordRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::ResetPasswordRequest::email>("email"),
      field<&m::ResetPasswordRequest::code>("code"),
      field<&m::ResetPasswordRequest::new_password>("new_password"),
  };
  static constexpr StructSpec spec{"struct ResetPasswordRequest", "struct ResetPasswordRequest with 3 elements", fields};
  return detail::read_document<m::ResetPasswordRequest>(text, spec, true);
}

template <>
std::expected<m::VerifyEmailRequest, ReadError> from_json<m::VerifyEmailRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::VerifyEmailRequest::code>("code"),
  };
  static constexpr StructSpec spec{"struct VerifyEmailRequest", "struct VerifyEmailRequest with 1 element", fields};
  return detail::read_document<m::VerifyEmailRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateProfileRequest, ReadError> from_json<m::UpdateProfileRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateProfileRequest::display_name>("display_name"),
      field<&m::UpdateProfileRequest::avatar>("avatar"),
      field<&m::UpdateProfileRequest::header>("header"),
      field<&m::UpdateProfileRequest::email>("email"),
      field<&m::UpdateProfileRequest::status_text>("status_text"),
  };
  static constexpr StructSpec spec{"struct UpdateProfileRequest", "struct UpdateProfileRequest with 5 elements", fields};
  return detail::read_document<m::UpdateProfileRequest>(text, spec, true);
}

template <>
std::expected<m::TwoFactorVerifyRequest, ReadError> from_json<m::TwoFactorVerifyRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::TwoFactorVerifyRequest::ticket>("ticket"),
      field<&m::TwoFactorVerifyRequest::code>("code"),
      field<&m::TwoFactorVerifyRequest::kind>("kind"),
  };
  static constexpr StructSpec spec{"struct TwoFactorVerifyRequest", "struct TwoFactorVerifyRequest with 3 elements", fields};
  return detail::read_document<m::TwoFactorVerifyRequest>(text, spec, true);
}

template <>
std::expected<m::OAuthExchangeRequest, ReadError> from_json<m::OAuthExchangeRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::OAuthExchangeRequest::code>("code"),
      field<&m::OAuthExchangeRequest::state>("state"),
      field<&m::OAuthExchangeRequest::verifier>("verifier"),
  };
  static constexpr StructSpec spec{"struct OAuthExchangeRequest", "struct OAuthExchangeRequest with 3 elements", fields};
  return detail::read_document<m::OAuthExchangeRequest>(text, spec, true);
}

template <>
std::expected<m::TwoFactorDisableRequest, ReadError> from_json<m::TwoFactorDisableRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::TwoFactorDisableRequest::code>("code"),
      field<&m::TwoFactorDisableRequest::password>("password"),
  };
  static constexpr StructSpec spec{"struct TwoFactorDisableRequest", "struct TwoFactorDisableRequest with 2 elements", fields};
  return detail::read_document<m::TwoFactorDisableRequest>(text, spec, true);
}

template <>
std::expected<m::TwoFactorEnableRequest, ReadError> from_json<m::TwoFactorEnableRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::TwoFactorEnableRequest::code>("code"),
  };
  static constexpr StructSpec spec{"struct TwoFactorEnableRequest", "struct TwoFactorEnableRequest with 1 element", fields};
  return detail::read_document<m::TwoFactorEnableRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateSettingsRequest, ReadError> from_json<m::UpdateSettingsRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateSettingsRequest::share_diagnostics>("share_diagnostics"),
      field<&m::UpdateSettingsRequest::badges_enabled>("badges_enabled"),
      field<&m::UpdateSettingsRequest::game_activity_enabled>("game_activity_enabled"),
      field<&m::UpdateSettingsRequest::ai_bot_enabled>("ai_bot_enabled"),
  };
  static constexpr StructSpec spec{"struct UpdateSettingsRequest", "struct UpdateSettingsRequest with 4 elements", fields};
  return detail::read_document<m::UpdateSettingsRequest>(text, spec, true);
}

template <>
std::expected<m::PutLayoutRequest, ReadError> from_json<m::PutLayoutRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::PutLayoutRequest::items>("items"),
  };
  static constexpr StructSpec spec{"struct PutLayoutRequest", "struct PutLayoutRequest with 1 element", fields};
  return detail::read_document<m::PutLayoutRequest>(text, spec, true);
}

template <>
std::expected<m::CreateServerRequest, ReadError> from_json<m::CreateServerRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::CreateServerRequest::name>("name"),
      field<&m::CreateServerRequest::icon>("icon"),
  };
  static constexpr StructSpec spec{"struct CreateServerRequest", "struct CreateServerRequest with 2 elements", fields};
  return detail::read_document<m::CreateServerRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateServerRequest, ReadError> from_json<m::UpdateServerRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateServerRequest::name>("name"),
      field<&m::UpdateServerRequest::icon>("icon"),
      field<&m::UpdateServerRequest::afk_timeout>("afk_timeout", true),
      field<&m::UpdateServerRequest::patch_notes_channel_id>("patch_notes_channel_id"),
      field<&m::UpdateServerRequest::events_enabled>("events_enabled", true),
  };
  static constexpr StructSpec spec{"struct UpdateServerRequest", "struct UpdateServerRequest with 5 elements", fields};
  return detail::read_document<m::UpdateServerRequest>(text, spec, true);
}

template <>
std::expected<m::ReorderServerRequest, ReadError> from_json<m::ReorderServerRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::ReorderServerRequest::server_id>("server_id"),
      field<&m::ReorderServerRequest::position>("position"),
  };
  static constexpr StructSpec spec{"struct ReorderServerRequest", "struct ReorderServerRequest with 2 elements", fields};
  return detail::read_document<m::ReorderServerRequest>(text, spec, true);
}

template <>
std::expected<m::JoinServerRequest, ReadError> from_json<m::JoinServerRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::JoinServerRequest::invite_code>("invite_code"),
  };
  static constexpr StructSpec spec{"struct JoinServerRequest", "struct JoinServerRequest with 1 element", fields};
  return detail::read_document<m::JoinServerRequest>(text, spec, true);
}

template <>
std::expected<m::CreateInviteRequest, ReadError> from_json<m::CreateInviteRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::CreateInviteRequest::max_uses>("max_uses"),
      field<&m::CreateInviteRequest::expires_after_seconds>("expires_after_seconds"),
  };
  static constexpr StructSpec spec{"struct CreateInviteRequest", "struct CreateInviteRequest with 2 elements", fields};
  return detail::read_document<m::CreateInviteRequest>(text, spec, true);
}

template <>
std::expected<m::CreateRoleRequest, ReadError> from_json<m::CreateRoleRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::CreateRoleRequest::name>("name"),
      field<&m::CreateRoleRequest::color>("color"),
      field<&m::CreateRoleRequest::permissions>("permissions"),
  };
  static constexpr StructSpec spec{"struct CreateRoleRequest", "struct CreateRoleRequest with 3 elements", fields};
  return detail::read_document<m::CreateRoleRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateRoleRequest, ReadError> from_json<m::UpdateRoleRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateRoleRequest::name>("name"),
      field<&m::UpdateRoleRequest::color>("color"),
      field<&m::UpdateRoleRequest::permissions>("permissions"),
      field<&m::UpdateRoleRequest::hoist>("hoist"),
  };
  static constexpr StructSpec spec{"struct UpdateRoleRequest", "struct UpdateRoleRequest with 4 elements", fields};
  return detail::read_document<m::UpdateRoleRequest>(text, spec, true);
}

template <>
std::expected<m::ReorderRolesRequest, ReadError> from_json<m::ReorderRolesRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::ReorderRolesRequest::role_ids>("role_ids"),
  };
  static constexpr StructSpec spec{"struct ReorderRolesRequest", "struct ReorderRolesRequest with 1 element", fields};
  return detail::read_document<m::ReorderRolesRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateMemberRolesRequest, ReadError> from_json<m::UpdateMemberRolesRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateMemberRolesRequest::role_ids>("role_ids"),
  };
  static constexpr StructSpec spec{"struct UpdateMemberRolesRequest", "struct UpdateMemberRolesRequest with 1 element", fields};
  return detail::read_document<m::UpdateMemberRolesRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateChannelOverrideRequest, ReadError> from_json<m::UpdateChannelOverrideRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateChannelOverrideRequest::role_id>("role_id"),
      field<&m::UpdateChannelOverrideRequest::allow>("allow"),
      field<&m::UpdateChannelOverrideRequest::deny>("deny"),
  };
  static constexpr StructSpec spec{"struct UpdateChannelOverrideRequest", "struct UpdateChannelOverrideRequest with 3 elements", fields};
  return detail::read_document<m::UpdateChannelOverrideRequest>(text, spec, true);
}

template <>
std::expected<m::CreateCategoryRequest, ReadError> from_json<m::CreateCategoryRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::CreateCategoryRequest::name>("name"),
  };
  static constexpr StructSpec spec{"struct CreateCategoryRequest", "struct CreateCategoryRequest with 1 element", fields};
  return detail::read_document<m::CreateCategoryRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateCategoryRequest, ReadError> from_json<m::UpdateCategoryRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateCategoryRequest::name>("name"),
  };
  static constexpr StructSpec spec{"struct UpdateCategoryRequest", "struct UpdateCategoryRequest with 1 element", fields};
  return detail::read_document<m::UpdateCategoryRequest>(text, spec, true);
}

template <>
std::expected<m::ReorderCategoryRequest, ReadError> from_json<m::ReorderCategoryRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::ReorderCategoryRequest::category_id>("category_id"),
      field<&m::ReorderCategoryRequest::position>("position"),
  };
  static constexpr StructSpec spec{"struct ReorderCategoryRequest", "struct ReorderCategoryRequest with 2 elements", fields};
  return detail::read_document<m::ReorderCategoryRequest>(text, spec, true);
}

template <>
std::expected<m::CreateChannelRequest, ReadError> from_json<m::CreateChannelRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::CreateChannelRequest::name>("name"),
      field<&m::CreateChannelRequest::topic>("topic"),
      field<&m::CreateChannelRequest::category_id>("category_id"),
      field<&m::CreateChannelRequest::channel_type>("channel_type"),
  };
  static constexpr StructSpec spec{"struct CreateChannelRequest", "struct CreateChannelRequest with 4 elements", fields};
  return detail::read_document<m::CreateChannelRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateChannelRequest, ReadError> from_json<m::UpdateChannelRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateChannelRequest::name>("name", true),
      field<&m::UpdateChannelRequest::topic>("topic"),
      field<&m::UpdateChannelRequest::category_id>("category_id"),
  };
  static constexpr StructSpec spec{"struct UpdateChannelRequest", "struct UpdateChannelRequest with 3 elements", fields};
  return detail::read_document<m::UpdateChannelRequest>(text, spec, true);
}

template <>
std::expected<m::ReorderChannelRequest, ReadError> from_json<m::ReorderChannelRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::ReorderChannelRequest::channel_id>("channel_id"),
      field<&m::ReorderChannelRequest::category_id>("category_id"),
      field<&m::ReorderChannelRequest::position>("position"),
  };
  static constexpr StructSpec spec{"struct ReorderChannelRequest", "struct ReorderChannelRequest with 3 elements", fields};
  return detail::read_document<m::ReorderChannelRequest>(text, spec, true);
}

template <>
std::expected<m::SendMessageRequest, ReadError> from_json<m::SendMessageRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::SendMessageRequest::content>("content"),
      field<&m::SendMessageRequest::nonce>("nonce"),
      field<&m::SendMessageRequest::reply_to_id>("reply_to_id"),
  };
  static constexpr StructSpec spec{"struct SendMessageRequest", "struct SendMessageRequest with 3 elements", fields};
  return detail::read_document<m::SendMessageRequest>(text, spec, true);
}

template <>
std::expected<m::EditMessageRequest, ReadError> from_json<m::EditMessageRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::EditMessageRequest::content>("content"),
      field<&m::EditMessageRequest::nonce>("nonce"),
  };
  static constexpr StructSpec spec{"struct EditMessageRequest", "struct EditMessageRequest with 2 elements", fields};
  return detail::read_document<m::EditMessageRequest>(text, spec, true);
}

template <>
std::expected<m::CreateDmRequest, ReadError> from_json<m::CreateDmRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::CreateDmRequest::user_id>("user_id"),
  };
  static constexpr StructSpec spec{"struct CreateDmRequest", "struct CreateDmRequest with 1 element", fields};
  return detail::read_document<m::CreateDmRequest>(text, spec, true);
}

template <>
std::expected<m::BotMessageRequest, ReadError> from_json<m::BotMessageRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::BotMessageRequest::content>("content"),
      field<&m::BotMessageRequest::nonce>("nonce"),
  };
  static constexpr StructSpec spec{"struct BotMessageRequest", "struct BotMessageRequest with 2 elements", fields};
  return detail::read_document<m::BotMessageRequest>(text, spec, true);
}

template <>
std::expected<m::FriendRequest, ReadError> from_json<m::FriendRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::FriendRequest::username>("username"),
  };
  static constexpr StructSpec spec{"struct FriendRequest", "struct FriendRequest with 1 element", fields};
  return detail::read_document<m::FriendRequest>(text, spec, true);
}

template <>
std::expected<m::VoiceTokenRequest, ReadError> from_json<m::VoiceTokenRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::VoiceTokenRequest::channel_id>("channel_id"),
  };
  static constexpr StructSpec spec{"struct VoiceTokenRequest", "struct VoiceTokenRequest with 1 element", fields};
  return detail::read_document<m::VoiceTokenRequest>(text, spec, true);
}

template <>
std::expected<m::ScreenShareTokenRequest, ReadError> from_json<m::ScreenShareTokenRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::ScreenShareTokenRequest::channel_id>("channel_id"),
  };
  static constexpr StructSpec spec{"struct ScreenShareTokenRequest", "struct ScreenShareTokenRequest with 1 element",
                                   fields};
  return detail::read_document<m::ScreenShareTokenRequest>(text, spec, true);
}

template <>
std::expected<m::MoveVoiceMemberRequest, ReadError> from_json<m::MoveVoiceMemberRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::MoveVoiceMemberRequest::user_id>("user_id"),
      field<&m::MoveVoiceMemberRequest::channel_id>("channel_id", true),
  };
  static constexpr StructSpec spec{"struct MoveVoiceMemberRequest", "struct MoveVoiceMemberRequest with 2 elements",
                                   fields};
  return detail::read_document<m::MoveVoiceMemberRequest>(text, spec, true);
}

template <>
std::expected<m::StreamPresenceRequest, ReadError> from_json<m::StreamPresenceRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::StreamPresenceRequest::channel_id>("channel_id"),
      field<&m::StreamPresenceRequest::source_title>("source_title", true),
      field<&m::StreamPresenceRequest::source_app>("source_app", true),
      field<&m::StreamPresenceRequest::share_mode>("share_mode", true),
  };
  static constexpr StructSpec spec{"struct StreamPresenceRequest", "struct StreamPresenceRequest with 4 elements",
                                   fields};
  return detail::read_document<m::StreamPresenceRequest>(text, spec, true);
}

template <>
std::expected<m::CreateScheduledEventRequest, ReadError> from_json<m::CreateScheduledEventRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::CreateScheduledEventRequest::name>("name"),
      field<&m::CreateScheduledEventRequest::description>("description", true),
      field<&m::CreateScheduledEventRequest::location_type>("location_type"),
      field<&m::CreateScheduledEventRequest::channel_id>("channel_id", true),
      field<&m::CreateScheduledEventRequest::location>("location", true),
      field<&m::CreateScheduledEventRequest::starts_at>("starts_at"),
      field<&m::CreateScheduledEventRequest::ends_at>("ends_at", true),
  };
  static constexpr StructSpec spec{"struct CreateScheduledEventRequest", "struct CreateScheduledEventRequest with 7 elements", fields};
  return detail::read_document<m::CreateScheduledEventRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateScheduledEventRequest, ReadError> from_json<m::UpdateScheduledEventRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateScheduledEventRequest::name>("name", true),
      field<&m::UpdateScheduledEventRequest::description>("description"),
      field<&m::UpdateScheduledEventRequest::starts_at>("starts_at", true),
      field<&m::UpdateScheduledEventRequest::ends_at>("ends_at"),
      field<&m::UpdateScheduledEventRequest::location>("location"),
      field<&m::UpdateScheduledEventRequest::status>("status", true),
  };
  static constexpr StructSpec spec{"struct UpdateScheduledEventRequest", "struct UpdateScheduledEventRequest with 6 elements", fields};
  return detail::read_document<m::UpdateScheduledEventRequest>(text, spec, true);
}

template <>
std::expected<m::CreateReportRequest, ReadError> from_json<m::CreateReportRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::CreateReportRequest::kind>("kind"),
      field<&m::CreateReportRequest::body>("body"),
      field<&m::CreateReportRequest::app_version>("app_version", true),
      field<&m::CreateReportRequest::platform>("platform", true),
      field<&m::CreateReportRequest::context>("context", true),
      field<&m::CreateReportRequest::log_tail>("log_tail", true),
  };
  static constexpr StructSpec spec{"struct CreateReportRequest", "struct CreateReportRequest with 6 elements", fields};
  return detail::read_document<m::CreateReportRequest>(text, spec, true);
}

template <>
std::expected<m::UpdateReportStatusRequest, ReadError> from_json<m::UpdateReportStatusRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::UpdateReportStatusRequest::status>("status"),
  };
  static constexpr StructSpec spec{"struct UpdateReportStatusRequest", "struct UpdateReportStatusRequest with 1 element", fields};
  return detail::read_document<m::UpdateReportStatusRequest>(text, spec, true);
}

template <>
std::expected<m::LinkPreviewRequest, ReadError> from_json<m::LinkPreviewRequest>(std::string_view text) {
  static constexpr FieldSpec fields[] = {
      field<&m::LinkPreviewRequest::url>("url"),
  };
  static constexpr StructSpec spec{"struct LinkPreviewRequest", "struct LinkPreviewRequest with 1 element", fields};
  return detail::read_document<m::LinkPreviewRequest>(text, spec, true);
}

}  // namespace tovik::json
