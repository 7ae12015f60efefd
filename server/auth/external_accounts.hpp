#pragma once

// Accounts of people who sign in through an outside provider (Google, GitHub, Steam):
//
//   auto account = auth::find_or_create_external_user(*state.db, identity, state.clock.wall());
//   if (!account) return error_page(account.error());   // a text for the sign-in page
//   auth::create_token(state.jwt_secret, account->user.id, account->user.username, account->token_version);
//
// An identity (provider and the provider's user id) links to exactly one account. A linked identity
// gets its account as stored, nothing refreshed from the provider; an unlinked one gets a new
// account without a usable password ("!oauth"), created together with its link in one transaction,
// so two first sign-ins of one identity end with one account. The e-mail address never matches
// accounts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth/user_record.hpp"
#include "server/db/pool.hpp"
#include "shared/time.hpp"

namespace tovik::auth {

struct ExternalIdentity {
  std::string provider;     // "google", "github" or "steam"
  std::string provider_id;  // the provider's id of the person
  std::string display_name;
  std::string username_base;  // raw material for a new account's username
  std::optional<std::string> email;
  std::optional<std::string> avatar;  // an address at the provider, stored as it is
  bool email_verified = false;        // the provider vouches for the e-mail
};

// The password hash of accounts made by external sign-in; it never verifies.
inline constexpr std::string_view external_password_marker = "!oauth";

// Unicode letters and digits, "-" and "_" of `text`, at most 20 of them, lower-cased; "user" when
// none remain.
std::string sanitize_username(std::string_view text);

// Failure texts, each followed by the database's text: "Database error: ", "Failed to create user: ",
// "Failed to link OAuth account: ". When the base and 40 suffixed names drawn from 100 to 9999 are
// all taken: "Failed to create user: no free username".
std::expected<UserWithTokenVersion, std::string> find_or_create_external_user(db::Pool& pool,
                                                                              const ExternalIdentity& identity,
                                                                              Timestamp now);

}  // namespace tovik::auth
