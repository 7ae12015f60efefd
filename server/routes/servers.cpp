#include "server/routes/servers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "server/auth/middleware.hpp"
#include "server/base/crypto.hpp"
#include "server/base/log.hpp"
#include "server/db/rows.hpp"
#include "server/db/message_store.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/membership_sync.hpp"
#include "server/messaging/records.hpp"
#include "server/routes/member_access.hpp"
#include "server/base/storage.hpp"
#include "server/base/validation.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/ids.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/responses.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::servers {

namespace {

constexpr std::size_t kMaxIconBytes = 524288;
constexpr std::int64_t kAfkChannelPosition = 1000;
constexpr db::Permissions kInviteManagers = db::CREATE_INVITE | db::MANAGE_SERVER;
constexpr std::int64_t kMaxInviteLifetimeSeconds = 31536000;

using member_access::is_member;

http::Response not_a_member() { return http::json_error(403, "Not a member of this server"); }

std::string stored_now(Timestamp instant) { return format_stored_timestamp(instant); }

// ---- Server records ----

constexpr std::string_view kServerColumns =
    "s.id, s.name, s.owner_id, s.icon, s.encryption_key, s.created_at, s.afk_channel_id, s.afk_timeout, "
    "s.patch_notes_channel_id, s.events_enabled";

using ServerRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>,
                             std::optional<std::string>, std::string, std::optional<std::string>, std::string,
                             std::optional<std::string>, bool>;

// Runs a query whose rows read as the tuple type `Row`.
template <class Row>
struct RowQuery;
template <class... T>
struct RowQuery<std::tuple<T...>> {
  template <class... Args>
  static auto optional(db::Pool& pool, std::string_view sql, const Args&... args) {
    return pool.query_optional<T...>(sql, args...);
  }
  template <class... Args>
  static auto all(db::Pool& pool, std::string_view sql, const Args&... args) {
    return pool.query_all<T...>(sql, args...);
  }
};

// The record as listed: a stored empty key is no key.
model::Server server_from_row(ServerRow row) {
  auto& [id, name, owner_id, icon, key, created_at, afk_channel_id, afk_timeout, patch_notes, events] = row;
  if (key && key->empty()) key.reset();
  return model::Server{std::move(id),           std::move(name),        std::move(owner_id),
                       std::move(icon),         std::move(key),         db::parse_dt(created_at),
                       std::move(afk_channel_id), std::move(afk_timeout), std::move(patch_notes),
                       events};
}

db::Result<std::optional<model::Server>> find_server(db::Pool& pool, std::string_view server_id) {
  auto row = RowQuery<ServerRow>::optional(pool, fmt::format("SELECT {} FROM servers s WHERE s.id = ?", kServerColumns),
                                           server_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<model::Server>{};
  return server_from_row(std::move(**row));
}

std::expected<std::string, http::Response> read_owner(db::Pool& pool, std::string_view server_id) {
  auto owner = pool.query_optional<std::string>("SELECT owner_id FROM servers WHERE id = ?", server_id);
  if (!owner) return std::unexpected(http::database_error(owner.error().message));
  if (!*owner) return std::unexpected(http::json_error(404, "Server not found"));
  return std::move(**owner);
}

// ---- Icons ----

// The value to store for an icon text: data URLs are decoded and judged by their bytes, then
// uploaded to object storage (its URL is stored) or kept as a rewritten data URL; any other text is
// stored as sent.
struct PreparedIcon {
  std::string text;                             // what is stored when no upload is needed
  std::optional<PublicImageData> upload;        // decoded image to upload first
};

std::expected<PreparedIcon, http::Response> prepare_icon(const AppState& state, const std::string& icon) {
  if (!icon.starts_with("data:")) return PreparedIcon{icon, std::nullopt};
  auto image = decode_public_image_data_url(icon);
  if (!image) return std::unexpected(http::json_error(400, image.error()));
  if (state.storage) return PreparedIcon{{}, std::move(*image)};
  return PreparedIcon{image->to_data_url(), std::nullopt};
}

std::expected<std::string, http::Response> store_icon(const AppState& state, std::string_view server_id,
                                                      PreparedIcon icon) {
  if (!icon.upload) return std::move(icon.text);
  auto url = state.storage->upload_image(icon_key(server_id), icon.upload->bytes, icon.upload->content_type);
  if (!url) return std::unexpected(http::json_error(500, url.error()));
  return std::move(*url);
}

// ---- Membership changes ----

// Removes the membership with its role assignments in one transaction.
db::Result<void> remove_membership(db::Pool& pool, std::string_view user_id, std::string_view server_id) {
  auto tx = db::begin_immediate(pool);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto done = tx->conn().execute("DELETE FROM member_roles WHERE user_id = ? AND server_id = ?", user_id, server_id);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = tx->conn().execute("DELETE FROM memberships WHERE user_id = ? AND server_id = ?", user_id, server_id);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return tx->commit();
}

// What follows a member's departure: out of the server's voice channels, subscriptions repaired.
void after_departure(const AppState& state, std::string_view user_id, std::string_view server_id,
                     std::string_view context) {
  membership_sync::evict_user_from_server_voice(state, user_id, server_id);
  membership_sync::send_sync_warning(
      state, user_id, membership_sync::reconcile_user_subscriptions_fail_closed(state, user_id, context));
}

// ---- Server deletion ----

struct DeletionStep {
  std::string_view sql;
  std::string_view failure;
};

// Rows of the server and its channels beyond the channels' own content, deleted explicitly so the
// deletion never depends on how an older database declared its cascades.
constexpr DeletionStep kServerDeletionSteps[] = {
    {"DELETE FROM event_rsvps WHERE event_id IN (SELECT id FROM scheduled_events WHERE server_id = ?1 "
     "OR channel_id IN (SELECT id FROM channels WHERE server_id = ?1))",
     "Failed to delete server events"},
    {"DELETE FROM scheduled_events WHERE server_id = ?1 OR channel_id IN (SELECT id FROM channels WHERE server_id = ?1)",
     "Failed to delete server events"},
    {"DELETE FROM stream_states WHERE server_id = ?1 OR channel_id IN (SELECT id FROM channels WHERE server_id = ?1)",
     "Failed to delete server stream state"},
    {"DELETE FROM soundboard_sounds WHERE server_id = ?1", "Failed to delete server soundboard"},
};

constexpr DeletionStep kServerRowSteps[] = {
    {"DELETE FROM voice_states WHERE server_id = ?1", "Failed to delete server voice state"},
    {"DELETE FROM member_roles WHERE server_id = ?1", "Failed to delete server member roles"},
    {"DELETE FROM invites WHERE server_id = ?1", "Failed to delete server invites"},
    {"DELETE FROM memberships WHERE server_id = ?1", "Failed to delete server memberships"},
    {"DELETE FROM categories WHERE server_id = ?1", "Failed to delete server categories"},
    {"DELETE FROM roles WHERE server_id = ?1", "Failed to delete server roles"},
    {"DELETE FROM servers WHERE id = ?1", "Failed to delete server"},
};

struct DeletedServer {
  std::vector<std::string> member_ids;
  std::vector<std::string> attachment_ids;
};

std::expected<DeletedServer, http::Response> delete_server_rows(db::Pool& pool, std::string_view server_id) {
  auto tx = db::begin_immediate(pool);
  if (!tx) return std::unexpected(http::json_error(500, "Failed to start server deletion"));
  DeletedServer deleted;
  auto members = tx->conn().query_all<std::string>("SELECT user_id FROM memberships WHERE server_id = ?", server_id);
  if (!members) return std::unexpected(http::json_error(500, "Failed to delete server"));
  deleted.member_ids = std::move(*members);
  auto channels = tx->conn().query_all<std::string>("SELECT id FROM channels WHERE server_id = ?", server_id);
  if (!channels) return std::unexpected(http::json_error(500, "Failed to delete server"));
  // Soundboard clips keep their bytes under the same names as attachments; both go after the commit.
  auto clips = tx->conn().query_all<std::string>("SELECT id FROM soundboard_sounds WHERE server_id = ?", server_id);
  if (!clips) return std::unexpected(http::json_error(500, "Failed to delete server soundboard"));
  deleted.attachment_ids = std::move(*clips);

  for (const auto& step : kServerDeletionSteps) {
    if (!tx->conn().execute(step.sql, server_id)) return std::unexpected(http::json_error(500, step.failure));
  }
  for (const auto& channel_id : *channels) {
    auto attachments = db::cascade_delete_channel(tx->conn(), channel_id);
    if (!attachments) return std::unexpected(http::json_error(500, "Failed to delete server channels"));
    deleted.attachment_ids.insert(deleted.attachment_ids.end(), attachments->begin(), attachments->end());
  }
  for (const auto& step : kServerRowSteps) {
    if (!tx->conn().execute(step.sql, server_id)) return std::unexpected(http::json_error(500, step.failure));
  }
  if (!tx->commit()) return std::unexpected(http::json_error(500, "Failed to commit server deletion"));
  return deleted;
}

// ---- Server settings ----

bool is_afk_timeout(std::string_view value) {
  return value == "off" || value == "5" || value == "10" || value == "15" || value == "never";
}

// Links the server's AFK voice channel: the first voice channel named "AFK", created when missing.
std::optional<http::Response> link_afk_channel(db::Connection& conn, std::string_view server_id) {
  auto linked = conn.query_one<std::optional<std::string>>("SELECT afk_channel_id FROM servers WHERE id = ?", server_id);
  if (!linked) return http::database_error(linked.error().message);
  if (*linked) return std::nullopt;
  auto existing = conn.query_optional<std::string>(
      "SELECT id FROM channels WHERE server_id = ? AND channel_type = 'voice' AND name = 'AFK'", server_id);
  if (!existing) return http::database_error(existing.error().message);
  std::string channel_id;
  if (*existing) {
    channel_id = std::move(**existing);
  } else {
    channel_id = new_id();
    auto created = conn.execute(
        "INSERT INTO channels (id, server_id, name, topic, channel_type, position, created_at) "
        "VALUES (?, ?, 'AFK', NULL, 'voice', ?, ?)",
        channel_id, server_id, kAfkChannelPosition, stored_now(now()));
    if (!created) return http::json_error(500, "Failed to create AFK channel");
  }
  if (!conn.execute("UPDATE servers SET afk_channel_id = ? WHERE id = ?", channel_id, server_id)) {
    return http::json_error(500, "Failed to set AFK channel");
  }
  return std::nullopt;
}

struct ServerChanges {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> icon;  // set: new value, nullopt inside clears
  std::optional<std::string> afk_timeout;
  std::optional<std::optional<std::string>> patch_notes_channel_id;
  std::optional<bool> events_enabled;
};

std::optional<http::Response> write_server_changes(db::Pool& pool, std::string_view server_id,
                                                   const ServerChanges& changes) {
  auto tx = db::begin_immediate(pool);
  if (!tx) return http::json_error(500, "Failed to start server update");
  auto& conn = tx->conn();
  if (changes.name && !conn.execute("UPDATE servers SET name = ? WHERE id = ?", *changes.name, server_id)) {
    return http::json_error(500, "Failed to update server name");
  }
  if (changes.icon && !conn.execute("UPDATE servers SET icon = ? WHERE id = ?", *changes.icon, server_id)) {
    return http::json_error(500, "Failed to update server icon");
  }
  if (changes.afk_timeout) {
    if (*changes.afk_timeout == "off") {
      if (!conn.execute("UPDATE servers SET afk_channel_id = NULL WHERE id = ? AND afk_channel_id IS NOT NULL",
                        server_id)) {
        return http::json_error(500, "Failed to clear AFK channel");
      }
    } else if (auto failed = link_afk_channel(conn, server_id)) {
      return failed;
    }
    if (!conn.execute("UPDATE servers SET afk_timeout = ? WHERE id = ?", *changes.afk_timeout, server_id)) {
      return http::json_error(500, "Failed to update AFK setting");
    }
  }
  if (changes.patch_notes_channel_id) {
    const auto& channel = *changes.patch_notes_channel_id;
    if (!conn.execute("UPDATE servers SET patch_notes_channel_id = ? WHERE id = ?", channel, server_id)) {
      return http::json_error(500, channel ? "Failed to set patch notes channel" : "Failed to clear patch notes channel");
    }
  }
  if (changes.events_enabled &&
      !conn.execute("UPDATE servers SET events_enabled = ? WHERE id = ?", *changes.events_enabled, server_id)) {
    return http::json_error(500, "Failed to update events setting");
  }
  if (!tx->commit()) return http::json_error(500, "Failed to commit server update");
  return std::nullopt;
}

// ---- Member list ----

using MemberRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::string>, std::string>;

model::ServerMember member_from_row(MemberRow row, std::vector<std::string> roles) {
  auto& [id, username, display_name, avatar, header, status_text, joined_at] = row;
  return model::ServerMember{std::move(id),     std::move(username),    std::move(display_name),
                             std::move(avatar), std::move(header),      std::move(status_text),
                             parse_timestamp(joined_at).value_or(now()), std::move(roles)};
}

// ---- Invites ----

model::Invite invite_record(std::string id, std::string server_id, std::string code, std::string creator_id,
                            std::optional<std::int64_t> max_uses, std::int64_t uses,
                            const std::optional<std::string>& expires_at, const std::string& created_at) {
  std::optional<Timestamp> expiry;
  if (expires_at) expiry = parse_timestamp(*expires_at);
  return model::Invite{std::move(id), std::move(server_id), std::move(code), std::move(creator_id),
                       max_uses,      uses,                 expiry,          db::parse_dt(created_at)};
}

bool has_expired(const std::optional<std::string>& expires_at, Timestamp now) {
  if (!expires_at) return false;
  const auto expiry = parse_timestamp(*expires_at);
  return expiry && *expiry < now;
}

bool is_used_up(std::optional<std::int64_t> max_uses, std::int64_t uses) { return max_uses && uses >= *max_uses; }

http::Response invite_expired() { return http::json_error(410, "This invite has expired"); }
http::Response invite_used_up() { return http::json_error(410, "This invite has reached its maximum uses"); }

}  // namespace

// ---- Shared helpers ----

std::expected<std::int32_t, http::Response> next_membership_position(db::Pool& pool, std::string_view user_id) {
  auto highest = pool.query_one<std::optional<std::int64_t>>("SELECT MAX(position) FROM memberships WHERE user_id = ?",
                                                             user_id);
  if (!highest) return std::unexpected(http::database_error(highest.error().message));
  return *highest ? static_cast<std::int32_t>(**highest + 1) : 0;
}

std::string generate_invite_code() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string code;
  while (code.size() < 8) {
    const std::uint32_t index = crypto::random_uint32() >> 26;  // top six bits; 62 and 63 are drawn again
    if (index < kAlphabet.size()) code.push_back(kAlphabet[index]);
  }
  return code;
}

std::expected<InviteServer, http::Response> validated_invite_server(db::Pool& pool, std::string_view code,
                                                                   Timestamp now) {
  auto invite = pool.query_optional<std::string, std::optional<std::int64_t>, std::int64_t, std::optional<std::string>>(
      "SELECT server_id, max_uses, uses, expires_at FROM invites WHERE code = ?", code);
  if (!invite) return std::unexpected(http::database_error(invite.error().message));
  if (!*invite) return std::unexpected(http::json_error(404, "Invalid invite code"));
  const auto& [server_id, max_uses, uses, expires_at] = **invite;
  if (has_expired(expires_at, now)) return std::unexpected(invite_expired());
  if (is_used_up(max_uses, uses)) return std::unexpected(invite_used_up());

  auto server = pool.query_optional<std::string, std::string, std::optional<std::string>>(
      "SELECT id, name, icon FROM servers WHERE id = ?", server_id);
  if (!server) return std::unexpected(http::database_error(server.error().message));
  if (!*server) return std::unexpected(http::json_error(404, "Server not found"));
  auto members = pool.query_one<std::int64_t>("SELECT COUNT(*) FROM memberships WHERE server_id = ?", server_id);
  if (!members) return std::unexpected(http::database_error(members.error().message));
  auto& [id, name, icon] = **server;
  return InviteServer{std::move(id), std::move(name), std::move(icon), *members};
}

// ---- Server list and rail ----

http::Response list_servers(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto rows = RowQuery<ServerRow>::all(
      *state.db, fmt::format("SELECT {} FROM servers s JOIN memberships m ON m.server_id = s.id WHERE m.user_id = ? "
                  "ORDER BY m.position ASC, m.joined_at ASC",
                  kServerColumns),
      caller.user_id);
  if (!rows) return http::database_error(rows.error().message);
  std::vector<model::Server> servers;
  servers.reserve(rows->size());
  for (auto& row : *rows) servers.push_back(server_from_row(std::move(row)));
  return http::json_response(200, servers);
}

http::Response reorder_servers(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::ReorderServerRequest>(request);
  if (!body) return std::move(body.error());
  if (body->position < 0) return http::json_error(400, "Position must be >= 0");

  auto rail = state.db->query_all<std::string>(
      "SELECT server_id FROM memberships WHERE user_id = ? ORDER BY position ASC, joined_at ASC", caller.user_id);
  if (!rail) return http::database_error(rail.error().message);
  if (rail->empty()) return http::json_error(404, "No servers found");
  const auto found = std::ranges::find(*rail, body->server_id);
  if (found == rail->end()) return http::json_error(404, "Server not found");
  const auto current = static_cast<std::size_t>(found - rail->begin());
  const auto target = std::min(static_cast<std::size_t>(body->position), rail->size() - 1);
  if (target == current) return http::empty(204);

  std::string moved = std::move(*found);
  rail->erase(found);
  rail->insert(rail->begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));

  auto tx = db::begin_immediate(*state.db);
  if (!tx) return http::json_error(500, "Failed to start transaction");
  for (std::size_t i = 0; i < rail->size(); ++i) {
    if (!tx->conn().execute("UPDATE memberships SET position = ? WHERE user_id = ? AND server_id = ?",
                            static_cast<std::int64_t>(i), caller.user_id, (*rail)[i])) {
      return http::json_error(500, "Failed to reorder servers");
    }
  }
  if (!tx->commit()) return http::json_error(500, "Failed to commit server reorder");
  return http::empty(204);
}

// ---- Server lifecycle ----

http::Response create_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::CreateServerRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;

  if (auto valid = validation::validate_name(body->name, "Server name"); !valid) return http::refusal_response(valid.error());
  if (body->icon && body->icon->size() > kMaxIconBytes) return http::json_error(413, "Icon data too large (max 512KB)");
  const std::string server_id = new_id();
  const Timestamp created = now();
  const std::string created_at = stored_now(created);

  std::optional<std::string> icon;
  if (body->icon) {
    auto prepared = prepare_icon(state, *body->icon);
    if (!prepared) return std::move(prepared.error());
    auto stored = store_icon(state, server_id, std::move(*prepared));
    if (!stored) return std::move(stored.error());
    icon = std::move(*stored);
  }
  auto position = next_membership_position(pool, caller.user_id);
  if (!position) return std::move(position.error());

  const std::string general_id = new_id();
  const std::string afk_id = new_id();
  {
    auto tx = db::begin_immediate(pool);
    if (!tx) return http::json_error(500, "Failed to start server creation");
    auto& conn = tx->conn();
    if (!conn.execute("INSERT INTO servers (id, name, owner_id, icon, encryption_key, created_at) VALUES (?, ?, ?, ?, '', ?)",
                      server_id, body->name, caller.user_id, icon, created_at)) {
      return http::json_error(500, "Failed to create server");
    }
    if (!conn.execute("INSERT INTO channels (id, server_id, name, topic, created_at) VALUES (?, ?, 'general', NULL, ?)",
                      general_id, server_id, created_at)) {
      return http::json_error(500, "Failed to create default channel");
    }
    if (!conn.execute("INSERT INTO channels (id, server_id, name, topic, channel_type, position, created_at) "
                      "VALUES (?, ?, 'AFK', NULL, 'voice', ?, ?)",
                      afk_id, server_id, kAfkChannelPosition, created_at)) {
      return http::json_error(500, "Failed to create AFK channel");
    }
    if (!conn.execute("UPDATE servers SET afk_channel_id = ? WHERE id = ?", afk_id, server_id)) {
      return http::json_error(500, "Failed to set AFK channel");
    }
    if (!conn.execute("INSERT INTO memberships (user_id, server_id, position, joined_at) VALUES (?, ?, ?, ?)",
                      caller.user_id, server_id, *position, created_at)) {
      return http::json_error(500, "Failed to add membership");
    }
    if (!conn.execute("INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) "
                      "VALUES (?, ?, 'everyone', ?, 0, 1, ?)",
                      new_id(), server_id, db::VIEW_CHANNEL | db::SEND_MESSAGES | db::CREATE_INVITE, created_at)) {
      return http::json_error(500, "Failed to create default role");
    }
    if (!conn.execute("INSERT INTO invites (id, server_id, code, creator_id, max_uses, uses, expires_at, created_at) "
                      "VALUES (?, ?, ?, ?, NULL, 0, NULL, ?)",
                      new_id(), server_id, generate_invite_code(), caller.user_id, created_at)) {
      return http::json_error(500, "Failed to create initial invite");
    }
    if (!tx->commit()) return http::json_error(500, "Failed to commit server creation");
  }

  const model::Server server{server_id, body->name, caller.user_id, icon,          std::nullopt, created,
                             afk_id,    "5",        std::nullopt,    false};
  return http::json_response(201, server);
}

http::Response join_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::JoinServerRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;
  const std::string& user_id = caller.user_id;

  auto invite = pool.query_optional<std::string, std::string, std::optional<std::int64_t>, std::int64_t,
                                    std::optional<std::string>>(
      "SELECT id, server_id, max_uses, uses, expires_at FROM invites WHERE code = ?", body->invite_code);
  if (!invite) return http::database_error(invite.error().message);
  if (!*invite) return http::json_error(404, "Invalid invite code");
  const auto& [invite_id, server_id, max_uses, uses, expires_at] = **invite;
  if (has_expired(expires_at, state.clock.wall())) return invite_expired();
  if (is_used_up(max_uses, uses)) return invite_used_up();

  auto found = find_server(pool, server_id);
  if (!found) return http::database_error(found.error().message);
  if (!*found) return http::json_error(404, "Server not found");
  model::Server server = std::move(**found);
  model::JoinServerResponse answer{std::move(server), std::nullopt, std::nullopt, std::nullopt};
  answer.encryption_key = std::exchange(answer.server.encryption_key, std::nullopt);

  const Timestamp joined = now();
  auto position = next_membership_position(pool, user_id);
  if (!position) return std::move(position.error());
  auto inserted = pool.execute(
      "INSERT OR IGNORE INTO memberships (user_id, server_id, position, joined_at) VALUES (?, ?, ?, ?)", user_id,
      server_id, *position, stored_now(joined));
  if (!inserted) return http::json_error(500, "Failed to join server");

  if (*inserted == 0) {
    answer.already_member = true;
  } else {
    auto counted = pool.execute(
        "UPDATE invites SET uses = uses + 1 WHERE id = ? AND (max_uses IS NULL OR uses < max_uses)", invite_id);
    if (!counted || *counted == 0) {
      // Without a counted use the membership would bypass the invite's limit.
      (void)pool.execute("DELETE FROM memberships WHERE user_id = ? AND server_id = ?", user_id, server_id);
      return counted ? invite_used_up() : http::database_error(counted.error().message);
    }
    auto profile = pool.query_optional<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                                       std::optional<std::string>>(
        "SELECT username, display_name, avatar, header, status_text FROM users WHERE id = ?", user_id);
    if (profile && *profile) {
      auto& [username, display_name, avatar, header, status_text] = **profile;
      model::ServerMember member{user_id, std::move(username), std::move(display_name), std::move(avatar),
                                 std::move(header), std::move(status_text), joined, {}};
      state.broker->broadcast_to_server(
          server_id, model::WsServerMessage{model::ws_server::MemberJoined{server_id, std::move(member)}});
    }
  }
  answer.sync_warning = membership_sync::reconcile_user_subscriptions_fail_closed(state, user_id, "join_server");
  return http::json_response(200, answer);
}

http::Response update_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = request.param("id");
  auto body = http::read_json_body<model::UpdateServerRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;

  // Every field is checked before anything is written, so a refused update changes nothing.
  if (auto allowed = db::require_permission(pool, caller.user_id, server_id, db::MANAGE_SERVER); !allowed) {
    return http::refusal_response(allowed.error());
  }
  if (body->icon.has_value() && body->icon.value().size() > kMaxIconBytes) {
    return http::json_error(413, "Icon data too large (max 512KB)");
  }
  ServerChanges changes;
  if (body->name) {
    if (auto valid = validation::validate_name(*body->name, "Server name"); !valid) return http::refusal_response(valid.error());
    changes.name = *body->name;
  }
  std::optional<PreparedIcon> icon;
  if (body->icon.has_value()) {
    auto prepared = prepare_icon(state, body->icon.value());
    if (!prepared) return std::move(prepared.error());
    icon = std::move(*prepared);
  }
  if (body->afk_timeout) {
    if (!is_afk_timeout(*body->afk_timeout)) {
      return http::json_error(400, "afk_timeout must be one of: off, 5, 10, 15, never");
    }
    changes.afk_timeout = *body->afk_timeout;
  }
  if (body->patch_notes_channel_id.given()) {
    const auto& channel = body->patch_notes_channel_id.new_value();
    if (channel && !channel->empty()) {
      auto count = pool.query_one<std::int64_t>(
          "SELECT COUNT(*) FROM channels WHERE id = ? AND server_id = ? AND channel_type = 'text'", *channel,
          server_id);
      if (!count) return http::database_error(count.error().message);
      if (*count == 0) return http::json_error(400, "Channel does not belong to this server");
      changes.patch_notes_channel_id = channel;
    } else {
      changes.patch_notes_channel_id = std::optional<std::string>{};
    }
  }
  if (body->events_enabled) {
    if (auto allowed = db::require_permission(pool, caller.user_id, server_id, db::ADMINISTRATOR); !allowed) {
      return http::refusal_response(allowed.error());
    }
    changes.events_enabled = *body->events_enabled;
  }

  if (icon) {
    auto stored = store_icon(state, server_id, std::move(*icon));
    if (!stored) return std::move(stored.error());
    changes.icon = std::optional<std::string>(std::move(*stored));
  } else if (body->icon.is_null()) {
    changes.icon = std::optional<std::string>{};
  }
  if (auto failed = write_server_changes(pool, server_id, changes)) return std::move(*failed);
  if (body->icon.is_null() && state.storage) (void)state.storage->delete_image(icon_key(server_id));

  auto server = find_server(pool, server_id);
  if (!server) return http::database_error(server.error().message);
  if (!*server) return http::database_error("row not found");
  (*server)->encryption_key.reset();
  return http::json_response(200, **server);
}

http::Response delete_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = request.param("id");

  auto owner = read_owner(*state.db, server_id);
  if (!owner) return std::move(owner.error());
  if (*owner != caller.user_id) return http::json_error(403, "Only the server owner can delete this server");

  auto deleted = delete_server_rows(*state.db, server_id);
  if (!deleted) return std::move(deleted.error());

  for (const auto& member_id : deleted->member_ids) {
    state.broker->send_to_user(member_id,
                               model::WsServerMessage{model::ws_server::MemberKicked{server_id, member_id}});
    membership_sync::send_sync_warning(
        state, member_id, membership_sync::reconcile_user_subscriptions_fail_closed(state, member_id, "delete_server"));
  }
  messaging::remove_stored_attachments(state, deleted->attachment_ids);
  return http::empty(204);
}

// ---- Members ----

http::Response list_members(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = request.param("id");
  db::Pool& pool = *state.db;

  auto member = is_member(pool, caller.user_id, server_id);
  if (!member) return std::move(member.error());
  if (!*member) return not_a_member();
  auto hidden = member_access::roles_hidden_from(pool, caller.user_id, server_id);
  if (!hidden) return std::move(hidden.error());

  const http::Response fetch_failed = http::json_error(500, "Failed to fetch members");
  auto own = member_access::member_role_ids(pool, caller.user_id, server_id);
  if (!own) return fetch_failed;
  auto members = RowQuery<MemberRow>::all(
      pool,
      "SELECT u.id, u.username, u.display_name, u.avatar, u.header, u.status_text, m.joined_at "
      "FROM memberships m JOIN users u ON u.id = m.user_id WHERE m.server_id = ? ORDER BY m.joined_at ASC",
      server_id);
  if (!members) return fetch_failed;
  auto assignments =
      pool.query_all<std::string, std::string>("SELECT user_id, role_id FROM member_roles WHERE server_id = ?", server_id);
  if (!assignments) return http::database_error(assignments.error().message);

  std::unordered_map<std::string, std::vector<std::string>> roles_of;
  for (auto& [user_id, role_id] : *assignments) {
    if (db::is_role_shown(*hidden, *own, role_id)) roles_of[user_id].push_back(std::move(role_id));
  }
  std::vector<model::ServerMember> list;
  list.reserve(members->size());
  for (auto& row : *members) {
    auto roles = std::move(roles_of[std::get<0>(row)]);
    list.push_back(member_from_row(std::move(row), std::move(roles)));
  }
  return http::json_response(200, list);
}

http::Response kick_member(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = request.param("id");
  const std::string& target_id = request.param("user_id");
  db::Pool& pool = *state.db;

  if (auto allowed = db::require_permission(pool, caller.user_id, server_id, db::KICK_MEMBERS); !allowed) {
    return http::refusal_response(allowed.error());
  }
  auto owner = read_owner(pool, server_id);
  if (!owner) return std::move(owner.error());
  if (*owner == target_id) return http::json_error(403, "Cannot kick the server owner");
  if (target_id == caller.user_id) return http::json_error(400, "Cannot kick yourself");
  auto actor_position = db::get_highest_position(pool, caller.user_id, server_id);
  if (!actor_position) return http::refusal_response(actor_position.error());
  auto target_position = db::get_highest_position(pool, target_id, server_id);
  if (!target_position) return http::refusal_response(target_position.error());
  if (!db::outranks(*actor_position, *target_position)) {
    return http::json_error(403, "Cannot kick members with roles at or above your highest role");
  }

  if (!remove_membership(pool, target_id, server_id)) return http::json_error(500, "Failed to kick member");
  after_departure(state, target_id, server_id, "kick_member");
  const model::WsServerMessage kicked{model::ws_server::MemberKicked{server_id, target_id}};
  state.broker->broadcast_to_server(server_id, kicked);
  state.broker->send_to_user(target_id, kicked);
  return http::empty(204);
}

http::Response leave_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = request.param("id");

  auto owner = read_owner(*state.db, server_id);
  if (!owner) return std::move(owner.error());
  if (*owner == caller.user_id) return http::json_error(403, "Server owners cannot leave. Delete the server instead.");
  if (!remove_membership(*state.db, caller.user_id, server_id)) return http::json_error(500, "Failed to leave server");
  after_departure(state, caller.user_id, server_id, "leave_server");
  return http::empty(204);
}

http::Response update_member_roles(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = request.param("id");
  const std::string& target_id = request.param("user_id");
  auto body = http::read_json_body<model::UpdateMemberRolesRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;

  auto held = member_access::permissions_requiring(pool, caller.user_id, server_id, db::MANAGE_ROLES);
  if (!held) return std::move(held.error());
  const std::int32_t actor_position = held->highest_position;

  auto member = is_member(pool, target_id, server_id);
  if (!member) return std::move(member.error());
  if (!*member) return http::json_error(404, "User is not a member of this server");
  if (target_id != caller.user_id) {
    auto target_position = db::get_highest_position(pool, target_id, server_id);
    if (!target_position) return http::refusal_response(target_position.error());
    if (!db::outranks(actor_position, *target_position)) {
      return http::json_error(403, "Cannot modify roles of members with roles at or above your highest role");
    }
  }

  std::vector<std::string> to_store;
  for (const auto& role_id : body->role_ids) {
    auto role = pool.query_optional<std::int64_t, bool>(
        "SELECT position, is_default FROM roles WHERE id = ? AND server_id = ?", role_id, server_id);
    if (!role) return http::database_error(role.error().message);
    if (!*role) return http::json_error(400, "Role not found in this server");
    const auto [position, is_default] = **role;
    if (is_default) continue;
    if (actor_position != db::OWNER_POSITION && position >= actor_position) {
      return http::json_error(403, "Cannot assign roles at or above your highest role");
    }
    to_store.push_back(role_id);
  }

  {
    const http::Response update_failed = http::json_error(500, "Failed to update roles");
    auto tx = db::begin_immediate(pool);
    if (!tx) return update_failed;
    if (!tx->conn().execute("DELETE FROM member_roles WHERE user_id = ? AND server_id = ?", target_id, server_id)) {
      return update_failed;
    }
    for (const auto& role_id : to_store) {
      if (!tx->conn().execute("INSERT OR IGNORE INTO member_roles (user_id, server_id, role_id) VALUES (?, ?, ?)",
                              target_id, server_id, role_id)) {
        return http::json_error(500, "Failed to assign role");
      }
    }
    if (!tx->commit()) return update_failed;
  }

  membership_sync::send_sync_warning(
      state, target_id,
      membership_sync::reconcile_user_subscriptions_fail_closed(state, target_id, "update_member_roles"));
  if (auto visible = ws::load_visible_server_state(state, server_id, target_id)) {
    state.broker->send_to_user(target_id,
                               model::WsServerMessage{model::ws_server::ServerChannelsSync{
                                   server_id, std::move(visible->channels), std::move(visible->categories)}});
  } else {
    log::line(fmt::format("failed to send visible channel sync for user {} in server {}: {}", target_id, server_id,
                         visible.error()));
  }
  state.broker->broadcast_to_server(
      server_id, model::WsServerMessage{model::ws_server::MemberRoleChanged{server_id, target_id, body->role_ids}});
  return http::empty(204);
}

// ---- Invites ----

http::Response create_invite(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = request.param("id");
  auto body = http::read_json_body<model::CreateInviteRequest>(request);
  if (!body) return std::move(body.error());

  auto held = db::get_permissions(*state.db, caller.user_id, server_id);
  if (!held) return http::refusal_response(held.error());
  if (!db::holds_any(held->permissions, kInviteManagers)) return http::json_error(403, "Missing permission");
  if (body->expires_after_seconds &&
      (*body->expires_after_seconds < 1 || *body->expires_after_seconds > kMaxInviteLifetimeSeconds)) {
    return http::json_error(400, "expires_after_seconds must be between 1 and 31536000");
  }
  if (body->max_uses && *body->max_uses < 1) return http::json_error(400, "max_uses must be at least 1");

  const std::string invite_id = new_id();
  const std::string code = generate_invite_code();
  const Timestamp created = now();
  std::optional<Timestamp> expires;
  if (body->expires_after_seconds) expires = created + std::chrono::seconds(*body->expires_after_seconds);
  std::optional<std::string> expires_text;
  if (expires) expires_text = stored_now(*expires);

  auto inserted = state.db->execute(
      "INSERT INTO invites (id, server_id, code, creator_id, max_uses, uses, expires_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
      invite_id, server_id, code, caller.user_id, body->max_uses, expires_text, stored_now(created));
  if (!inserted) return http::json_error(500, "Failed to create invite");
  const model::Invite invite{invite_id, server_id, code, caller.user_id, body->max_uses, 0, expires, created};
  return http::json_response(201, invite);
}

http::Response list_invites(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = request.param("id");

  auto held = db::get_permissions(*state.db, caller.user_id, server_id);
  if (!held) return http::refusal_response(held.error());
  if (!db::holds_any(held->permissions, kInviteManagers)) return http::json_error(403, "Missing permission");
  auto rows = state.db->query_all<std::string, std::string, std::string, std::string, std::optional<std::int64_t>,
                                  std::int64_t, std::optional<std::string>, std::string, std::string>(
      "SELECT i.id, i.server_id, i.code, i.creator_id, i.max_uses, i.uses, i.expires_at, i.created_at, u.username "
      "FROM invites i JOIN users u ON u.id = i.creator_id WHERE i.server_id = ? ORDER BY i.created_at DESC",
      server_id);
  if (!rows) return http::database_error(rows.error().message);
  std::vector<model::InviteWithCreator> invites;
  invites.reserve(rows->size());
  for (auto& [id, invite_server, code, creator_id, max_uses, uses, expires_at, created_at, username] : *rows) {
    model::InviteWithCreator listed;
    static_cast<model::Invite&>(listed) = invite_record(std::move(id), std::move(invite_server), std::move(code),
                                                        std::move(creator_id), max_uses, uses, expires_at, created_at);
    listed.creator_name = std::move(username);
    invites.push_back(std::move(listed));
  }
  return http::json_response(200, invites);
}

http::Response delete_invite(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = request.param("id");
  const std::string& invite_id = request.param("invite_id");

  auto creator = state.db->query_optional<std::string>("SELECT creator_id FROM invites WHERE id = ? AND server_id = ?",
                                                       invite_id, server_id);
  if (!creator) return http::database_error(creator.error().message);
  if (!*creator) return http::json_error(404, "Invite not found");
  auto held = db::get_permissions(*state.db, caller.user_id, server_id);
  if (!held) return http::refusal_response(held.error());
  const bool own_invite = **creator == caller.user_id && db::holds_any(held->permissions, db::CREATE_INVITE);
  if (!db::holds_any(held->permissions, db::MANAGE_SERVER) && !own_invite) {
    return http::json_error(403, "Missing permission");
  }
  if (!state.db->execute("DELETE FROM invites WHERE id = ? AND server_id = ?", invite_id, server_id)) {
    return http::json_error(500, "Failed to delete invite");
  }
  return http::empty(204);
}

http::Response invite_preview(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& code = request.param("code");

  auto server = validated_invite_server(*state.db, code, state.clock.wall());
  if (!server) return std::move(server.error());
  auto member = is_member(*state.db, caller.user_id, server->server_id);
  if (!member) return std::move(member.error());
  const auto preview = json::Object()
                           .set("code", code)
                           .set("server_id", server->server_id)
                           .set("name", server->name)
                           .set("icon", server->icon)
                           .set("member_count", static_cast<long long>(server->member_count))
                           .set("already_member", *member);
  return http::json_text(200, preview.str());
}

http::Response public_invite_preview(const AppState& state, http::Request& request) {
  auto server = validated_invite_server(*state.db, request.param("code"), state.clock.wall());
  if (!server) return std::move(server.error());
  const auto preview = json::Object()
                           .set("name", server->name)
                           .set("icon", server->icon)
                           .set("member_count", static_cast<long long>(server->member_count));
  return http::json_text(200, preview.str());
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/servers", .signed_in = &list_servers},
    {.method = http::Method::post, .pattern = "/servers", .signed_in = &create_server},
    {.method = http::Method::put, .pattern = "/servers/reorder", .signed_in = &reorder_servers},
    {.method = http::Method::post, .pattern = "/servers/join", .signed_in = &join_server},
    {.method = http::Method::get, .pattern = "/invites/{code}/preview", .signed_in = &invite_preview},
    {.method = http::Method::get, .pattern = "/invites/{code}/public-preview",
     .open = &public_invite_preview},
    {.method = http::Method::patch, .pattern = "/servers/{id}", .signed_in = &update_server},
    {.method = http::Method::del, .pattern = "/servers/{id}", .signed_in = &delete_server},
    {.method = http::Method::get, .pattern = "/servers/{id}/members", .signed_in = &list_members},
    {.method = http::Method::del, .pattern = "/servers/{id}/members/me", .signed_in = &leave_server},
    {.method = http::Method::get, .pattern = "/servers/{id}/invites", .signed_in = &list_invites},
    {.method = http::Method::post, .pattern = "/servers/{id}/invites", .signed_in = &create_invite},
    {.method = http::Method::del, .pattern = "/servers/{id}/invites/{invite_id}",
     .signed_in = &delete_invite},
    {.method = http::Method::patch, .pattern = "/servers/{id}/members/{user_id}/roles",
     .signed_in = &update_member_roles},
    {.method = http::Method::del, .pattern = "/servers/{id}/members/{user_id}", .signed_in = &kick_member},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::servers
