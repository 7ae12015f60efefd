/*
 * Turns the text of a request body into one of the typed request structs, or into a ReadError. A
 * caller names the type it wants, as in from_json<m::LoginRequest>(text); that specialization
 * hands the text to read_body, which pairs it with detail::BodySpec<T>::spec and runs the shared
 * document reader. Layout items get a read_value of their own, because their shape depends on a
 * tag. Nothing here keeps state between calls, so the entry points can be used in any order. A new
 * request type needs a struct and a from_json declaration in the header, a BodySpec, and a
 * definition here.
 */
#include "shared/model/requests.hpp"

#include "shared/model/detail/request_fields.hpp"

namespace tovik::json {

namespace {

namespace m = model;

// Common path of the from_json definitions below, which differ only in T. T picks both the struct
// that is returned and the spec that describes it, so a type without a BodySpec<T>::spec fails to
// compile instead of failing at run time. The result of read_document is returned as it is:
// std::expected holds either a T or a ReadError, so a failed read never reaches the caller as a
// half-filled struct. The unnamed namespace keeps the template private to this source file.
template <class T>
std::expected<T, ReadError> read_body(std::string_view text) {
  // The flag is fixed here for all request bodies, so changing it affects every type at once. The
  // view does not own its characters, so the caller's buffer has to stay alive until this returns.
  return detail::read_document<T>(text, detail::BodySpec<T>::spec, true);
}

}  // namespace

namespace detail {

// Reads one layout entry. The target is out.kind, the variant, and not out itself, so the wrapper
// struct adds no level of its own to the JSON: {"kind":"server","server_id":"7"} fills a
// LayoutItem::Server directly. The tag and the alternatives come from LayoutItemSpec, so a new
// kind of entry has to be added there as well as to the std::variant in the header. The bool from
// read_internally_tagged is passed on unchanged.
bool read_value(Parser& p, m::LayoutItem& out) {
  return read_internally_tagged(p, out.kind, LayoutItemSpec::tag, LayoutItemSpec::alternatives);
}

}  // namespace detail

// An explicit specialization of a function template is not implicitly inline, so it may be defined
// only once in the program; that is why these bodies sit in a source file. If one that the header
// declares is removed here, its callers still compile and the link fails.
template <>
std::expected<m::RegisterRequest, ReadError> from_json<m::RegisterRequest>(std::string_view text) {
  return read_body<m::RegisterRequest>(text);
}

template <>
std::expected<m::LoginRequest, ReadError> from_json<m::LoginRequest>(std::string_view text) {
  return read_body<m::LoginRequest>(text);
}

template <>
std::expected<m::ChangePasswordRequest, ReadError> from_json<m::ChangePasswordRequest>(std::string_view text) {
  return read_body<m::ChangePasswordRequest>(text);
}

template <>
std::expected<m::RequestResetRequest, ReadError> from_json<m::RequestResetRequest>(std::string_view text) {
  return read_body<m::RequestResetRequest>(text);
}

template <>
std::expected<m::ResetPasswordRequest, ReadError> from_json<m::ResetPasswordRequest>(std::string_view text) {
  return read_body<m::ResetPasswordRequest>(text);
}

template <>
std::expected<m::VerifyEmailRequest, ReadError> from_json<m::VerifyEmailRequest>(std::string_view text) {
  return read_body<m::VerifyEmailRequest>(text);
}

// Null and absent are not interchangeable in this body: {"avatar":null} and {} give different
// requests, while {"email":null} and {} give equal ones.
template <>
std::expected<m::UpdateProfileRequest, ReadError> from_json<m::UpdateProfileRequest>(std::string_view text) {
  return read_body<m::UpdateProfileRequest>(text);
}

template <>
std::expected<m::TwoFactorVerifyRequest, ReadError> from_json<m::TwoFactorVerifyRequest>(std::string_view text) {
  return read_body<m::TwoFactorVerifyRequest>(text);
}

template <>
std::expected<m::OAuthExchangeRequest, ReadError> from_json<m::OAuthExchangeRequest>(std::string_view text) {
  return read_body<m::OAuthExchangeRequest>(text);
}

template <>
std::expected<m::TwoFactorDisableRequest, ReadError> from_json<m::TwoFactorDisableRequest>(std::string_view text) {
  return read_body<m::TwoFactorDisableRequest>(text);
}

template <>
std::expected<m::TwoFactorEnableRequest, ReadError> from_json<m::TwoFactorEnableRequest>(std::string_view text) {
  return read_body<m::TwoFactorEnableRequest>(text);
}

template <>
std::expected<m::UpdateSettingsRequest, ReadError> from_json<m::UpdateSettingsRequest>(std::string_view text) {
  return read_body<m::UpdateSettingsRequest>(text);
}

// The elements of this body are m::LayoutItem values, the type that the read_value above is
// written for, so a change to the tag handling there shows up in this request.
template <>
std::expected<m::PutLayoutRequest, ReadError> from_json<m::PutLayoutRequest>(std::string_view text) {
  return read_body<m::PutLayoutRequest>(text);
}

template <>
std::expected<m::CreateServerRequest, ReadError> from_json<m::CreateServerRequest>(std::string_view text) {
  return read_body<m::CreateServerRequest>(text);
}

template <>
std::expected<m::UpdateServerRequest, ReadError> from_json<m::UpdateServerRequest>(std::string_view text) {
  return read_body<m::UpdateServerRequest>(text);
}

template <>
std::expected<m::ReorderServerRequest, ReadError> from_json<m::ReorderServerRequest>(std::string_view text) {
  return read_body<m::ReorderServerRequest>(text);
}

template <>
std::expected<m::JoinServerRequest, ReadError> from_json<m::JoinServerRequest>(std::string_view text) {
  return read_body<m::JoinServerRequest>(text);
}

template <>
std::expected<m::CreateInviteRequest, ReadError> from_json<m::CreateInviteRequest>(std::string_view text) {
  return read_body<m::CreateInviteRequest>(text);
}

template <>
std::expected<m::CreateRoleRequest, ReadError> from_json<m::CreateRoleRequest>(std::string_view text) {
  return read_body<m::CreateRoleRequest>(text);
}

template <>
std::expected<m::UpdateRoleRequest, ReadError> from_json<m::UpdateRoleRequest>(std::string_view text) {
  return read_body<m::UpdateRoleRequest>(text);
}

template <>
std::expected<m::ReorderRolesRequest, ReadError> from_json<m::ReorderRolesRequest>(std::string_view text) {
  return read_body<m::ReorderRolesRequest>(text);
}

// Nothing in the text says which request it is. A body that fits m::ReorderRolesRequest fits this
// type too, so the caller has to pick T from the context in which the body arrived.
template <>
std::expected<m::UpdateMemberRolesRequest, ReadError> from_json<m::UpdateMemberRolesRequest>(std::string_view text) {
  return read_body<m::UpdateMemberRolesRequest>(text);
}

template <>
std::expected<m::UpdateChannelOverrideRequest, ReadError> from_json<m::UpdateChannelOverrideRequest>(std::string_view text) {
  return read_body<m::UpdateChannelOverrideRequest>(text);
}

template <>
std::expected<m::CreateCategoryRequest, ReadError> from_json<m::CreateCategoryRequest>(std::string_view text) {
  return read_body<m::CreateCategoryRequest>(text);
}

template <>
std::expected<m::UpdateCategoryRequest, ReadError> from_json<m::UpdateCategoryRequest>(std::string_view text) {
  return read_body<m::UpdateCategoryRequest>(text);
}

template <>
std::expected<m::ReorderCategoryRequest, ReadError> from_json<m::ReorderCategoryRequest>(std::string_view text) {
  return read_body<m::ReorderCategoryRequest>(text);
}

template <>
std::expected<m::CreateChannelRequest, ReadError> from_json<m::CreateChannelRequest>(std::string_view text) {
  return read_body<m::CreateChannelRequest>(text);
}

template <>
std::expected<m::UpdateChannelRequest, ReadError> from_json<m::UpdateChannelRequest>(std::string_view text) {
  return read_body<m::UpdateChannelRequest>(text);
}

template <>
std::expected<m::ReorderChannelRequest, ReadError> from_json<m::ReorderChannelRequest>(std::string_view text) {
  return read_body<m::ReorderChannelRequest>(text);
}

template <>
std::expected<m::SendMessageRequest, ReadError> from_json<m::SendMessageRequest>(std::string_view text) {
  return read_body<m::SendMessageRequest>(text);
}

template <>
std::expected<m::EditMessageRequest, ReadError> from_json<m::EditMessageRequest>(std::string_view text) {
  return read_body<m::EditMessageRequest>(text);
}

template <>
std::expected<m::CreatePollRequest, ReadError> from_json<m::CreatePollRequest>(std::string_view text) {
  return read_body<m::CreatePollRequest>(text);
}

template <>
std::expected<m::VoteRequest, ReadError> from_json<m::VoteRequest>(std::string_view text) {
  return read_body<m::VoteRequest>(text);
}

template <>
std::expected<m::UpdateReadMarkerRequest, ReadError> from_json<m::UpdateReadMarkerRequest>(std::string_view text) {
  return read_body<m::UpdateReadMarkerRequest>(text);
}

template <>
std::expected<m::CreateDmRequest, ReadError> from_json<m::CreateDmRequest>(std::string_view text) {
  return read_body<m::CreateDmRequest>(text);
}

template <>
std::expected<m::BotMessageRequest, ReadError> from_json<m::BotMessageRequest>(std::string_view text) {
  return read_body<m::BotMessageRequest>(text);
}

template <>
std::expected<m::FriendRequest, ReadError> from_json<m::FriendRequest>(std::string_view text) {
  return read_body<m::FriendRequest>(text);
}

template <>
std::expected<m::VoiceTokenRequest, ReadError> from_json<m::VoiceTokenRequest>(std::string_view text) {
  return read_body<m::VoiceTokenRequest>(text);
}

// Has the same single member as m::VoiceTokenRequest, yet needs its own specialization: to the
// compiler the two are unrelated types, each with its own BodySpec.
template <>
std::expected<m::ScreenShareTokenRequest, ReadError> from_json<m::ScreenShareTokenRequest>(std::string_view text) {
  return read_body<m::ScreenShareTokenRequest>(text);
}

template <>
std::expected<m::MoveVoiceMemberRequest, ReadError> from_json<m::MoveVoiceMemberRequest>(std::string_view text) {
  return read_body<m::MoveVoiceMemberRequest>(text);
}

template <>
std::expected<m::StreamPresenceRequest, ReadError> from_json<m::StreamPresenceRequest>(std::string_view text) {
  return read_body<m::StreamPresenceRequest>(text);
}

template <>
std::expected<m::CreateScheduledEventRequest, ReadError> from_json<m::CreateScheduledEventRequest>(std::string_view text) {
  return read_body<m::CreateScheduledEventRequest>(text);
}

template <>
std::expected<m::UpdateScheduledEventRequest, ReadError> from_json<m::UpdateScheduledEventRequest>(std::string_view text) {
  return read_body<m::UpdateScheduledEventRequest>(text);
}

template <>
std::expected<m::CreateReportRequest, ReadError> from_json<m::CreateReportRequest>(std::string_view text) {
  return read_body<m::CreateReportRequest>(text);
}

template <>
std::expected<m::UpdateReportStatusRequest, ReadError> from_json<m::UpdateReportStatusRequest>(std::string_view text) {
  return read_body<m::UpdateReportStatusRequest>(text);
}

template <>
std::expected<m::LinkPreviewRequest, ReadError> from_json<m::LinkPreviewRequest>(std::string_view text) {
  return read_body<m::LinkPreviewRequest>(text);
}

template <>
std::expected<m::AnnounceRequest, ReadError> from_json<m::AnnounceRequest>(std::string_view text) {
  return read_body<m::AnnounceRequest>(text);
}

// A body without an avatar is a successful read and not a ReadError; the caller sees the removal
// as an empty optional.
template <>
std::expected<m::SetBotAvatarRequest, ReadError> from_json<m::SetBotAvatarRequest>(std::string_view text) {
  return read_body<m::SetBotAvatarRequest>(text);
}

}  // namespace tovik::json
