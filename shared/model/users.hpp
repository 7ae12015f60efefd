/*
 * Defines two plain value types for user data, a full account and a shorter summary, and declares
 * the JSON overloads that write them. Both compare member by member.
 */
#pragma once

#include <optional>
#include <string>

#include "shared/json/writer.hpp"
#include "shared/time.hpp"

namespace tovik::model {

// The signed-in user's own account.
struct User {
  std::string id;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> header;
  std::optional<std::string> status_text;
  std::optional<std::string> email;
  bool email_verified = false;
  Timestamp created_at{};

  friend bool operator==(const User&, const User&) = default;
};

// The short public form of a user.
struct UserSummary {
  // These fields also exist in User; header, status_text, email and email_verified have no place
  // here, so a summary can't carry the email address.
  std::string id;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar;
  Timestamp created_at{};

  friend bool operator==(const UserSummary&, const UserSummary&) = default;
};

}  // namespace tovik::model

namespace tovik::json {
void write(Writer& w, const model::User& value);
void write(Writer& w, const model::UserSummary& value);
}  // namespace tovik::json
