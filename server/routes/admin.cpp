/*
 * Serves two admin POST routes: one posts patch notes to the servers that have chosen a channel
 * for them, the other changes the assistant's picture. An announcement is admitted by a shared
 * token from the environment, the picture change by matching the signed-in caller's username to a
 * configured one. Announcing reads the target servers once, then stores one message per server in
 * a separate write, so one server's failure leaves the others' posts in place. The version kept on
 * each server row is what makes repeating a request harmless.
 */
#include "server/routes/admin.hpp"

#include <string_view>
#include <vector>

#include "server/auth/profile_images.hpp"
#include "server/base/config.hpp"
#include "server/base/crypto.hpp"
#include "server/base/log.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/operations.hpp"
#include "server/messaging/records.hpp"
#include "server/ws/broker.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::routes::admin {
namespace {

// Both the author of the posted notes and the user whose avatar set_bot_avatar changes, so the two
// uses must keep the same id.
constexpr std::string_view assistant_id = "system-tovik";

// Accepts tab and the printable ASCII range from space to '~'. A byte of 0x80 or above is refused
// whether char is signed (negative, below ' ') or unsigned (above '~'). Empty text passes.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

struct AnnouncementTarget {
  std::string server_id;
  std::string channel_id;
  // As read before the write, so it may be stale by then; empty when no version is recorded.
  std::optional<std::string> last_version;
};

struct AnnounceResult {
  std::string server_id;
  std::string channel_id;
};

struct AnnounceAnswer {
  std::vector<AnnounceResult> posted;
  std::vector<AnnounceResult> skipped;
};

void write(json::Writer& w, const AnnounceResult& result) {
  w.begin_object();
  w.plain_key_string("server_id", result.server_id);
  w.plain_key_string("channel_id", result.channel_id);
  w.end_object();
}

void write(json::Writer& w, const AnnounceAnswer& answer) {
  w.begin_object();
  w.plain_key("posted");
  json::write(w, answer.posted);
  w.plain_key("skipped");
  json::write(w, answer.skipped);
  w.end_object();
}

AnnounceResult result_of(const AnnouncementTarget& target) { return {target.server_id, target.channel_id}; }

enum class PostOutcome { posted, already_posted, failed };

// Posts the notes as a system message of the assistant and records the version on the server, in
// one immediate transaction that first looks at the version again, so two announcements of one
// version running together post it once. Members watching the channel get it after the commit.
PostOutcome post_announcement(const AppState& state, const AnnouncementTarget& target,
                              const model::AnnounceRequest& request) {
  // Set by the callback and read after the store returns, since the store's error alone does not
  // tell a lost claim from a real failure.
  bool already_posted = false;
  const auto mark = [&](db::Connection& conn, model::Message& record) -> db::Result<void> {
    // Checks and claims in one statement. The IS NULL branch is needed because in SQL NULL != 'x'
    // is not true, so a server without a recorded version would never match.
    auto claimed = conn.execute(
        "UPDATE servers SET last_patchnotes_version = ? WHERE id = ? AND "
        "(last_patchnotes_version IS NULL OR last_patchnotes_version != ?)",
        request.version, target.server_id, request.version);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    // The message row is already inserted at this point; returning an error undoes it along with
    // the claim. A server row deleted meanwhile also changes no rows and ends here.
    if (*claimed == 0) {
      already_posted = true;
      return std::unexpected(db::Error{db::Error::kNoRow, "version already posted"});
    }
    if (auto flagged = conn.execute("UPDATE messages SET is_system = 1 WHERE id = ?", record.id); !flagged) {
      return std::unexpected(std::move(flagged.error()));
    }
    // Keeps the record in memory in step with the row just updated, as it is this record that gets
    // announced.
    record.is_system = true;
    record.author_avatar.reset();  // announced without the assistant's picture
    return {};
  };
  auto stored = messaging::store_and_announce(
      state, messaging::NewMessage{.channel_id = target.channel_id, .author_id = std::string(assistant_id),
                                       .content = request.content, .nonce = {}},
      mark);
  if (!stored) {
    if (already_posted) return PostOutcome::already_posted;
    log::error("announcement of version {} to server {} failed: {}", request.version, target.server_id,
              stored.error().error.message);
    return PostOutcome::failed;
  }
  return PostOutcome::posted;
}

// The caller is the operator when the username equals REPORTS_ADMIN_USERNAME exactly.
std::expected<bool, http::Response> is_operator(const AppState& state, std::string_view user_id) {
  // With the variable unset or empty nobody is the operator, and the database is not asked.
  const auto admin = env_text("REPORTS_ADMIN_USERNAME");
  if (!admin || admin->empty()) return false;
  auto username = state.db->query_optional<std::string>("SELECT username FROM users WHERE id = ?", user_id);
  if (!username) return std::unexpected(http::database_error(username.error().message));
  // A user id without a row gives false, not an error.
  return *username && **username == *admin;
}

}  // namespace

// True only for "Bearer " in exactly that case followed by the configured token: with token "abc",
// "Bearer abc" passes while "bearer abc" does not. A missing header or an unset or empty token
// gives false.
bool verify_announce_token(const std::string* authorization) {
  const auto token = env_text("ANNOUNCE_TOKEN");
  if (!token || token->empty()) return false;
  if (authorization == nullptr || !is_header_text(*authorization)) return false;
  constexpr std::string_view scheme = "Bearer ";
  if (!std::string_view(*authorization).starts_with(scheme)) return false;
  return crypto::constant_time_equal(std::string_view(*authorization).substr(scheme.size()), *token);
}

http::Response announce(const AppState& state, http::Request& request) {
  auto body = http::read_json_body<model::AnnounceRequest>(request);
  if (!body) return std::move(body.error());
  if (!verify_announce_token(request.headers.find("authorization"))) return http::json_error(401, "Unauthorized");

  auto rows = state.db->query_all<std::string, std::string, std::optional<std::string>>(
      "SELECT id, patch_notes_channel_id, last_patchnotes_version FROM servers "
      "WHERE patch_notes_channel_id IS NOT NULL");
  if (!rows) return http::database_error(rows.error().message);
  AnnounceAnswer answer;
  for (auto& [server_id, channel_id, last_version] : *rows) {
    const AnnouncementTarget target{std::move(server_id), std::move(channel_id), std::move(last_version)};
    // Saves a write for servers already at this version; an empty last_version never equals it, so
    // a first announcement goes on. post_announcement repeats the test inside its transaction.
    if (target.last_version == body->version) {
      answer.skipped.push_back(result_of(target));
      continue;
    }
    switch (post_announcement(state, target, *body)) {
      case PostOutcome::posted: answer.posted.push_back(result_of(target)); break;
      case PostOutcome::already_posted: answer.skipped.push_back(result_of(target)); break;
      // Listed in neither array, though the answer is still 200. The claim was not kept, so
      // sending the same version again retries this server and skips those already posted.
      case PostOutcome::failed: break;
    }
  }
  return http::json_response(200, answer);
}

http::Response set_bot_avatar(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::SetBotAvatarRequest>(request);
  if (!body) return std::move(body.error());
  auto allowed = is_operator(state, caller.user_id);
  if (!allowed) return std::move(allowed.error());
  if (!*allowed) return http::json_error(403, "Forbidden");
  // Counts bytes of the avatar text; a text exactly at the limit passes.
  if (body->avatar && body->avatar->size() > auth::max_avatar_text) {
    return http::json_error(400, auth::avatar_too_large);
  }
  // A request without an avatar becomes an explicit null.
  const auto avatar = body->avatar ? json::Patch<std::string>::of(*body->avatar) : json::Patch<std::string>::null();
  if (auto stored = auth::set_profile_image(state, assistant_id, auth::ProfileImage::avatar, avatar); !stored) {
    return http::refusal_response(stored.error());
  }
  return http::empty(204);
}

namespace {

// The announce handler takes no caller and checks its own token, hence open; the avatar handler
// needs the signed-in caller's id.
const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/admin/announce", .open = &announce},
    {.method = http::Method::post, .pattern = "/admin/bot-avatar", .signed_in = &set_bot_avatar},
};

}  // namespace

// The span points into a static array, so it stays valid for the life of the program.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::admin
