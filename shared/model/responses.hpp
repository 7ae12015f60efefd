#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/json/writer.hpp"
#include "shared/model/ice.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/users.hpp"

namespace tovik::model {

struct AuthResponse {
  std::string token;
  User user;
};

// A sign-in step: {"status":"ok","token":...,"user":...} or {"status":"pending_2fa","ticket":...}.
struct LoginResponse {
  struct Ok {
    std::string token;
    User user;
  };
  struct Pending2fa {
    std::string ticket;
  };
  std::variant<Ok, Pending2fa> form;

  static LoginResponse ok(std::string token, User user) { return {Ok{std::move(token), std::move(user)}}; }
  static LoginResponse pending_2fa(std::string ticket) { return {Pending2fa{std::move(ticket)}}; }
};

struct TwoFactorSetupResponse {
  std::string secret;
  std::string otpauth_uri;
};

struct TwoFactorStatusResponse {
  bool enabled = false;
};

struct TwoFactorDisableResponse {
  std::string token;
};

struct RecoveryCodesResponse {
  std::vector<std::string> recovery_codes;
  std::optional<std::string> token;  // key left out when absent
};

struct JoinServerResponse {
  Server server;
  std::optional<std::string> encryption_key;
  std::optional<bool> already_member;       // key left out when absent
  std::optional<std::string> sync_warning;  // key left out when absent
};

// A media-server token with what a client needs to enter the room.
struct VoiceTokenResponse {
  std::string token;
  std::string url;
  std::string e2ee_key;
  std::optional<std::vector<IceServerConfig>> ice_servers;  // key left out when absent
};

}  // namespace tovik::model

namespace tovik::json {
void write(Writer& w, const model::AuthResponse& value);
void write(Writer& w, const model::LoginResponse& value);
void write(Writer& w, const model::TwoFactorSetupResponse& value);
void write(Writer& w, const model::TwoFactorStatusResponse& value);
void write(Writer& w, const model::TwoFactorDisableResponse& value);
void write(Writer& w, const model::RecoveryCodesResponse& value);
void write(Writer& w, const model::JoinServerResponse& value);
void write(Writer& w, const model::VoiceTokenResponse& value);
}  // namespace tovik::json
