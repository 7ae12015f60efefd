#pragma once

// A refusal or failure decided below HTTP and the gateway: what kind it is and the text the user
// reads. The permission engine, the channel checks, input validation and the message operations
// return it; routes answer it through http::refusal_response (one status per kind, {"error": text})
// and the gateway sends its text in an "error" frame.
//
//   if (auto valid = validation::validate_name(name, "Channel name"); !valid)
//     return http::refusal_response(valid.error());
//
// A database failure becomes the failed refusal "Database error" through database_failure (or its
// HTTP answer http::database_error), which logs the database's own text once, where it was met:
//
//   if (!row) return std::unexpected(database_failure(row.error().message));
//
// Another failure that the caller names in its own words goes through failure, which logs its cause
// once in the same way and keeps the text for the user (http::failure answers it at once):
//
//   if (!stored) return std::unexpected(failure("Failed to save sound", stored.error().message));
//
// A service behind this server that failed (the object store) goes through upstream_failure the
// same way: its description, which may name internal addresses, is logged and never answered.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace tovik {

struct Refusal {
  enum class Kind : std::uint8_t {
    invalid,       // the input breaks a rule (400)
    unauthorized,  // the caller is not signed in, or his token or credentials do not hold (401)
    forbidden,     // the caller may not do this (403)
    not_found,     // the addressed thing does not exist for the caller (404)
    failed,        // the server could not do it, for example the database failed (500)
    busy,          // a limit of calls at once is reached; the same request may pass shortly (503)
    upstream_failed,  // a service behind this server (the object store) failed or refused (502)
  };

  Kind kind = Kind::failed;
  std::string text;

  bool operator==(const Refusal&) const = default;
};

inline Refusal refusal(Refusal::Kind kind, std::string text) { return Refusal{kind, std::move(text)}; }

inline constexpr std::string_view database_error_text = "Database error";

// The failed refusal "Database error". Logs "database error in <function> (<file>:<line>): <text>"
// with the database's text (the SQLite message; never a query's values) and the caller's place.
Refusal database_failure(std::string_view error_message, std::source_location where = std::source_location::current());

// The failed refusal with the caller's own text. Logs "<text> in <function> (<file>:<line>): <cause>"
// with the cause (a database's or library's message; never a secret or a user's input).
Refusal failure(std::string_view text, std::string_view cause,
                std::source_location where = std::source_location::current());

// The same as failure, of the kind upstream_failed.
Refusal upstream_failure(std::string_view text, std::string_view cause,
                         std::source_location where = std::source_location::current());

}  // namespace tovik
