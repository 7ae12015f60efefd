#pragma once

// Reactions on messages: the emoji rule, the per-message list and the one change both the reaction
// route and the gateway's reaction frames make.
//
//   auto changed = messaging::change_reaction(state, message_id, channel_id, user_id, emoji,
//                                             messaging::ReactionChange::add, false);
//   if (!changed) return http::refusal_response(changed.error());   // or an "error" frame

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/base/refusal.hpp"
#include "shared/model/messages.hpp"

namespace tovik::messaging {

inline constexpr std::size_t max_emoji_bytes = 32;
inline constexpr std::size_t max_reactions_per_user = 20;

// 1 to 32 bytes of UTF-8 without white space or control characters.
bool is_valid_emoji(std::string_view emoji);

// (emoji, user id) in creation order.
using ReactionPair = std::pair<std::string, std::string>;

// One entry per distinct emoji (byte-wise), in order of first use; users in input order.
std::vector<model::MessageReaction> aggregate_reactions(std::vector<ReactionPair> pairs);

enum class ReactionChange { toggle, add, remove };

struct ReactionOutcome {
  bool added = false;                             // the change announced: added or removed
  std::vector<model::MessageReaction> reactions;  // the message's list after it, when asked for
};

// Changes the user's reaction on a message of `channel_id` in one write transaction (checking the
// message, the per-user limit when adding, and re-reading the list when `with_list`), then announces
// reaction_added or reaction_removed to the channel. Adding a present reaction or removing an absent
// one changes nothing and is still announced. Access and the emoji are the caller's to check.
// Refusals: not found "Message not found", invalid "Too many reactions on this message", failed
// "Database error", "Failed to add reaction", "Failed to remove reaction".
std::expected<ReactionOutcome, Refusal> change_reaction(const AppState& state, std::string_view message_id,
                                                       std::string_view channel_id, std::string_view user_id,
                                                       std::string_view emoji, ReactionChange change,
                                                       bool with_list);

}  // namespace tovik::messaging
