/*
 * Finds the stored account behind an outside identity, or makes one with a username shaped from
 * the provider's material. The link is first looked up on an ordinary connection; a miss repeats
 * the lookup inside an immediate transaction, which then inserts the user row and its link and
 * commits. The username is chosen in that same transaction, so the check for a free name and the
 * insert see one state of the table. Failures travel up as finished texts for the caller to show.
 */
#include "server/auth/external_accounts.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "server/base/text.hpp"
#include "server/base/crypto.hpp"
#include "shared/ids.hpp"

namespace tovik::auth {
namespace {

// Counts kept code points, not bytes, and dropped characters don't use it up: twenty two-byte
// letters make a 40-byte base. A suffix comes on top, at most "_" and four digits.
constexpr std::size_t max_username_base_chars = 20;
constexpr int max_suffix_draws = 40;
constexpr std::uint32_t suffix_min = 100;
constexpr std::uint32_t suffix_span = 9900;  // 100 to 9999

// The three number categories take in more than 0 to 9: a superscript two counts as a digit here.
bool is_letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string database_failure_text(const db::Error& error) { return "Database error: " + error.message; }

db::Result<std::optional<std::string>> linked_user(db::Connection& conn, const ExternalIdentity& identity) {
  return conn.query_optional<std::string>("SELECT user_id FROM oauth_accounts WHERE provider = ? AND provider_id = ?",
                                          identity.provider, identity.provider_id);
}

// A link whose user row is gone gives an error text, not a new account, since the link row still
// holds the identity.
std::expected<UserWithTokenVersion, std::string> read_linked(db::Connection& conn, std::string_view user_id) {
  auto account = find_user_with_token_version(conn, user_id);
  if (!account) return std::unexpected(database_failure_text(account.error()));
  if (!*account) return std::unexpected("Database error: no account " + std::string(user_id));
  return std::move(**account);
}

// The sanitized base when free (in any letter case), else the base with "_" and a drawn number.
std::expected<std::string, std::string> free_username(db::Connection& conn, std::string_view base) {
  const std::string sanitized = sanitize_username(base);
  std::string candidate = sanitized;
  for (int draw = 0; draw <= max_suffix_draws; ++draw) {
    auto taken = conn.query_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE LOWER(username) = LOWER(?)",
                                              candidate);
    if (!taken) return std::unexpected(database_failure_text(taken.error()));
    if (*taken == 0) return candidate;
    // Built from the base each time, so suffixes don't pile up: with "ann" taken, a draw of 250
    // gives "ann_350". The candidate made in the last round is never tried, as the loop ends
    // there.
    candidate = sanitized + "_" + std::to_string(suffix_min + crypto::random_below(suffix_span));
  }
  return std::unexpected(std::string("Failed to create user: no free username"));
}

// Needs the caller's transaction: it writes two rows and leaves the commit to
// find_or_create_external_user, so that a failed link insert doesn't leave a user row behind.
std::expected<UserWithTokenVersion, std::string> create_linked(db::Connection& conn, const ExternalIdentity& identity,
                                                               Timestamp now) {
  auto username = free_username(conn, identity.username_base);
  if (!username) return std::unexpected(std::move(username.error()));
  // The verified flag counts only together with an address: set by the provider without an e-mail,
  // it is stored as 0.
  model::User user{
      .id = new_id(),
      .username = std::move(*username),
      .display_name = identity.display_name,
      .avatar = identity.avatar,
      .header = std::nullopt,
      .status_text = std::nullopt,
      .email = identity.email,
      .email_verified = identity.email_verified && identity.email.has_value(),
      .created_at = now,
  };
  auto inserted = conn.execute(
      "INSERT INTO users (id, username, password_hash, display_name, avatar, email, email_verified, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      user.id, user.username, external_password_marker, user.display_name, user.avatar, user.email,
      user.email_verified ? 1 : 0, format_stored_timestamp(now));
  if (!inserted) return std::unexpected("Failed to create user: " + inserted.error().message);
  auto linked = conn.execute("INSERT INTO oauth_accounts (provider, provider_id, user_id) VALUES (?, ?, ?)",
                             identity.provider, identity.provider_id, user.id);
  if (!linked) return std::unexpected("Failed to link OAuth account: " + linked.error().message);
  return UserWithTokenVersion{std::move(user), 0};
}

}  // namespace

std::string sanitize_username(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t offset = 0; offset < length && count < max_username_base_chars;) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    // U8_NEXT moves `offset` on even over ill-formed UTF-8, where it sets c negative, so the
    // `continue` below can't loop for ever. "Ann Lee!" comes out as "annlee".
    U8_NEXT(bytes, offset, length, c);
    if (c < 0 || !(c == '-' || c == '_' || is_letter_or_digit(c))) continue;
    kept.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    ++count;
  }
  std::string lowered = text::to_lower(kept);
  return lowered.empty() ? std::string("user") : lowered;
}

std::expected<UserWithTokenVersion, std::string> find_or_create_external_user(db::Pool& pool,
                                                                              const ExternalIdentity& identity,
                                                                              Timestamp now) {
  {
    // The block ends `conn` before begin_immediate turns to the pool, so a first sign-in doesn't
    // hold one connection while it waits for another.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(database_failure_text(conn.error()));
    auto user_id = linked_user(*conn, identity);
    if (!user_id) return std::unexpected(database_failure_text(user_id.error()));
    if (*user_id) return read_linked(*conn, **user_id);
  }
  // Looked at again under the write lock: a first sign-in of the same identity that committed in
  // between has made the account this one uses.
  auto tx = db::begin_immediate(pool);
  if (!tx) return std::unexpected(database_failure_text(tx.error()));
  auto user_id = linked_user(tx->conn(), identity);
  if (!user_id) return std::unexpected(database_failure_text(user_id.error()));
  // Nothing has been written at this point, so the transaction is left without a commit.
  if (*user_id) return read_linked(tx->conn(), **user_id);
  auto created = create_linked(tx->conn(), identity, now);
  if (!created) return created;
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("Failed to create user: " + committed.error().message);
  }
  return created;
}

}  // namespace tovik::auth
