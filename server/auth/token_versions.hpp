#pragma once

// Token versions kept in memory, so the check of a signed-in request reads no database row for its
// token version. Every raise of a version goes through a TokenRevocation, which makes the server
// forget what it remembered for that user once the raise is committed:
//
//   // (a token check)
//   auto version = state.token_versions->stored(*state.db, claims.sub);  // nullopt: no such user
//
//   // (a change that revokes every token of a user; declared before the transaction that writes it,
//   //  so it ends after the commit)
//   auth::TokenRevocation revocation(state, user_id);
//   auto tx = db::begin_immediate(*state.db);
//   auto raised = revocation.raise(tx->conn(), "password_hash = ?", password_hash);
//   ... tx->commit() ...
//
// A request that read the version just before a raise may still pass; every request after the
// revoking change has answered sees the new version. The memory holds one entry per user seen and
// is bounded: a full part of it starts over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"

namespace tovik::auth {

class TokenVersions {
 public:
  static constexpr std::size_t default_capacity = 1'000'000;
  explicit TokenVersions(std::size_t capacity = default_capacity);

  // The user's token version as stored: remembered, or read from `users` and remembered (unless a
  // raise for a user of the same part of the memory came in between). nullopt when there is no such
  // user, which is not remembered.
  db::Result<std::optional<std::int64_t>> stored(db::Pool& pool, std::string_view user_id);
  // Drops what is remembered for the user; reads that began before do not put it back.
  void forget(std::string_view user_id);
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Part {
    mutable std::shared_mutex mutex;  // shared by lookups, which are nearly all
    std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> versions;
    std::uint64_t forgets = 0;  // a read that saw another count does not remember its answer
  };
  static constexpr std::size_t part_count = 32;
  Part& part_for(std::string_view user_id) { return parts_[Hash{}(user_id) % part_count]; }

  std::size_t part_capacity_;
  std::array<Part, part_count> parts_;
};

// The one way a token version rises. Declare it before the transaction that writes the raise: it
// forgets the remembered version when the raise ran outside a transaction, and again when it ends.
// Without `state.token_versions` nothing is remembered, and the raise is the statement alone.
class TokenRevocation {
 public:
  TokenRevocation(const AppState& state, std::string_view user_id);
  ~TokenRevocation();
  TokenRevocation(const TokenRevocation&) = delete;
  TokenRevocation& operator=(const TokenRevocation&) = delete;

  // "UPDATE users SET <also_set>, token_version = token_version + 1 WHERE id = ?": the raise with
  // whatever else the same change writes (`also_set`, assignments whose parameters `values` bind, in
  // order, before the user id; empty for the raise alone). Gives the number of rows changed.
  template <class... Values>
  db::Result<std::int64_t> raise(db::Connection& conn, std::string_view also_set, const Values&... values) {
    auto changed = conn.execute(raise_sql(also_set), values..., user_id_);
    if (changed && !conn.in_transaction()) forget();
    return changed;
  }
  template <class... Values>
  db::Result<std::int64_t> raise(db::Pool& pool, std::string_view also_set, const Values&... values) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return raise(*conn, also_set, values...);
  }

 private:
  static std::string raise_sql(std::string_view also_set);
  void forget();

  std::shared_ptr<TokenVersions> versions_;
  std::string user_id_;
};

}  // namespace tovik::auth
