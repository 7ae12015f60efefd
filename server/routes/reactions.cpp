/*
 * Checks the emoji and the caller's view of the channel, leaves the toggle itself to
 * messaging::change_reaction and answers with the resulting reactions.
 */
#include "server/routes/reactions.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "server/auth/middleware.hpp"
#include "server/db/channel_access.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/reactions.hpp"
#include "shared/ids.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::reactions {

http::Response toggle_reaction(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  const std::string& message_id = request.param("message_id");
  const std::string& emoji = request.param("emoji");

  // Needs only the text from the path, so a bad emoji is refused before the access lookup.
  if (!messaging::is_valid_emoji(emoji)) return http::json_error(400, "Invalid emoji");
  auto access =
      db::verify_channel_access_with_permission(*state.db, channel_id, caller.user_id, db::VIEW_CHANNEL);
  if (!access) return http::refusal_response(access.error());

  // The access check covers channel_id alone, so both ids go along, and a refusal from here
  // becomes the answer.
  auto outcome =
      messaging::change_reaction(state, message_id, channel_id, caller.user_id, emoji,
                                messaging::ReactionChange::toggle, true);
  if (!outcome) return http::refusal_response(outcome.error());
  return http::json_response(200, outcome->reactions);
}

namespace {

// The shared route must carry the three parameters the handler reads.
const http::Route rows[] = {
    {.route = model::route("reactions.toggle"), .signed_in = &toggle_reaction},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::reactions
