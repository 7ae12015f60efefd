#pragma once

#include <span>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/model/messages.hpp"
#include "shared/time.hpp"

namespace tovik::http {
class QueryReader;
}

namespace tovik::routes::messages {

// GET /channels/{channel_id}/messages
http::Response list_messages(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /channels/{channel_id}/messages
http::Response send_message(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /channels/{channel_id}/messages/{message_id}
http::Response edit_message(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /channels/{channel_id}/messages/{message_id}
http::Response delete_message(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /channels/{channel_id}/pins
http::Response list_pinned(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /channels/{channel_id}/messages/{message_id}/pin
http::Response pin_message(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /channels/{channel_id}/messages/{message_id}/pin
http::Response unpin_message(const AppState& state, const http::Caller& caller, http::Request& request);

// The history query string: "before" (a sequence) and "limit"; other keys are ignored.
struct MessageQuery {
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> limit;

  static std::expected<MessageQuery, std::string> from_query(const http::QueryReader& reader);
};

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::messages
