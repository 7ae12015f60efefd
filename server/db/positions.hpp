#pragma once

// Positions of a server's categories and of the channels within one category: the highest position
// a row may take and the reorder shift, which makes room at a position by moving every sibling at or
// after it one place down. Run the shift inside the write transaction that then sets the moved row's
// own position:
//
//   auto tx = db::begin_immediate(pool);
//   auto room = db::make_room_for_category(tx->conn(), server_id, category_id, position);
//   if (room && *room == db::Room::out_of_range) ...            // "Category position out of range"
//   tx->conn().execute("UPDATE categories SET position = ? WHERE id = ?", position, category_id);
//
// Nothing is changed when the room cannot be made: a sibling at or after the position already holds
// the highest one, and moving it further would leave the 32-bit range the records carry.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "server/db/pool.hpp"

namespace tovik::db {

inline constexpr std::int64_t max_position = std::numeric_limits<std::int32_t>::max();

enum class Room : std::uint8_t { made, out_of_range };

// Among the server's categories other than `category_id`.
Result<Room> make_room_for_category(Connection& conn, std::string_view server_id, std::string_view category_id,
                                    std::int64_t position);

// Among the channels of `category` (nothing: those outside any category) in the server, other than
// `channel_id`.
Result<Room> make_room_for_channel(Connection& conn, std::string_view server_id,
                                   std::optional<std::string_view> category, std::string_view channel_id,
                                   std::int64_t position);

}  // namespace tovik::db
