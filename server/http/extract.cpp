/*
 * Turns the raw parts of a request into values for route handlers: a path parameter, a JSON, raw
 * or multipart body, and query fields. The body readers look at the error recorded while the body
 * was buffered before they use the body, and return a finished response on failure. Query text is
 * split and decoded by parse_query, then looked up by name through QueryReader, whose errors are
 * bare texts that query_refusal can wrap into a 400 response.
 */
#include "server/http/extract.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "server/base/text.hpp"
#include "shared/json/value.hpp"

namespace tovik::http {

// Only the first parameter is considered, and only under these two names. Anything else is a
// mistake in the route table rather than in the request, hence the exception. The reference points
// into `request`.
const std::string& server_param(const Request& request) {
  if (!request.params.empty()) {
    const PathParam& first = request.params.front();
    if (first.name == "server_id" || first.name == "id") return first.value;
  }
  throw std::logic_error("the route's first path parameter names no server");
}
namespace {

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Without a ';' find gives npos and the whole value is returned. The result is a view into the
// argument.
std::string_view media_type(std::string_view content_type) {
  return content_type.substr(0, content_type.find(';'));
}

std::optional<Response> buffering_refusal(const Request& request) {
  switch (request.body_error) {
    case BodyError::none: return std::nullopt;
    case BodyError::too_large:
    case BodyError::declared_too_large: return plain_text(413, "Failed to buffer the request body: length limit exceeded");
    case BodyError::unreadable:
      return plain_text(400, "Failed to buffer the request body: " + request.body_error_detail);
  }
  return std::nullopt;
}

// '+' has to become a blank before percent decoding, otherwise an encoded plus would be lost too:
// "a+b%2Bc" gives "a b+c".
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return text::percent_decode(spaced);
}

// The texts integer parsing failures carry in query errors.
std::string integer_error(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "invalid digit found in string";
  return negative ? "number too small to fit in target type" : "number too large to fit in target type";
}

}  // namespace

bool has_json_content_type(const Request& request) {
  const std::string* content_type = request.headers.find("content-type");
  if (content_type == nullptr) return false;
  std::string type = lower_trimmed(media_type(*content_type));
  if (type == "application/json") return true;
  // "application/" and "+json" take 17 characters together, so at least one must stand between
  // them: "application/a+json" passes, "application/+json" does not.
  return type.starts_with("application/") && type.ends_with("+json") && type.size() > 17;
}

std::optional<Response> json_body_refusal(const Request& request) {
  // The content type is judged first, so an oversized body of the wrong type is answered with 415,
  // not 413.
  if (!has_json_content_type(request))
    return plain_text(415, "Expected request with `Content-Type: application/json`");
  return buffering_refusal(request);
}

Response json_read_refusal(const json::ReadError& error) {
  // Text that is not JSON gives 400; JSON that does not fit the expected type gives 422.
  if (error.kind == json::ReadError::Kind::syntax)
    return plain_text(400, "Failed to parse the request body as JSON: " + error.message);
  return plain_text(422, "Failed to deserialize the JSON body into the target type: " + error.message);
}

std::expected<boost::json::value, Response> read_json_value(const Request& request) {
  if (auto refused = json_body_refusal(request)) return std::unexpected(std::move(*refused));
  auto value = json::parse_value(request.body);
  if (!value) return std::unexpected(json_read_refusal(value.error()));
  return std::move(*value);
}

// Makes no demand on the content type. The view points into request.body, so the request must
// outlive it.
std::expected<std::string_view, Response> read_raw_body(const Request& request) {
  if (auto refused = buffering_refusal(request)) return std::unexpected(std::move(*refused));
  return std::string_view(request.body);
}

std::expected<std::string, Response> read_multipart_boundary(const Request& request) {
  auto refusal = [] { return std::unexpected(plain_text(400, "Invalid `boundary` for `multipart/form-data` request")); };
  const std::string* content_type = request.headers.find("content-type");
  if (content_type == nullptr) return refusal();
  std::string_view value = *content_type;
  if (lower_trimmed(media_type(value)) != "multipart/form-data") return refusal();
  // Starts at the first ';', or is empty when the header has no parameters, in which case the loop
  // is skipped and the request refused.
  auto rest = value.substr(std::min(value.size(), media_type(value).size()));
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    auto end = rest.find(';');
    std::string_view parameter = rest.substr(0, end);
    // Keeps the ';' at the front, which the next round's remove_prefix relies on.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    auto equals = parameter.find('=');
    // Parameter names ignore case, while the boundary's own case is kept. For
    // `multipart/form-data; charset=x; Boundary="Ab"` the first parameter is skipped and the
    // result is Ab.
    if (equals == std::string_view::npos || lower_trimmed(parameter.substr(0, equals)) != "boundary") continue;
    std::string_view boundary = parameter.substr(equals + 1);
    while (!boundary.empty() && boundary.front() == ' ') boundary.remove_prefix(1);
    while (!boundary.empty() && boundary.back() == ' ') boundary.remove_suffix(1);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
    // The first boundary parameter decides: if it is empty, later ones are not tried.
    if (boundary.empty()) return refusal();
    return std::string(boundary);
  }
  return refusal();
}

// Maps the size errors differently from buffering_refusal: only a length declared too large gives
// 413, while a body found too large gives 400. Other buffering errors are no refusal here; the
// caller gets the reader made by Reader::failed().
std::expected<multipart::Reader, Response> read_multipart_body(const Request& request, std::string_view boundary) {
  if (request.body_error == BodyError::declared_too_large) return std::unexpected(json_error(413, "Upload too large"));
  if (request.body_error == BodyError::too_large) return std::unexpected(json_error(400, "Failed to read file"));
  if (request.body_error != BodyError::none) return multipart::Reader::failed();
  return multipart::Reader(request.body, boundary);
}

// Splits before decoding, so an encoded '&' or '=' stays inside its name or value. Empty pieces
// are dropped and a piece without '=' gets an empty value: "a=1&&b" gives ("a", "1") and ("b",
// ""). Repeated names are all kept, for QueryReader::find to notice.
QueryPairs parse_query(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' separates, so "a=b=c" has the value "b=c".
    auto equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

// Has three outcomes: an error for a repeated name, a null pointer for an absent one, or a pointer
// into pairs_. A repetition matters only for the name asked for; other names go unnoticed.
std::expected<const std::string*, std::string> QueryReader::find(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [key, value] : pairs_) {
    if (key != name) continue;
    if (found != nullptr) return std::unexpected("duplicate field `" + std::string(name) + "`");
    found = &value;
  }
  return found;
}

std::expected<std::string, std::string> QueryReader::text(std::string_view name) const {
  auto found = find(name);
  if (!found) return std::unexpected(found.error());
  // Only absence is an error; a field given as "name=" yields an empty string.
  if (*found == nullptr) return std::unexpected("missing field `" + std::string(name) + "`");
  return **found;
}

std::expected<std::optional<std::string>, std::string> QueryReader::optional_text(std::string_view name) const {
  auto found = find(name);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(**found);
}

std::expected<std::optional<std::int64_t>, std::string> QueryReader::optional_integer(std::string_view name) const {
  auto found = find(name);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::optional<std::int64_t>();
  const std::string& text = **found;
  std::string_view digits = text;
  // from_chars accepts a leading '-' but no '+', so the plus is taken off first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing characters, as in "12x". The last condition catches "+-5",
  // which would otherwise be read as -5 once its plus is gone.
  if (text.empty() || ec != std::errc() || end != digits.data() + digits.size() || (digits.starts_with('-') && text.starts_with('+')))
    return std::unexpected(integer_error(text));
  return std::optional<std::int64_t>(value);
}

std::expected<std::int64_t, std::string> QueryReader::integer(std::string_view name) const {
  auto value = optional_integer(name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected("missing field `" + std::string(name) + "`");
  return **value;
}

std::expected<std::optional<std::uint32_t>, std::string> QueryReader::optional_u32(std::string_view name) const {
  auto found = find(name);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::optional<std::uint32_t>();
  const std::string& text = **found;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // Checking the digits first leaves overflow as the only way the conversion below can fail:
  // "4294967296" is too large, while "-1" is already refused here as an invalid digit.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(std::string("invalid digit found in string"));
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(std::string("number too large to fit in target type"));
  return std::optional<std::uint32_t>(value);
}

Response query_refusal(std::string_view message) {
  return plain_text(400, "Failed to deserialize query string: " + std::string(message));
}

}  // namespace tovik::http
