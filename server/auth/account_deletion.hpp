#pragma once

// The database part of deleting an account, in one transaction:
//
//   auto removed = auth::delete_account_rows(state, caller.user_id);
//   if (!removed) return std::move(removed.error());      // nothing of it remains
//   ... close the user's connections, then remove removed->attachment_ids and removed->avatar ...
//
// The users row stays, so what the user wrote in other people's servers keeps its author; it is
// anonymised (a new name, "Deleted User", no password, e-mail, avatar or authenticator secret) and
// its token version rises, revoking every token. The user's codes, sign-in tickets, recovery codes,
// external sign-in links, reactions, voice state, friendships and memberships go, and so do every
// server the user owns (channels, messages, roles, invites, everyone's memberships) and every direct
// conversation of the user with its messages.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/refusal.hpp"
#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"

namespace tovik::auth {

struct DeletedAccount {
  std::vector<std::string> attachment_ids;  // stored bytes to remove after the commit
  std::optional<std::string> avatar;        // the avatar the row held
};

// The name a deleted account takes: "deleted_" and the whole id, which is longer than any name
// registration or external sign-in hands out; `attempt` > 0 appends "_" and the attempt.
std::string deleted_username(std::string_view user_id, int attempt);

// Refusals (each failed, its cause logged): "Database error" when the transaction cannot start,
// "Failed to delete account" for any later failure (rolled back).
std::expected<DeletedAccount, Refusal> delete_account_rows(const AppState& state, std::string_view user_id);

}  // namespace tovik::auth
