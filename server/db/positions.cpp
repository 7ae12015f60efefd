/*
 * Opens a gap at one position in a list of siblings by adding 1 to every position at or after it.
 * Both public functions hand their own statement pair and scope to one template, which counts
 * before it updates. A database error from either statement goes back to the caller, who still has
 * to write the moved row's own position.
 */
#include "server/db/positions.hpp"

#include <utility>

namespace tovik::db {

namespace {

// The two statements of one kind of sibling list. Both bind the list's scope first, then the moved
// row's id and the position; the count binds max_position last.
struct ShiftStatements {
  std::string_view count_at_top;
  std::string_view shift;
};

constexpr ShiftStatements category_shift{
    "SELECT COUNT(*) FROM categories WHERE server_id = ? AND id != ? AND position >= ? AND position >= ?",
    "UPDATE categories SET position = position + 1 WHERE server_id = ? AND id != ? AND position >= ?"};

// IS rather than = lets a NULL category match the rows whose category_id is NULL.
constexpr ShiftStatements channel_shift{
    "SELECT COUNT(*) FROM channels WHERE server_id = ? AND category_id IS ? AND id != ? AND position >= ? "
    "AND position >= ?",
    "UPDATE channels SET position = position + 1 WHERE server_id = ? AND category_id IS ? AND id != ? AND "
    "position >= ?"};

template <class... Scope>
Result<Room> make_room(Connection& conn, const ShiftStatements& statements, std::string_view moved_id,
                       std::int64_t position, const Scope&... scope) {
  // Counts siblings already at max_position, before any write. With siblings at 0, 1 and 2 and
  // position 1, the count is 0 and the shift leaves 0, 2 and 3.
  auto at_top = conn.query_one<std::int64_t>(statements.count_at_top, scope..., moved_id, position, max_position);
  if (!at_top) return std::unexpected(std::move(at_top.error()));
  if (*at_top > 0) return Room::out_of_range;
  if (auto done = conn.execute(statements.shift, scope..., moved_id, position); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return Room::made;
}

}  // namespace

Result<Room> make_room_for_category(Connection& conn, std::string_view server_id, std::string_view category_id,
                                    std::int64_t position) {
  return make_room(conn, category_shift, category_id, position, server_id);
}

Result<Room> make_room_for_channel(Connection& conn, std::string_view server_id,
                                   std::optional<std::string_view> category, std::string_view channel_id,
                                   std::int64_t position) {
  return make_room(conn, channel_shift, channel_id, position, server_id, category);
}

}  // namespace tovik::db
