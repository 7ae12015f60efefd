#pragma once

#include <cstdint>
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

// GET /invites/{code}/preview: the server behind a usable invite, for a signed-in caller.
struct InvitePreview {
  std::string code;
  std::string server_id;
  std::string name;
  std::optional<std::string> icon;
  std::int64_t member_count = 0;
  bool already_member = false;
};

// The caller's server rail: folders in their order, and each membership with its place.
struct LayoutFolder {
  std::string id;
  std::optional<std::string> name;
  std::int64_t position = 0;
};
struct LayoutMembership {
  std::string server_id;
  std::int64_t position = 0;
  std::optional<std::string> folder_id;
};
struct ServerLayout {
  std::vector<LayoutFolder> folders;
  std::vector<LayoutMembership> memberships;
};

// The caller's own switches (GET and PUT /users/me/settings); a user without a row has the defaults.
struct UserSettings {
  bool share_diagnostics = false;
  bool badges_enabled = false;
  bool game_activity_enabled = false;
  bool ai_bot_enabled = true;
};

// One filed report as the reports operator lists it.
struct Report {
  std::string id;
  std::string username;
  std::string kind;
  std::string body;
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
  std::optional<std::string> context;
  std::optional<std::string> log_tail;
  std::string created_at;  // as stored
  std::string status;
};

// The preview of a linked page (POST /link-preview answers it or null).
struct LinkPreviewData {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  std::optional<std::string> site_name;
};

// One badge a user holds.
struct HeldBadge {
  std::string badge_id;
  std::int64_t tier = 0;
  std::string granted_at;  // as stored
};
struct BadgeProgress {
  std::int64_t bug_reports = 0;
  std::int64_t stream_seconds = 0;
};
// A user's badges; the progress toward the next tiers only in the answer about oneself.
struct BadgesResponse {
  std::vector<HeldBadge> badges;
  std::optional<BadgeProgress> progress;  // key left out when absent
};

// GET /ai/attested/config; its keys are camelCase.
struct AttestedConfigResponse {
  bool available = false;
  bool default_on = false;
  std::string model;
  std::vector<std::string> models;
  std::string proxy_base_url;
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
void write(Writer& w, const model::InvitePreview& value);
void write(Writer& w, const model::LayoutFolder& value);
void write(Writer& w, const model::LayoutMembership& value);
void write(Writer& w, const model::ServerLayout& value);
void write(Writer& w, const model::UserSettings& value);
void write(Writer& w, const model::Report& value);
void write(Writer& w, const model::LinkPreviewData& value);
void write(Writer& w, const model::HeldBadge& value);
void write(Writer& w, const model::BadgeProgress& value);
void write(Writer& w, const model::BadgesResponse& value);
void write(Writer& w, const model::AttestedConfigResponse& value);
}  // namespace tovik::json
