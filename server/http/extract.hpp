#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/message.hpp"
#include "server/http/multipart.hpp"
#include "shared/json/reader.hpp"
#include "shared/json/writer.hpp"

// Input readers for handlers. Each gives the value or the complete plain-text answer with which
// the request ends:
//
//   auto body = http::read_json_body<model::CreateServerRequest>(request);
//   if (!body) return std::move(body.error());
namespace tovik::http {

// The server a route under "/servers/..." addresses: the route's first path parameter, which some
// route groups' texts name {id} and others {server_id}. A route whose first parameter is neither is
// a fault of the caller and throws std::logic_error.
const std::string& server_param(const Request& request);

// "application/json" or "application/<x>+json", parameters allowed.
bool has_json_content_type(const Request& request);

// The answer for a JSON body that cannot even be parsed: 415 without a JSON content type, then 413
// or 400 when the transport could not buffer it.
std::optional<Response> json_body_refusal(const Request& request);
// 400 for malformed JSON, 422 for JSON of the wrong shape.
Response json_read_refusal(const json::ReadError& error);

template <class T>
std::expected<T, Response> read_json_body(const Request& request) {
  if (auto refused = json_body_refusal(request)) return std::unexpected(std::move(*refused));
  auto value = json::from_json<T>(request.body);
  if (!value) return std::unexpected(json_read_refusal(value.error()));
  return std::move(*value);
}

// Any well-formed JSON value.
std::expected<boost::json::value, Response> read_json_value(const Request& request);

// The body bytes unread; 413 or 400 when the transport could not buffer them.
std::expected<std::string_view, Response> read_raw_body(const Request& request);

// The boundary of a "multipart/form-data" body; 400 when the content type is not that or has none.
std::expected<std::string, Response> read_multipart_boundary(const Request& request);

// A reader of the request's multipart body under that boundary; nothing of the body is read yet, so
// a route calls it after its own checks. JSON 413 "Upload too large" when its declared length was
// over the limit, JSON 400 "Failed to read file" when it outgrew the limit while it was read; any
// other body the transport could not buffer gives a reader that fails at its first part. The reader
// points into request.body.
std::expected<multipart::Reader, Response> read_multipart_body(const Request& request, std::string_view boundary);

// Query pairs, percent-decoded with "+" as a space, in the order given.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_query(std::string_view query);

// Field readers for query types; errors are the texts that follow "Failed to deserialize query
// string: ". A name given twice is refused.
class QueryReader {
 public:
  explicit QueryReader(const QueryPairs& pairs) : pairs_(pairs) {}

  std::expected<std::string, std::string> text(std::string_view name) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view name) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view name) const;
  std::expected<std::int64_t, std::string> integer(std::string_view name) const;
  // An unsigned 32-bit decimal ("+" allowed, "-" never).
  std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view name) const;

  const QueryPairs& pairs() const { return pairs_; }

 private:
  std::expected<const std::string*, std::string> find(std::string_view name) const;
  const QueryPairs& pairs_;
};

// Reads the query into T through `static std::expected<T, std::string> T::from_query(const QueryReader&)`;
// 400 "Failed to deserialize query string: ..." when it fails.
Response query_refusal(std::string_view message);

template <class T>
std::expected<T, Response> read_query(const Request& request) {
  const QueryPairs pairs = parse_query(request.query);
  auto value = T::from_query(QueryReader(pairs));
  if (!value) return std::unexpected(query_refusal(value.error()));
  return std::move(*value);
}

// The whole query as pairs (for routes that take every pair as a map of texts).
inline QueryPairs read_query_pairs(const Request& request) { return parse_query(request.query); }

// A JSON answer written by the wire model's writer (records, bodies, json::Object).
template <class T>
Response json_response(unsigned status, const T& value) {
  return json_text(status, json::to_json(value));
}

}  // namespace tovik::http
