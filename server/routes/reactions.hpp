#pragma once

#include <span>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/model/messages.hpp"

namespace tovik::routes::reactions {

// PUT /channels/{channel_id}/messages/{message_id}/reactions/{emoji}
http::Response toggle_reaction(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::reactions
