#pragma once

// What a member sees of a server's channels and categories, given the channels he may view
// (get_visible_channels): the channel list and the category list that the routes answer and the
// visibility sync sends, read the same way for both.
//
//   auto visible = db::get_visible_channels(pool, user_id, server_id);
//   auto channels = db::load_listed_channels(conn, server_id, *visible);
//   auto categories = db::load_listed_categories(conn, server_id, *visible);

#include <string>
#include <string_view>
#include <vector>

#include "server/db/pool.hpp"
#include "shared/model/channels.hpp"

namespace tovik::db {

// The channels of the server among `channel_ids`, each with its last message sequence, ordered by
// position and then creation.
Result<std::vector<model::Channel>> load_listed_channels(Connection& conn, std::string_view server_id,
                                                         const std::vector<std::string>& channel_ids);

// The server's categories that hold no channel at all or at least one of `channel_ids`, ordered by
// position and then creation.
Result<std::vector<model::Category>> load_listed_categories(Connection& conn, std::string_view server_id,
                                                            const std::vector<std::string>& channel_ids);

}  // namespace tovik::db
