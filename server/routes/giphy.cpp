/*
 * Forwards a GIF search to the GIPHY service and hands its JSON back unchanged. The query is
 * parsed into optional fields, defaults and limits are applied when the outside URL is built, and
 * the answer is checked for status, completeness and valid JSON before it is passed on.
 */
#include "server/routes/giphy.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>

#include "server/base/text.hpp"
#include "server/base/config.hpp"
#include "server/base/outbound_http.hpp"
#include "server/base/web_url.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/outside_calls.hpp"

namespace tovik::routes::giphy {
namespace {

constexpr std::string_view api_base = "https://api.giphy.com";

http::Response bad_gateway(std::string_view message) { return http::json_error(502, message); }

}  // namespace

// The first parameter that can't be read fails the whole query with its message. Missing ones stay
// empty, so that outside_url alone decides the defaults.
std::expected<GiphyQuery, std::string> GiphyQuery::from_query(const http::QueryReader& reader) {
  auto q = reader.optional_text("q");
  if (!q) return std::unexpected(std::move(q.error()));
  auto offset = reader.optional_u32("offset");
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto limit = reader.optional_u32("limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto random_id = reader.optional_text("random_id");
  if (!random_id) return std::unexpected(std::move(random_id.error()));
  return GiphyQuery{std::move(*q), *offset, *limit, std::move(*random_id)};
}

std::string outside_url(std::string_view base, std::string_view key, const GiphyQuery& query) {
  // No limit gives 24, 0 becomes 1 and 200 becomes 50, so an odd limit is adjusted and not
  // refused.
  const std::string limit = std::to_string(std::clamp<std::uint32_t>(query.limit.value_or(24), 1, 50));
  const std::string offset = std::to_string(query.offset.value_or(0));
  // Text of nothing but white space trims to empty and so asks for trending GIFs, just like no
  // text. The view points into `query`, which outlives it here.
  const std::string_view text = query.q ? text::trim_white_space(*query.q) : std::string_view{};
  const bool search = !text.empty();
  std::string url = std::string(base) + "/v1/gifs/" + (search ? "search" : "trending") + "?" +
                    form_urlencoded({{"api_key", key}, {"limit", limit}, {"offset", offset}, {"rating", "pg-13"}});
  if (search) url.append("&").append(form_urlencoded({{"q", text}, {"lang", "en"}}));
  if (query.random_id) url.append("&").append(form_urlencoded({{"random_id", *query.random_id}}));
  return url;
}

http::Response giphy_search(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto query = http::read_query<GiphyQuery>(request);
  if (!query) return std::move(query.error());

  const auto key = env_text("GIPHY_API_KEY");
  if (!key || text::trim_white_space(*key).empty()) return http::json_error(503, "GIPHY is not configured");
  // Asked for after the key check, so an unconfigured server never takes a turn. `turn` stays in
  // scope until the handler returns, past the outside call.
  auto turn = begin_outside_call(state, OutsideCall::gif_search, caller.user_id);
  if (!turn) return http::refusal_response(turn.error());
  auto answer = state.http_client->get(outside_url(api_base, *key, *query));
  if (!answer) return bad_gateway("GIPHY request failed");
  if (!answer->success()) return bad_gateway("GIPHY upstream error");
  if (answer->body_outcome != BodyOutcome::complete) return bad_gateway("Invalid GIPHY response");
  boost::system::error_code ec;
  // Parsed only to prove that the body is JSON; the result is dropped and the original text is
  // sent on.
  boost::json::parse(answer->body, ec);
  if (ec) return bad_gateway("Invalid GIPHY response");
  return http::json_text(200, std::move(answer->body));
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/giphy/search", .signed_in = &giphy_search, .runs = http::Runs::outside},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::giphy
