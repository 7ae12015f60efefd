#include "shared/model/responses.hpp"

#include "shared/json/detail/describe.hpp"

namespace tovik::json {

using detail::key;
using detail::key_omitted_when_absent;
using detail::write_object;

namespace m = model;

void write(Writer& w, const m::AuthResponse& v) {
  static constexpr auto keys = std::tuple{
      key("token", &m::AuthResponse::token),
      key("user", &m::AuthResponse::user),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::LoginResponse& v) {
  w.begin_object();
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
  static constexpr auto keys = std::tuple{
      key("recovery_codes", &m::RecoveryCodesResponse::recovery_codes),
      key_omitted_when_absent("token", &m::RecoveryCodesResponse::token),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::JoinServerResponse& v) {
  static constexpr auto keys = std::tuple{
      key("server", &m::JoinServerResponse::server),
      key("encryption_key", &m::JoinServerResponse::encryption_key),
      key_omitted_when_absent("already_member", &m::JoinServerResponse::already_member),
      key_omitted_when_absent("sync_warning", &m::JoinServerResponse::sync_warning),
  };
  write_object(w, v, keys);
}

void write(Writer& w, const m::VoiceTokenResponse& v) {
  static constexpr auto keys = std::tuple{
      key("token", &m::VoiceTokenResponse::token),
      key("url", &m::VoiceTokenResponse::url),
      key("e2ee_key", &m::VoiceTokenResponse::e2ee_key),
      key_omitted_when_absent("ice_servers", &m::VoiceTokenResponse::ice_servers),
  };
  write_object(w, v, keys);
}

}  // namespace tovik::json
