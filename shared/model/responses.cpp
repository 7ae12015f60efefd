/*
 * Turns the API's answer records into JSON objects through one write overload per record type. All
 * but the sign-in answer take the same path: a compile-time tuple pairs each wire name with a
 * pointer to member, and write_object gets the Writer, the record and that tuple. Nested records
 * such as User or LayoutFolder have write overloads of their own. The functions share no changing
 * state.
 */
#include "shared/model/responses.hpp"

#include "shared/json/detail/describe.hpp"

namespace tovik::json {

using detail::key;
using detail::key_omitted_when_absent;
using detail::write_object;

namespace m = model;

void write(Writer& w, const m::AuthResponse& v) {
  // The quoted text is the name clients see and the member pointer says where the value comes
  // from, so renaming the C++ member leaves the JSON alone, while editing the text changes the
  // API.
  static constexpr auto keys = std::tuple{
      key("token", &m::AuthResponse::token),
      key("user", &m::AuthResponse::user),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::LoginResponse& v) {
  w.begin_object();
  // The form decides which keys exist, which one fixed key table can't express, so this object is
  // written by hand. get_if gives null unless the variant holds Ok: Pending2fa{"k9"} falls to the
  // else branch and becomes {"status":"pending_2fa","ticket":"k9"}.
  if (const auto* ok = std::get_if<m::LoginResponse::Ok>(&v.form)) {
    w.plain_key("status");
    w.string("ok");
    w.plain_key("token");
    w.string(ok->token);
    w.plain_key("user");
    write(w, ok->user);
  } else {
    w.plain_key("status");
    w.string("pending_2fa");
    w.plain_key("ticket");
    // Relies on Pending2fa being the sole alternative besides Ok; a third one would still compile
    // and make std::get throw bad_variant_access here, with the object already begun.
    w.string(std::get<m::LoginResponse::Pending2fa>(v.form).ticket);
  }
  w.end_object();
}

void write(Writer& w, const m::TwoFactorSetupResponse& v) {
  static constexpr auto keys = std::tuple{
      key("secret", &m::TwoFactorSetupResponse::secret),
      key("otpauth_uri", &m::TwoFactorSetupResponse::otpauth_uri),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::TwoFactorStatusResponse& v) {
  static constexpr auto keys = std::tuple{key("enabled", &m::TwoFactorStatusResponse::enabled)};
  write_object(w, v, keys);
}

void write(Writer& w, const m::TwoFactorDisableResponse& v) {
  static constexpr auto keys = std::tuple{key("token", &m::TwoFactorDisableResponse::token)};
  write_object(w, v, keys);
}

void write(Writer& w, const m::RecoveryCodesResponse& v) {
  // A nullopt token leaves no key at all, so {"recovery_codes":["a","b"]} is a complete answer and
  // a reader must test for the key, not for null.
  static constexpr auto keys = std::tuple{
      key("recovery_codes", &m::RecoveryCodesResponse::recovery_codes),
      key_omitted_when_absent("token", &m::RecoveryCodesResponse::token),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::JoinServerResponse& v) {
  // encryption_key is optional too, yet it is listed with key, not the omitting form used for the
  // last two. An already_member holding false counts as present; only nullopt is absent.
  static constexpr auto keys = std::tuple{
      key("server", &m::JoinServerResponse::server),
      key("encryption_key", &m::JoinServerResponse::encryption_key),
      key_omitted_when_absent("already_member", &m::JoinServerResponse::already_member),
      key_omitted_when_absent("sync_warning", &m::JoinServerResponse::sync_warning),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::VoiceTokenResponse& v) {
  // An ice_servers that holds an empty list is still present; only nullopt is absent.
  static constexpr auto keys = std::tuple{
      key("token", &m::VoiceTokenResponse::token),
      key("url", &m::VoiceTokenResponse::url),
      key("e2ee_key", &m::VoiceTokenResponse::e2ee_key),
      key_omitted_when_absent("ice_servers", &m::VoiceTokenResponse::ice_servers),
  };
  write_object(w, v, keys);
}

// The answers below were first written as sorted free-form objects; their keys keep that order.

void write(Writer& w, const m::InvitePreview& v) {
  // A new key belongs at its alphabetical place in the tuple, whatever the struct's order:
  // already_member leads here though InvitePreview declares it last.
  static constexpr auto keys = std::tuple{
      key("already_member", &m::InvitePreview::already_member),
      key("code", &m::InvitePreview::code),
      key("icon", &m::InvitePreview::icon),
      key("member_count", &m::InvitePreview::member_count),
      key("name", &m::InvitePreview::name),
      key("server_id", &m::InvitePreview::server_id),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::LayoutFolder& v) {
  static constexpr auto keys = std::tuple{
      key("id", &m::LayoutFolder::id),
      key("name", &m::LayoutFolder::name),
      key("position", &m::LayoutFolder::position),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::LayoutMembership& v) {
  static constexpr auto keys = std::tuple{
      key("folder_id", &m::LayoutMembership::folder_id),
      key("position", &m::LayoutMembership::position),
      key("server_id", &m::LayoutMembership::server_id),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::ServerLayout& v) {
  // The elements of the two lists have their own overloads above, so a key added to a folder goes
  // there.
  static constexpr auto keys = std::tuple{
      key("folders", &m::ServerLayout::folders),
      key("memberships", &m::ServerLayout::memberships),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::UserSettings& v) {
  static constexpr auto keys = std::tuple{
      key("ai_bot_enabled", &m::UserSettings::ai_bot_enabled),
      key("badges_enabled", &m::UserSettings::badges_enabled),
      key("game_activity_enabled", &m::UserSettings::game_activity_enabled),
      key("share_diagnostics", &m::UserSettings::share_diagnostics),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::Report& v) {
  // These keys follow the order in which Report declares its members, not the alphabet.
  static constexpr auto keys = std::tuple{
      key("id", &m::Report::id),
      key("username", &m::Report::username),
      key("kind", &m::Report::kind),
      key("body", &m::Report::body),
      key("app_version", &m::Report::app_version),
      key("platform", &m::Report::platform),
      key("context", &m::Report::context),
      key("log_tail", &m::Report::log_tail),
      key("created_at", &m::Report::created_at),
      key("status", &m::Report::status),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::LinkPreviewData& v) {
  static constexpr auto keys = std::tuple{
      key("url", &m::LinkPreviewData::url),
      key("title", &m::LinkPreviewData::title),
      key("description", &m::LinkPreviewData::description),
      key("image_url", &m::LinkPreviewData::image_url),
      key("site_name", &m::LinkPreviewData::site_name),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::HeldBadge& v) {
  static constexpr auto keys = std::tuple{
      key("badge_id", &m::HeldBadge::badge_id),
      key("tier", &m::HeldBadge::tier),
      key("granted_at", &m::HeldBadge::granted_at),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::BadgeProgress& v) {
  static constexpr auto keys = std::tuple{
      key("bug_reports", &m::BadgeProgress::bug_reports),
      key("stream_seconds", &m::BadgeProgress::stream_seconds),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::BadgesResponse& v) {
  // progress is absent or present as a whole: a BadgeProgress with both counts at 0 is still
  // present.
  static constexpr auto keys = std::tuple{
      key("badges", &m::BadgesResponse::badges),
      key_omitted_when_absent("progress", &m::BadgesResponse::progress),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::AttestedConfigResponse& v) {
  // Wire names are camelCase while the members are snake_case, so default_on goes out as
  // "defaultOn".
  static constexpr auto keys = std::tuple{
      key("available", &m::AttestedConfigResponse::available),
      key("defaultOn", &m::AttestedConfigResponse::default_on),
      key("model", &m::AttestedConfigResponse::model),
      key("models", &m::AttestedConfigResponse::models),
      key("proxyBaseUrl", &m::AttestedConfigResponse::proxy_base_url),
  };
  write_object(w, v, keys);
}

}  // namespace tovik::json
