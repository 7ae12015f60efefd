/*
 * Serves the channels of a server and the per-role permission overrides on them. Changing handlers
 * resolve the server, check permissions, write, and only then notify connected members, so a
 * failed write sends no events. Plain channel changes require MANAGE_CHANNELS and end in
 * ws::sync_connected_server_members. Override changes pass through
 * require_override_mutation_allowed, which also weighs the bits and the role's rank, and end in
 * announce_override_change. Work of several statements runs in one transaction, and its follow-up
 * waits for the commit.
 */
#include "server/routes/channels.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/auth/middleware.hpp"
#include "server/db/channel_lists.hpp"
#include "server/db/positions.hpp"
#include "server/db/rows.hpp"
#include "server/db/message_store.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/records.hpp"
#include "server/routes/member_access.hpp"
#include "server/base/validation.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/subscriptions.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/ids.hpp"
#include "shared/model/channels.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::channels {

namespace {


// The two layers of the result keep apart what callers answer differently: an error is a failed
// database step and becomes 500, while an empty optional means that no such channel exists and
// becomes 404.
db::Result<std::optional<model::Channel>> read_channel(db::Pool& pool, std::string_view channel_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Two values are bound although only one placeholder is visible here: the first one sits inside
  // db::channel_columns and takes VIEW_CHANNEL. The order of the arguments must follow that, so
  // the channel id stays last.
  auto stmt = conn->query("SELECT " + std::string(db::channel_columns) + " FROM channels c WHERE c.id = ?", db::VIEW_CHANNEL,
                          channel_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto more = stmt->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<model::Channel>{};
  return std::optional<model::Channel>{db::channel_from_row(*stmt)};
}

// False covers both an unknown category and one of another server. Callers answer 404 for either,
// so a channel cannot be filed under a foreign category.
db::Result<bool> category_in_server(db::Pool& pool, std::string_view category_id, std::string_view server_id) {
  auto count = pool.query_one<std::int64_t>("SELECT COUNT(*) FROM categories WHERE id = ? AND server_id = ?",
                                            category_id, server_id);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

// The server of a channel: 404 "Channel not found", 500 "Database error".
std::expected<std::string, http::Response> channel_server(const AppState& state, std::string_view channel_id) {
  auto server = state.db->query_optional<std::string>("SELECT server_id FROM channels WHERE id = ?", channel_id);
  if (!server) return std::unexpected(http::database_error(server.error().message));
  if (!*server) return std::unexpected(http::json_error(404, "Channel not found"));
  return std::move(**server);
}

// The view points into the given optional's string, so that string must outlive it. An empty
// optional stays empty and is bound as NULL in the queries below, which stands for the
// uncategorised channels.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Checks before any change of an override of `role_id` touching `bits`.
std::expected<void, http::Response> require_override_mutation_allowed(const AppState& state,
                                                                      std::string_view server_id,
                                                                      std::string_view channel_id,
                                                                      std::string_view user_id,
                                                                      std::string_view role_id,
                                                                      db::Permissions bits) {
  // The checks run from broad to narrow: managing channels in the server, seeing this channel,
  // then the bits, and last the role. The first that fails decides the answer.
  if (auto allowed = db::require_permission(*state.db, user_id, server_id, db::MANAGE_CHANNELS); !allowed) {
    return std::unexpected(http::refusal_response(allowed.error()));
  }
  // Managing channels in the server is not enough by itself: someone who cannot view this channel
  // cannot change its overrides either.
  if (auto viewed = db::require_channel_permission(*state.db, user_id, server_id, channel_id, db::VIEW_CHANNEL);
      !viewed) {
    return std::unexpected(http::refusal_response(viewed.error()));
  }
  if (!db::is_valid_permission_set(bits)) return std::unexpected(http::json_error(400, "Invalid permission bits"));
  // Compares with what the user holds in this channel, overrides included, not with the
  // server-wide permissions that are fetched further down for the rank.
  auto held = db::get_channel_permissions(*state.db, user_id, server_id, channel_id);
  if (!held) return std::unexpected(http::refusal_response(held.error()));
  // Every touched bit must be held. With bits 6 (binary 110) and held 2 (binary 010), bit 4 is
  // lacking and the answer is 403, even though the other bit is held.
  if (!db::is_subset_of(bits, *held)) {
    return std::unexpected(http::json_error(403, "Cannot modify channel permissions you do not hold"));
  }
  // Looking the role up together with the server rejects a role id borrowed from another server,
  // whose position would mean nothing in this ranking.
  auto role_position = state.db->query_optional<std::int64_t>(
      "SELECT position FROM roles WHERE id = ? AND server_id = ?", role_id, server_id);
  if (!role_position) return std::unexpected(http::database_error(role_position.error().message));
  if (!*role_position) return std::unexpected(http::json_error(400, "Role not found in this server"));
  auto actor = db::get_permissions(*state.db, user_id, server_id);
  if (!actor) return std::unexpected(http::refusal_response(actor.error()));
  // Holding the bits does not suffice: the user's highest role must also stand above the target
  // role. An equal position is refused as well, so members cannot change overrides of their own
  // top role.
  if (!db::outranks(actor->highest_position, static_cast<std::int32_t>(**role_position))) {
    return std::unexpected(
        http::json_error(403, "Cannot modify channel overrides for roles at or above your highest role"));
  }
  return {};
}

// The override of a role on a channel as (allow, deny), (0, 0) when there is none.
db::Result<std::pair<db::Permissions, db::Permissions>> current_override(db::Pool& pool, std::string_view channel_id,
                                                                         std::string_view role_id) {
  auto row = pool.query_optional<std::int64_t, std::int64_t>(
      "SELECT allow, deny FROM channel_overrides WHERE channel_id = ? AND role_id = ?", channel_id, role_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // No row and a stored pair of zeros look the same to callers, which suits them: in both cases
  // there are no old bits to account for.
  if (!*row) return std::pair<db::Permissions, db::Permissions>{0, 0};
  return std::pair<db::Permissions, db::Permissions>{std::get<0>(**row), std::get<1>(**row)};
}

// After an override change: subscriptions first, then the event to those who may now view the
// channel, then everyone's channel list.
void announce_override_change(const AppState& state, std::string_view server_id, std::string_view channel_id,
                              const model::WsServerMessage& message) {
  ws::reconcile_connected_server_members(state, server_id);
  ws::send_to_channel_visible_members(state, server_id, channel_id, message);
  ws::sync_connected_server_members(state, server_id);
}

}  // namespace

http::Response list_channels(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);

  // Outsiders are refused here, before visibility is worked out. A member who can see no channel
  // is a different case and gets an empty list below.
  if (auto member = member_access::require_member(*state.db, caller.user_id, server_id); !member)
    return std::move(member.error());
  auto visible = db::get_visible_channels(*state.db, caller.user_id, server_id);
  if (!visible) return http::refusal_response(visible.error());
  // Nothing visible means nothing to load, so the empty array is written directly, without taking
  // a connection.
  if (visible->empty()) return http::json_text(200, "[]");

  // Acquired only now because the helpers above work on the pool themselves; this handler holds no
  // connection of its own while they run.
  auto conn = state.db->acquire();
  if (!conn) return http::database_error(conn.error().message);
  auto channels = db::load_listed_channels(*conn, server_id, *visible);
  if (!channels) return http::database_error(channels.error().message);
  return http::json_response(200, *channels);
}

http::Response create_channel(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::CreateChannelRequest>(request);
  if (!body) return std::move(body.error());

  if (auto allowed = db::require_permission(*state.db, caller.user_id, server_id, db::MANAGE_CHANNELS); !allowed) {
    return http::refusal_response(allowed.error());
  }
  if (auto valid = validation::validate_name(body->name, "Channel name"); !valid) return http::refusal_response(valid.error());
  // A missing category is fine and makes an uncategorised channel. A named one must belong to this
  // server.
  if (body->category_id) {
    auto found = category_in_server(*state.db, *body->category_id, server_id);
    if (!found) return http::failure("Failed to create channel", found.error().message);
    if (!*found) return http::json_error(404, "Category not found");
  }

  model::Channel channel;
  channel.id = new_id();
  channel.server_id = server_id;
  channel.name = body->name;
  channel.topic = body->topic;
  channel.category_id = body->category_id;
  // A body that names no type creates a text channel.
  channel.channel_type = body->channel_type.value_or(model::ChannelType::text);
  channel.created_at = state.clock.wall();

  // Positions are counted per category. IS is used because it also matches NULL: with = the
  // uncategorised channels would match no row, and each new one would be placed at 0.
  auto highest = state.db->query_one<std::optional<std::int64_t>>(
      "SELECT MAX(position) FROM channels WHERE server_id = ? AND category_id IS ?", server_id,
      as_view(body->category_id));
  const std::optional<std::int64_t> top = highest ? *highest : std::nullopt;
  // Refusing at the limit keeps the next position within db::max_position and thereby the
  // narrowing cast below within range.
  if (top && *top >= db::max_position) return http::json_error(400, "Channel position out of range");
  // The new channel goes last in its category: with a top position of 6 it gets 7, and in an empty
  // category it gets 0.
  channel.position = top ? static_cast<std::int32_t>(*top + 1) : 0;

  // The type is stored by its wire name and the time as formatted text, not as the enum's number
  // or the raw clock value.
  auto inserted = state.db->execute(
      "INSERT INTO channels (id, server_id, name, topic, category_id, created_at, channel_type, position) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      channel.id, channel.server_id, channel.name, channel.topic, channel.category_id,
      format_stored_timestamp(channel.created_at), model::wire_name(channel.channel_type), channel.position);
  if (!inserted) return http::failure("Failed to create channel", inserted.error().message);

  ws::sync_connected_server_members(state, server_id);
  return http::json_response(201, channel);
}

http::Response update_channel(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  auto body = http::read_json_body<model::UpdateChannelRequest>(request);
  if (!body) return std::move(body.error());

  // The path names only the channel, so it must be read first to learn which server's permissions
  // count. The copy also becomes the answer, updated field by field below.
  auto found = read_channel(*state.db, channel_id);
  if (!found) return http::database_error(found.error().message);
  if (!*found) return http::json_error(404, "Channel not found");
  model::Channel channel = std::move(**found);

  if (auto allowed = db::require_permission(*state.db, caller.user_id, channel.server_id, db::MANAGE_CHANNELS);
      !allowed) {
    return http::refusal_response(allowed.error());
  }
  // Name and category are both checked before the transaction opens, so a bad request is refused
  // before any field has been written.
  if (body->name) {
    if (auto valid = validation::validate_name(*body->name, "Channel name"); !valid) return http::refusal_response(valid.error());
  }
  // Only a real category needs the lookup. The writes below ask given() instead, which also covers
  // a field sent in order to clear the stored value: a channel can so be taken out of its
  // category, while a field left out stays untouched.
  if (body->category_id.has_value()) {
    auto in_server = category_in_server(*state.db, body->category_id.value(), channel.server_id);
    if (!in_server) return http::failure("Failed to update channel", in_server.error().message);
    if (!*in_server) return http::json_error(404, "Category not found");
  }

  {
    // One transaction for up to three updates: if the topic fails after the name was written, the
    // return skips the commit, and the request does not end with half of its changes committed.
    auto tx = db::begin_immediate(*state.db);
    if (!tx) return http::failure("Failed to start channel update", tx.error().message);
    auto& conn = tx->conn();
    if (body->name) {
      if (auto done = conn.execute("UPDATE channels SET name = ? WHERE id = ?", *body->name, channel_id); !done) {
        return http::failure("Failed to update channel", done.error().message);
      }
      // The copy changes before the commit, which does no harm: it is sent only after the commit
      // has succeeded.
      channel.name = *body->name;
    }
    if (body->topic.given()) {
      if (auto done = conn.execute("UPDATE channels SET topic = ? WHERE id = ?", body->topic.new_value(), channel_id);
          !done) {
        return http::failure("Failed to update channel", done.error().message);
      }
      channel.topic = body->topic.new_value();
    }
    if (body->category_id.given()) {
      if (auto done = conn.execute("UPDATE channels SET category_id = ? WHERE id = ?", body->category_id.new_value(),
                                   channel_id);
          !done) {
        return http::failure("Failed to update channel", done.error().message);
      }
      channel.category_id = body->category_id.new_value();
    }
    if (auto done = tx->commit(); !done) return http::failure("Failed to commit channel update", done.error().message);
  }

  // Also runs for a body that changes nothing; the answer is then the channel as it was read.
  ws::sync_connected_server_members(state, channel.server_id);
  return http::json_response(200, channel);
}

http::Response reorder_channel(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::ReorderChannelRequest>(request);
  if (!body) return std::move(body.error());

  if (auto allowed = db::require_permission(*state.db, caller.user_id, server_id, db::MANAGE_CHANNELS); !allowed) {
    return http::refusal_response(allowed.error());
  }
  // Channel and category are each looked up together with the server from the path, for which the
  // permission was checked. A foreign id of either kind ends in 404.
  auto channel_count = state.db->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM channels WHERE id = ? AND server_id = ?", body->channel_id, server_id);
  if (!channel_count) return http::failure("Failed to reorder", channel_count.error().message);
  if (*channel_count == 0) return http::json_error(404, "Channel not found");
  if (body->category_id) {
    auto found = category_in_server(*state.db, *body->category_id, server_id);
    if (!found) return http::failure("Failed to reorder", found.error().message);
    if (!*found) return http::json_error(404, "Category not found");
  }

  {
    // Looks into the body, which lives until the handler returns. The same value, possibly NULL,
    // goes both to the helper that makes room and to the update, so room is made in the category
    // where the channel lands.
    const auto category = as_view(body->category_id);
    auto tx = db::begin_immediate(*state.db);
    if (!tx) return http::failure("Failed to reorder", tx.error().message);
    auto& conn = tx->conn();
    // Room is made before the channel is placed, and both steps become visible with one commit.
    // When the positions would run out of range, the return below leaves before the commit, so the
    // old order stays.
    auto room = db::make_room_for_channel(conn, server_id, category, body->channel_id, body->position);
    if (!room) return http::failure("Failed to reorder", room.error().message);
    if (*room == db::Room::out_of_range) return http::json_error(400, "Channel position out of range");
    // Sets category and position together, so a move to another category and a move within one are
    // the same operation.
    if (auto done = conn.execute("UPDATE channels SET category_id = ?, position = ? WHERE id = ? AND server_id = ?",
                                 category, body->position, body->channel_id, server_id);
        !done) {
      return http::failure("Failed to reorder", done.error().message);
    }
    if (auto done = tx->commit(); !done) return http::failure("Failed to reorder", done.error().message);
  }

  ws::sync_connected_server_members(state, server_id);
  return http::empty(204);
}

http::Response delete_channel(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");

  // Fetched before the deletion because the event and the sync at the end still need the server,
  // and the channel's row is gone by then.
  auto server_id = channel_server(state, channel_id);
  if (!server_id) return std::move(server_id.error());
  if (auto allowed = db::require_permission(*state.db, caller.user_id, *server_id, db::MANAGE_CHANNELS); !allowed) {
    return http::refusal_response(allowed.error());
  }

  // Declared outside the block so that the ids outlive the transaction and the stored files can be
  // dealt with after it.
  std::vector<std::string> attachment_ids;
  {
    auto tx = db::begin_immediate(*state.db);
    if (!tx) return http::failure("Failed to start channel deletion", tx.error().message);
    auto& conn = tx->conn();
    // Deletes the channel with what hangs on it and hands back the ids of the attachments, which
    // could no longer be looked up once their rows are gone.
    auto ids = db::cascade_delete_channel(conn, channel_id);
    if (!ids) return http::failure("Failed to delete channel", ids.error().message);
    // A server may name this channel as its AFK or patch notes channel. Both references are
    // cleared in the same transaction, so no server keeps pointing at a channel that is gone. A
    // server that names another channel matches neither statement.
    for (const char* unlink : {"UPDATE servers SET afk_channel_id = NULL WHERE afk_channel_id = ?",
                               "UPDATE servers SET patch_notes_channel_id = NULL WHERE patch_notes_channel_id = ?"}) {
      if (auto done = conn.execute(unlink, channel_id); !done) {
        return http::failure("Failed to delete channel", done.error().message);
      }
    }
    if (auto done = tx->commit(); !done)
      return http::failure("Failed to commit channel deletion", done.error().message);
    // Filled only once the commit has succeeded; the failing paths have returned by then.
    attachment_ids = std::move(*ids);
  }

  // Stored files cannot be rolled back with the database, so they are removed only after the
  // commit. Done earlier, a failed commit would leave messages whose attachments are missing.
  messaging::remove_stored_attachments(state, attachment_ids);
  state.broker->broadcast_to_server(*server_id, model::ws_server::ChannelDeleted{*server_id, channel_id});
  ws::sync_connected_server_members(state, *server_id);
  return http::empty(204);
}

http::Response list_channel_overrides(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");

  auto server_id = channel_server(state, channel_id);
  if (!server_id) return std::move(server_id.error());
  if (auto allowed = db::require_permission(*state.db, caller.user_id, *server_id, db::MANAGE_CHANNELS); !allowed) {
    return http::refusal_response(allowed.error());
  }
  // Both permissions are needed even for reading: a channel manager who cannot view this channel
  // does not learn which roles have overrides on it.
  if (auto viewed = db::require_channel_permission(*state.db, caller.user_id, *server_id, channel_id,
                                                   db::VIEW_CHANNEL);
      !viewed) {
    return http::refusal_response(viewed.error());
  }
  auto rows = state.db->query_all<std::string, std::string, std::int64_t, std::int64_t>(
      "SELECT channel_id, role_id, allow, deny FROM channel_overrides WHERE channel_id = ?", channel_id);
  if (!rows) return http::database_error(rows.error().message);
  std::vector<model::ChannelOverride> overrides;
  overrides.reserve(rows->size());
  // Bound by non-const reference so that the strings can be moved out of the rows, which are not
  // used again.
  for (auto& [channel, role, allow, deny] : *rows) {
    overrides.push_back(model::ChannelOverride{std::move(channel), std::move(role), allow, deny});
  }
  return http::json_response(200, overrides);
}

http::Response set_channel_override(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  const std::string& role_id = request.param("role_id");
  auto body = http::read_json_body<model::UpdateChannelOverrideRequest>(request);
  if (!body) return std::move(body.error());

  auto server_id = channel_server(state, channel_id);
  if (!server_id) return std::move(server_id.error());
  // The role comes twice in this request. Requiring a match means that the role checked, the role
  // stored and the role announced are the same one.
  if (body->role_id != role_id) return http::json_error(400, "Role id in path and body must match");
  // Allow and deny must not overlap: allow 6 with deny 2 shares bit 2 and is refused, while allow
  // 4 with deny 2 passes.
  if ((body->allow & body->deny) != 0) return http::json_error(400, "A permission cannot be both allowed and denied");

  // The bits of the override being replaced count too: clearing a bit is changing it.
  auto existing = current_override(*state.db, channel_id, role_id);
  if (!existing) return http::database_error(existing.error().message);
  // Has to be worked out before the upsert, which overwrites the old pair.
  const auto bits = db::override_change_bits(existing->first, existing->second, body->allow, body->deny);
  if (auto allowed = require_override_mutation_allowed(state, *server_id, channel_id, caller.user_id, role_id, bits);
      !allowed) {
    return std::move(allowed.error());
  }

  // Creates the override or replaces it whole; old and new bits are not merged. A stored (5, 0)
  // followed by a request for (1, 2) ends as (1, 2), so bit 4 is cleared because the request
  // leaves it out.
  auto stored = state.db->execute(
      "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (channel_id, role_id) DO UPDATE SET allow = excluded.allow, deny = excluded.deny",
      channel_id, role_id, body->allow, body->deny);
  if (!stored) return http::failure("Failed to set channel override", stored.error().message);

  announce_override_change(state, *server_id, channel_id,
                           model::ws_server::ChannelOverrideUpdated{channel_id, role_id, body->allow, body->deny});
  return http::empty(204);
}

http::Response delete_channel_override(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  const std::string& role_id = request.param("role_id");

  auto server_id = channel_server(state, channel_id);
  if (!server_id) return std::move(server_id.error());
  auto existing = current_override(*state.db, channel_id, role_id);
  if (!existing) return http::database_error(existing.error().message);
  // Removing an override changes every bit it set, allowed or denied. With allow 4 and deny 1 the
  // caller must hold both bits of 5; otherwise someone could lift a denial of a permission they
  // lack.
  if (auto allowed = require_override_mutation_allowed(state, *server_id, channel_id, caller.user_id, role_id,
                                                       existing->first | existing->second);
      !allowed) {
    return std::move(allowed.error());
  }
  // Deleting a row that does not exist is no error in SQL, so a role without an override does not
  // lead to a 404 here.
  if (auto done =
          state.db->execute("DELETE FROM channel_overrides WHERE channel_id = ? AND role_id = ?", channel_id, role_id);
      !done) {
    return http::failure("Failed to delete channel override", done.error().message);
  }

  announce_override_change(state, *server_id, channel_id,
                           model::ws_server::ChannelOverrideDeleted{channel_id, role_id});
  return http::empty(204);
}

namespace {

// The two listings are marked for the I/O thread; the handlers that write leave the field at its
// default.
const http::Route rows[] = {
    {.route = model::route("channels.list"), .signed_in = &list_channels, .runs = http::Runs::io_thread},
    {.route = model::route("channels.create"), .signed_in = &create_channel},
    {.route = model::route("channels.reorder"), .signed_in = &reorder_channel},
    {.route = model::route("channels.update"), .signed_in = &update_channel},
    {.route = model::route("channels.delete"), .signed_in = &delete_channel},
    {.route = model::route("channels.listOverrides"),
     .signed_in = &list_channel_overrides, .runs = http::Runs::io_thread},
    {.route = model::route("channels.setOverride"), .signed_in = &set_channel_override},
    {.route = model::route("channels.deleteOverride"), .signed_in = &delete_channel_override},
};

}  // namespace

// The span refers to the static table above and copies nothing.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::channels
