/*
 * Serves the categories of a server: listing, creating, renaming, reordering and deleting them.
 * The changing handlers share one path: find the server, require MANAGE_CHANNELS in it, write, and
 * then call ws::sync_connected_server_members. That sync comes after the write or commit has
 * succeeded, so a failed request announces nothing. Requests that carry only a category id look up
 * its server first, because permissions are held per server. Listing needs membership alone and
 * changes nothing.
 */
#include "server/routes/categories.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/auth/middleware.hpp"
#include "server/db/channel_lists.hpp"
#include "server/db/positions.hpp"
#include "server/db/rows.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/records.hpp"
#include "server/routes/member_access.hpp"
#include "server/base/validation.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/ids.hpp"
#include "shared/model/channels.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::categories {

namespace {


// Takes the columns in the order in which update_category selects them. The position arrives as 64
// bits and is narrowed to 32 for the model, so a stored position has to fit that range.
model::Category category_from_row(const std::string& id, const std::string& server_id, const std::string& name,
                                  std::int64_t position, const std::string& created_at) {
  return model::Category{id, server_id, name, static_cast<std::int32_t>(position), db::parse_dt(created_at)};
}

}  // namespace

http::Response list_categories(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);

  // Membership comes first, so someone outside the server is turned away before channels or
  // categories are read.
  if (auto member = member_access::require_member(*state.db, caller.user_id, server_id); !member)
    return std::move(member.error());
  auto visible = db::get_visible_channels(*state.db, caller.user_id, server_id);
  if (!visible) return http::refusal_response(visible.error());

  // Acquired after the two helpers above, which take the pool themselves, so this handler holds no
  // connection of its own while they run.
  auto conn = state.db->acquire();
  if (!conn) return http::database_error(conn.error().message);
  // The loader is given the caller's visible channels, so the listing can depend on what this
  // member may see.
  auto categories = db::load_listed_categories(*conn, server_id, *visible);
  if (!categories) return http::database_error(categories.error().message);
  return http::json_response(200, *categories);
}

http::Response create_category(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::CreateCategoryRequest>(request);
  if (!body) return std::move(body.error());

  // Checked before the name, so a caller without the permission gets that refusal whatever the
  // body's name looks like.
  if (auto allowed = db::require_permission(*state.db, caller.user_id, server_id, db::MANAGE_CHANNELS); !allowed) {
    return http::refusal_response(allowed.error());
  }
  if (auto valid = validation::validate_name(body->name, "Category name"); !valid) return http::refusal_response(valid.error());

  // MAX without GROUP BY yields one row even for a server without categories, with NULL in it.
  // That is why query_one reads an optional instead of expecting a missing row.
  auto highest = state.db->query_one<std::optional<std::int64_t>>(
      "SELECT MAX(position) FROM categories WHERE server_id = ?", server_id);
  if (!highest) return http::database_error(highest.error().message);
  // Refusing at the limit itself keeps the highest position plus one, computed below, from passing
  // db::max_position.
  if (*highest && **highest >= db::max_position) return http::json_error(400, "Category position out of range");

  // A new category goes last: with a highest position of 4 it gets 5. The first category of a
  // server gets 1, whereas the first channel of a category starts at 0.
  model::Category category{new_id(), server_id, body->name,
                           *highest ? static_cast<std::int32_t>(**highest + 1) : 1, state.clock.wall()};
  auto inserted = state.db->execute(
      "INSERT INTO categories (id, server_id, name, position, created_at) VALUES (?, ?, ?, ?, ?)", category.id,
      category.server_id, category.name, category.position, format_stored_timestamp(category.created_at));
  if (!inserted) return http::failure("Failed to create category", inserted.error().message);

  ws::sync_connected_server_members(state, server_id);
  return http::json_response(201, category);
}

http::Response update_category(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& category_id = request.param("category_id");
  auto body = http::read_json_body<model::UpdateCategoryRequest>(request);
  if (!body) return std::move(body.error());

  // The path names only the category, so its row has to be read before the permission check can
  // know the server. An unknown id therefore answers 404 before any permission is looked at.
  auto row = state.db->query_optional<std::string, std::string, std::string, std::int64_t, std::string>(
      "SELECT id, server_id, name, position, created_at FROM categories WHERE id = ?", category_id);
  if (!row) return http::database_error(row.error().message);
  if (!*row) return http::json_error(404, "Category not found");
  // These names refer into the row, which must stay alive and unchanged until the sync at the end
  // has used server_id.
  const auto& [id, server_id, name, position, created_at] = **row;
  model::Category category = category_from_row(id, server_id, name, position, created_at);

  if (auto allowed = db::require_permission(*state.db, caller.user_id, server_id, db::MANAGE_CHANNELS); !allowed) {
    return http::refusal_response(allowed.error());
  }
  // A body without a name writes nothing, yet still runs the sync and answers 200 with the
  // category as stored.
  if (body->name) {
    if (auto valid = validation::validate_name(*body->name, "Category name"); !valid) {
      return http::refusal_response(valid.error());
    }
    if (auto done = state.db->execute("UPDATE categories SET name = ? WHERE id = ?", *body->name, category_id); !done) {
      return http::failure("Failed to update category", done.error().message);
    }
    // Mirrors the write in the copy, so the answer shows the new name without a second read.
    category.name = *body->name;
  }

  ws::sync_connected_server_members(state, server_id);
  return http::json_response(200, category);
}

http::Response reorder_category(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::ReorderCategoryRequest>(request);
  if (!body) return std::move(body.error());

  if (auto allowed = db::require_permission(*state.db, caller.user_id, server_id, db::MANAGE_CHANNELS); !allowed) {
    return http::refusal_response(allowed.error());
  }
  // Both ids must match: a category of another server counts as 0 and gets the same 404 as one
  // that does not exist.
  auto found = state.db->query_one<std::int64_t>("SELECT COUNT(*) FROM categories WHERE id = ? AND server_id = ?",
                                                 body->category_id, server_id);
  if (!found) return http::failure("Failed to reorder", found.error().message);
  if (*found == 0) return http::json_error(404, "Category not found");

  {
    // Shifting the neighbours and placing the category share one transaction. The returns inside
    // the block, the out of range answer among them, leave without a commit, so no half-made order
    // is committed.
    auto tx = db::begin_immediate(*state.db);
    if (!tx) return http::failure("Failed to reorder", tx.error().message);
    auto& conn = tx->conn();
    auto room = db::make_room_for_category(conn, server_id, body->category_id, body->position);
    if (!room) return http::failure("Failed to reorder", room.error().message);
    if (*room == db::Room::out_of_range) return http::json_error(400, "Category position out of range");
    if (auto done = conn.execute("UPDATE categories SET position = ? WHERE id = ?", body->position, body->category_id);
        !done) {
      return http::failure("Failed to reorder", done.error().message);
    }
    if (auto done = tx->commit(); !done) return http::failure("Failed to reorder", done.error().message);
  }

  // Runs outside the block, when the transaction object is already gone and the new order is
  // committed.
  ws::sync_connected_server_members(state, server_id);
  return http::empty(204);
}

http::Response delete_category(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& category_id = request.param("category_id");

  auto server = state.db->query_optional<std::string>("SELECT server_id FROM categories WHERE id = ?", category_id);
  if (!server) return http::database_error(server.error().message);
  if (!*server) return http::json_error(404, "Category not found");
  // Kept for the steps after the delete, when the category's row can no longer tell which server
  // it belonged to.
  const std::string server_id = std::move(**server);
  if (auto allowed = db::require_permission(*state.db, caller.user_id, server_id, db::MANAGE_CHANNELS); !allowed) {
    return http::refusal_response(allowed.error());
  }

  {
    auto tx = db::begin_immediate(*state.db);
    if (!tx) return http::failure("Failed to start category deletion", tx.error().message);
    auto& conn = tx->conn();
    // Channels outlive their category: they are detached first and become uncategorised, so none
    // points at a category that is gone. Sharing the transaction with the delete keeps channels
    // from losing a category that then stays.
    if (auto done = conn.execute("UPDATE channels SET category_id = NULL WHERE category_id = ?", category_id); !done) {
      return http::failure("Failed to detach category from channels", done.error().message);
    }
    if (auto done = conn.execute("DELETE FROM categories WHERE id = ?", category_id); !done)
      return http::failure("Failed to delete category", done.error().message);
    if (auto done = tx->commit(); !done)
      return http::failure("Failed to commit category deletion", done.error().message);
  }

  // Sent after the commit, so clients do not hear of a deletion that failed. The event goes to the
  // server as a whole.
  state.broker->broadcast_to_server(server_id, model::ws_server::CategoryDeleted{server_id, category_id});
  ws::sync_connected_server_members(state, server_id);
  return http::empty(204);
}

namespace {

// Only the listing is marked for the I/O thread. The handlers that write leave the field at its
// default.
const http::Route rows[] = {
    {.route = model::route("categories.list"), .signed_in = &list_categories, .runs = http::Runs::io_thread},
    {.route = model::route("categories.create"), .signed_in = &create_category},
    {.route = model::route("categories.reorder"), .signed_in = &reorder_category},
    {.route = model::route("categories.update"), .signed_in = &update_category},
    {.route = model::route("categories.delete"), .signed_in = &delete_category},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::categories
