#pragma once

// GIF search and trending through the outside GIF service, with the server's key (GIPHY_API_KEY,
// read on every request) so that clients never hold it.
//
//   GET /giphy/search?q=&offset=&limit=&random_id= -> 200 with the service's JSON answer;
//       503 "GIPHY is not configured", 502 "GIPHY request failed" / "GIPHY upstream error" /
//       "Invalid GIPHY response", 500 "Internal error"; 503 "Too many GIF searches at once; try again
//       shortly" with "retry-after" past the searches' caps (server/base/outside_calls.hpp)
//
// The key travels only in the outside request's query; it never reaches a log line or an answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "server/base/app_state.hpp"
#include "server/http/extract.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::giphy {

struct GiphyQuery {
  std::optional<std::string> q;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> random_id;
  static std::expected<GiphyQuery, std::string> from_query(const http::QueryReader& reader);
};

// The outside request's URL: "/v1/gifs/search" with the trimmed text (or "/v1/gifs/trending"
// without one) under `base`, and the form-encoded pairs api_key, limit (24 by default, clamped to
// 1..50), offset, rating "pg-13", then q and lang "en" for a search, then random_id when given.
std::string outside_url(std::string_view base, std::string_view key, const GiphyQuery& query);

// GET /giphy/search
http::Response giphy_search(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::giphy
