/*
 * Stores and reads one user's arrangement of servers and folders, held in the memberships and
 * server_folders tables. A PUT is parsed, accepted or refused as a whole by check_layout, written
 * by write_layout, then read back through fetch_layout, which also answers the GET. The check must
 * run before the write: write_layout tests neither membership nor ownership itself, and it needs
 * the folder ids the check returns to know which folders to delete. The functions share no state
 * but the database, and every statement is bound to the caller's user id.
 */
#include "server/routes/layout.hpp"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "shared/ids.hpp"
#include "shared/time.hpp"

namespace tovik::routes::layout {

namespace {

// The refusals of a layout in their order; the ids of the user's folders when it may be saved.
std::expected<std::unordered_set<std::string>, http::Response> check_layout(db::Pool& pool, std::string_view user_id,
                                                                           const PutLayoutRequest& body) {
  // Loaded once, so that each listed server is tested against a set in memory rather than by a
  // query of its own.
  auto member_rows = pool.query_all<std::string>("SELECT server_id FROM memberships WHERE user_id = ?", user_id);
  if (!member_rows) return std::unexpected(http::database_error(member_rows.error().message));
  const std::unordered_set<std::string> member_of(member_rows->begin(), member_rows->end());
  std::unordered_set<std::string> seen;
  // Serves top-level servers and those inside folders with one shared `seen`, so a server listed
  // both alone and in a folder counts as a duplicate too. Membership is tested first: a foreign
  // server listed twice gets the 403, not the 400. Servers that the body leaves out are not
  // refused.
  const auto check_server = [&](const std::string& server_id) -> std::optional<http::Response> {
    if (!member_of.contains(server_id)) return http::json_error(403, "Not a member of that server");
    if (!seen.insert(server_id).second) return http::json_error(400, "Server appears more than once in layout");
    return std::nullopt;
  };
  for (const auto& item : body.items) {
    if (const auto* server = std::get_if<LayoutItem::Server>(&item.kind)) {
      if (auto refused = check_server(server->server_id)) return std::unexpected(std::move(*refused));
      continue;
    }
    for (const auto& server_id : std::get<LayoutItem::Folder>(item.kind).server_ids) {
      if (auto refused = check_server(server_id)) return std::unexpected(std::move(*refused));
    }
  }

  auto folder_rows = pool.query_all<std::string>("SELECT id FROM server_folders WHERE user_id = ?", user_id);
  if (!folder_rows) return std::unexpected(http::database_error(folder_rows.error().message));
  const std::unordered_set<std::string> own_folders(folder_rows->begin(), folder_rows->end());
  for (const auto& item : body.items) {
    const auto* folder = std::get_if<LayoutItem::Folder>(&item.kind);
    // Only a folder with both an id and at least one server has to be the user's. One without an
    // id is yet to be created, and an empty one is skipped by write_layout, so an unknown id there
    // has no effect.
    if (folder && folder->folder_id && !folder->server_ids.empty() && !own_folders.contains(*folder->folder_id)) {
      return std::unexpected(http::json_error(403, "Folder not found"));
    }
  }
  return own_folders;
}

// Places every listed server, renames or creates the listed folders, deletes the user's others and
// clears memberships left in a deleted folder, in one transaction, or the first step that failed. A new
// folder is stamped `now`.
db::Result<void> write_layout(db::Pool& pool, const std::string& user_id, const PutLayoutRequest& body,
                              const std::unordered_set<std::string>& own_folders, Timestamp now) {
  // Every early return below leaves before commit() is reached, so a step that fails must not let
  // the earlier ones stand.
  auto tx = db::begin_immediate(pool);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto& conn = tx->conn();
  const std::string created_at = format_stored_timestamp(now);
  // One counter runs over the whole rail, in and out of folders, while a folder's position is its
  // index in body.items. For the items A, folder F with B and C, then D, the servers get A 0, B 1,
  // C 2, D 3, and F gets 1.
  std::int64_t server_position = 0;
  std::unordered_set<std::string> kept_folders;
  // An absent folder id is stored as NULL, which takes a server out of the folder it was in.
  const auto place = [&](const std::string& server_id, const std::optional<std::string>& folder_id) {
    return conn.execute("UPDATE memberships SET position = ?, folder_id = ? WHERE user_id = ? AND server_id = ?",
                        server_position++, folder_id, user_id, server_id);
  };

  for (std::size_t index = 0; index < body.items.size(); ++index) {
    const auto& item = body.items[index];
    if (const auto* server = std::get_if<LayoutItem::Server>(&item.kind)) {
      if (auto done = place(server->server_id, std::nullopt); !done) return std::unexpected(std::move(done.error()));
      continue;
    }
    const auto& folder = std::get<LayoutItem::Folder>(item.kind);
    // An emptied folder is not added to kept_folders, so the deletion loop below removes it if the
    // user has it.
    if (folder.server_ids.empty()) continue;
    std::string folder_id;
    if (folder.folder_id) {
      folder_id = *folder.folder_id;
      if (auto done = conn.execute("UPDATE server_folders SET name = ?, position = ? WHERE id = ? AND user_id = ?",
                                   folder.name, static_cast<std::int64_t>(index), folder_id, user_id);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
    } else {
      // The id is made here because the memberships placed below must refer to it; the row is
      // inserted before them.
      folder_id = new_id();
      if (auto done = conn.execute(
              "INSERT INTO server_folders (id, user_id, name, position, created_at) VALUES (?, ?, ?, ?, ?)", folder_id,
              user_id, folder.name, static_cast<std::int64_t>(index), created_at);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    for (const auto& server_id : folder.server_ids) {
      if (auto done = place(server_id, folder_id); !done) return std::unexpected(std::move(done.error()));
    }
    // Moved from only now, after the last place() that reads it.
    kept_folders.insert(std::move(folder_id));
  }
  // own_folders was read before this transaction and so holds none of the folders created above.
  // With F and G owned and only F listed with servers, G is deleted.
  for (const auto& folder_id : own_folders) {
    if (kept_folders.contains(folder_id)) continue;
    if (auto done = conn.execute("DELETE FROM server_folders WHERE id = ? AND user_id = ?", folder_id, user_id);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // Listed servers already got their folder from place(), so this reaches those the body left out
  // whose folder is gone: they return to the top level and keep their old position. It has to
  // follow the deletions, since the subquery looks for the folders that remain.
  if (auto done = conn.execute("UPDATE memberships SET folder_id = NULL WHERE user_id = ? AND folder_id IS NOT NULL "
                               "AND folder_id NOT IN (SELECT id FROM server_folders WHERE user_id = ?)",
                               user_id, user_id);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return tx->commit();
}

}  // namespace

// Positions can tie, for instance when a server left out of a saved layout keeps its old number;
// the creation or joining time then settles the order.
std::expected<model::ServerLayout, http::Response> fetch_layout(db::Pool& pool, std::string_view user_id) {
  auto folders = pool.query_all<std::string, std::optional<std::string>, std::int64_t>(
      "SELECT id, name, position FROM server_folders WHERE user_id = ? ORDER BY position ASC, created_at ASC", user_id);
  if (!folders) return std::unexpected(http::database_error(folders.error().message));
  auto memberships = pool.query_all<std::string, std::int64_t, std::optional<std::string>>(
      "SELECT server_id, position, folder_id FROM memberships WHERE user_id = ? ORDER BY position ASC, joined_at ASC",
      user_id);
  if (!memberships) return std::unexpected(http::database_error(memberships.error().message));

  model::ServerLayout layout;
  for (auto& [id, name, position] : *folders) layout.folders.push_back({std::move(id), std::move(name), position});
  for (auto& [server_id, position, folder_id] : *memberships) {
    layout.memberships.push_back({std::move(server_id), position, std::move(folder_id)});
  }
  return layout;
}

http::Response get_layout(const AppState& state, const http::Caller& caller, http::Request&) {
  auto layout = fetch_layout(*state.db, caller.user_id);
  if (!layout) return std::move(layout.error());
  return http::json_response(200, *layout);
}

http::Response put_layout(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<PutLayoutRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;
  const std::string& user_id = caller.user_id;
  auto own_folders = check_layout(pool, user_id, *body);
  if (!own_folders) return std::move(own_folders.error());
  if (auto done = write_layout(pool, user_id, *body, *own_folders, state.clock.wall()); !done) {
    return http::failure("Failed to save layout", done.error().message);
  }

  // Reading back gives the client what its body could not hold: the ids of new folders and the
  // servers it left out.
  auto layout = fetch_layout(pool, user_id);
  if (!layout) return std::move(layout.error());
  return http::json_response(200, *layout);
}

namespace {

const http::Route rows[] = {
    {.route = model::route("servers.getLayout"), .signed_in = &get_layout, .runs = http::Runs::io_thread},
    {.route = model::route("servers.saveLayout"), .signed_in = &put_layout},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::layout
