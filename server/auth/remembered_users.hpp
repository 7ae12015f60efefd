#pragma once

// Users' rows kept in memory: their token versions, for the check of every signed-in request, and
// their account records, for the routes that answer with the caller's own. Every write to a column
// either holds goes through a UserChange (a TokenRevocation for the token version), which makes the
// server forget what it remembered of that user once the change is committed:
//
//   // (a token check; the account record alike with record())
//   auto version = state.remembered_users->token_version(*state.db, claims.sub);  // nullopt: no such user
//
//   // (a change of the account record, outside a transaction: forgotten as the statement ends)
//   auth::UserChange change(state, user_id);
//   auto written = change.set(*state.db, "display_name = ?", display_name);
//
//   // (a change that revokes every token of a user; declared before the transaction that writes it,
//   //  so it ends after the commit)
//   auth::TokenRevocation revocation(state, user_id);
//   auto tx = db::begin_immediate(*state.db);
//   auto raised = revocation.raise(tx->conn(), "password_hash = ?", password_hash);
//   ... tx->commit() ...
//
// A request that read the row just before a change may still see it as it was; every request after
// the changing request has answered sees the change. The memory holds one entry per user seen
// (the record only once a route asked for it) and is bounded in bytes: a full part of it starts
// over. Free functions below read through it when the state has one, and from the database when not.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/text_map.hpp"
#include "server/db/pool.hpp"
#include "shared/model/users.hpp"

namespace tovik::auth {

class RememberedUsers {
 public:
  static constexpr std::size_t default_budget_bytes = 64u << 20;
  explicit RememberedUsers(std::size_t budget_bytes = default_budget_bytes);

  // The user's token version as stored: remembered, or read from `users` and remembered (unless a
  // change of a user of the same part of the memory came in between). nullopt when there is no such
  // user, which is not remembered.
  db::Result<std::optional<std::int64_t>> token_version(db::Pool& pool, std::string_view user_id);
  // The user's account record as stored, remembered the same way (with the token version beside it).
  db::Result<std::optional<model::User>> record(db::Pool& pool, std::string_view user_id);
  // Drops what is remembered of the user; reads that began before do not put it back.
  void forget(std::string_view user_id);
  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t token_version = 0;
    std::optional<model::User> record;  // read when a route first asks for it
    std::size_t bytes = 0;              // what the entry takes, roughly, key included
  };
  struct Part {
    mutable std::shared_mutex mutex;  // shared by lookups, which are nearly all
    TextMap<Entry> entries;
    std::size_t bytes = 0;
    std::uint64_t forgets = 0;  // a read that saw another count does not remember its answer
  };
  static constexpr std::size_t part_count = 32;
  Part& part_for(std::string_view user_id) { return parts_[TextHash{}(user_id) % part_count]; }
  // Keeps `entry`, unless the part forgot anything since `forgets_seen` or already holds as much.
  void remember(Part& part, std::string_view user_id, std::uint64_t forgets_seen, Entry entry);

  std::size_t part_budget_;
  std::array<Part, part_count> parts_;
};

// The token version and account record as the token check and the routes read them: through
// state.remembered_users when there is one.
db::Result<std::optional<std::int64_t>> stored_token_version(const AppState& state, std::string_view user_id);
db::Result<std::optional<model::User>> stored_user(const AppState& state, std::string_view user_id);

// The one way a user's row changes in a column that the memory holds (the account record's nine and
// the token version). Declare it before the transaction that writes the change: it forgets the
// remembered user when a change ran outside a transaction, and again when it ends. Without
// `state.remembered_users` nothing is remembered, and a change is the statement alone.
class UserChange {
 public:
  UserChange(const AppState& state, std::string_view user_id);
  ~UserChange();
  UserChange(const UserChange&) = delete;
  UserChange& operator=(const UserChange&) = delete;

  // "UPDATE users SET <assignments> WHERE id = ?": `values` bind the assignments' parameters, in
  // order, and the user id binds last. Gives the number of rows changed.
  template <class... Values>
  db::Result<std::int64_t> set(db::Connection& conn, std::string_view assignments, const Values&... values) {
    auto changed = conn.execute(update_sql(assignments), values..., user_id_);
    if (changed && !conn.in_transaction()) forget();
    return changed;
  }
  template <class... Values>
  db::Result<std::int64_t> set(db::Pool& pool, std::string_view assignments, const Values&... values) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return set(*conn, assignments, values...);
  }

 private:
  static std::string update_sql(std::string_view assignments);
  void forget();

  std::shared_ptr<RememberedUsers> users_;
  std::string user_id_;
};

// The one way a token version rises: a UserChange whose statement raises it.
class TokenRevocation : public UserChange {
 public:
  using UserChange::UserChange;

  // "UPDATE users SET <also_set>, token_version = token_version + 1 WHERE id = ?": the raise with
  // whatever else the same change writes (`also_set`, assignments whose parameters `values` bind, in
  // order, before the user id; empty for the raise alone). Gives the number of rows changed.
  template <class Target, class... Values>
  db::Result<std::int64_t> raise(Target& target, std::string_view also_set, const Values&... values) {
    return set(target, raise_assignments(also_set), values...);
  }

 private:
  static std::string raise_assignments(std::string_view also_set);
};

}  // namespace tovik::auth
