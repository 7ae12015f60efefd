#include "server/auth/password.hpp"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "server/base/crypto.hpp"
#include "server/db/pool.hpp"

namespace tovik::auth {
namespace {

constexpr std::size_t min_password_bytes = 8;
constexpr std::size_t max_password_bytes = 128;

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_b64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_value_char(char c) { return is_b64_char(c) || c == '.' || c == '-'; }

bool all_of(std::string_view text, bool (*predicate)(char)) {
  return std::all_of(text.begin(), text.end(), predicate);
}

bool is_param(std::string_view field) {
  const auto eq = field.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq > 32) return false;
  return all_of(field.substr(0, eq), is_id_char) && all_of(field.substr(eq + 1), is_value_char);
}

bool is_param_list(std::string_view field) {
  while (true) {
    const auto comma = field.find(',');
    if (!is_param(field.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    field.remove_prefix(comma + 1);
  }
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto dollar = text.find('$');
    fields.push_back(text.substr(0, dollar));
    if (dollar == std::string_view::npos) return fields;
    text.remove_prefix(dollar + 1);
  }
}

// The algorithm identifier of a PHC string ($id[$v=N][$params][$salt[$hash]]), or nullopt when the
// text is not in that form.
std::optional<std::string_view> phc_algorithm(std::string_view text) {
  if (text.size() < 2 || text.front() != '$') return std::nullopt;
  const auto fields = split_fields(text.substr(1));
  const std::string_view id = fields[0];
  if (id.empty() || id.size() > 32 || !all_of(id, is_id_char)) return std::nullopt;
  std::size_t i = 1;
  if (i < fields.size() && fields[i].starts_with("v=")) {
    const auto version = fields[i].substr(2);
    if (version.empty() || !all_of(version, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    ++i;
  }
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    if (!is_param_list(fields[i])) return std::nullopt;
    ++i;
  }
  if (i < fields.size()) {
    if (fields[i].empty() || !all_of(fields[i], is_value_char)) return std::nullopt;
    ++i;
  }
  if (i < fields.size()) {
    if (fields[i].empty() || !all_of(fields[i], is_b64_char)) return std::nullopt;
    ++i;
  }
  if (i != fields.size()) return std::nullopt;
  return id;
}

std::optional<argon2_type> argon2_variant(std::string_view algorithm) {
  if (algorithm == "argon2id") return Argon2_id;
  if (algorithm == "argon2i") return Argon2_i;
  if (algorithm == "argon2d") return Argon2_d;
  return std::nullopt;
}

}  // namespace

std::expected<void, http::Response> validate_password(std::string_view password) {
  if (password.size() < min_password_bytes) {
    return std::unexpected(http::json_error(400, "Password must be at least 8 characters"));
  }
  if (password.size() > max_password_bytes) {
    return std::unexpected(http::json_error(400, "Password must be at most 128 characters"));
  }
  return {};
}

std::expected<std::string, http::Response> hash_password_blocking(std::string_view password) {
  db::SharedConnection::give_back_while_unused();  // no request holds a connection while it hashes
  const auto failed = [] { return std::unexpected(http::json_error(500, "Failed to hash password")); };
  std::array<unsigned char, argon2_salt_bytes> salt{};
  if (!crypto::try_random_bytes(salt)) return failed();
  std::string encoded(
      argon2_encodedlen(argon2_passes, argon2_memory_kib, argon2_lanes, salt.size(), argon2_hash_bytes, Argon2_id),
      '\0');
  const int rc = argon2id_hash_encoded(argon2_passes, argon2_memory_kib, argon2_lanes, password.data(),
                                       password.size(), salt.data(), salt.size(), argon2_hash_bytes,
                                       encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return failed();
  encoded.resize(encoded.find('\0'));
  return encoded;
}

std::expected<bool, http::Response> verify_password_blocking(std::string_view password,
                                                             std::string_view stored_hash) {
  db::SharedConnection::give_back_while_unused();
  const auto algorithm = phc_algorithm(stored_hash);
  if (!algorithm) return std::unexpected(http::json_error(500, "Internal error"));
  const auto variant = argon2_variant(*algorithm);
  if (!variant) return false;
  const std::string encoded(stored_hash);  // argon2_verify needs a terminated string
  return argon2_verify(encoded.c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
}

}  // namespace tovik::auth
