/*
 * Checks how a request is taken apart before a handler runs: the JSON content type, the buffered
 * body, the multipart boundary and body, and the query string, along with the exact status and
 * text of each refusal. Requests are built in memory, and a buffering failure is simulated by
 * setting body_error, so no connection is involved. The query tests go from raw text to decoded
 * pairs and then through a QueryReader to typed fields, which is where missing, repeated or
 * malformed values are refused.
 */
#include "server/http/extract.hpp"

#include <gtest/gtest.h>

namespace tovik::http {
namespace {

// An empty type adds no header at all, so the "" entries in the tests below stand for a request
// without a content type.
Request with_content_type(std::string_view type, std::string body = "{}") {
  Request request;
  if (!type.empty()) request.headers.add("content-type", type);
  request.body = std::move(body);
  return request;
}

TEST(JsonContentType, AcceptsJsonAndSuffixedJsonTypes) {
  // Letter case and anything after the semicolon do not matter, and an application subtype ending
  // in +json counts as JSON.
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/vnd.api+json", "application/ld+json;x=1"}) {
    EXPECT_TRUE(has_json_content_type(with_content_type(type))) << type;
  }
  // The near misses mark the limits: jsonx shows that a matching prefix is not enough, text/json
  // that the main type counts, and application/+json that something must stand before the suffix.
  for (const char* type : {"", "text/plain", "application/jsonx", "text/json", "application/+json",
                           "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
    EXPECT_FALSE(has_json_content_type(with_content_type(type))) << type;
  }
}

TEST(JsonBodyRefusal, ContentTypeFirstThenBufferingErrors) {
  // Two faults at once, a wrong type and an oversized body; the type has to win with 415.
  Request request = with_content_type("text/plain");
  request.body_error = BodyError::too_large;
  auto refused = json_body_refusal(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415u);
  EXPECT_EQ(refused->body, "Expected request with `Content-Type: application/json`");

  // Assigning a new request clears the earlier body error, so it is set again to reach the 413
  // with an acceptable type.
  request = with_content_type("application/json");
  request.body_error = BodyError::too_large;
  refused = json_body_refusal(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");

  request.body_error = BodyError::unreadable;
  // The detail text is carried into the response body after the fixed prefix.
  request.body_error_detail = "bad chunk";
  refused = json_body_refusal(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: bad chunk");
  EXPECT_EQ(*refused->headers.find("content-type"), "text/plain; charset=utf-8");

  EXPECT_FALSE(json_body_refusal(with_content_type("application/json")));
}

// Malformed JSON and well-formed JSON of the wrong shape get different statuses, while the
// reader's message is passed on unchanged behind a prefix for each kind.
TEST(JsonReadRefusal, SyntaxIs400AndDataIs422) {
  Response syntax = json_read_refusal({json::ReadError::Kind::syntax, "expected value at line 1 column 1"});
  EXPECT_EQ(syntax.status, 400u);
  EXPECT_EQ(syntax.body, "Failed to parse the request body as JSON: expected value at line 1 column 1");
  Response data = json_read_refusal({json::ReadError::Kind::data, "missing field `name` at line 1 column 2"});
  EXPECT_EQ(data.status, 422u);
  EXPECT_EQ(data.body, "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2");
}

TEST(RawBody, RefusedOnlyWhenItCouldNotBeBuffered) {
  // No content type is set, which shows that raw reading does not ask for one.
  Request request = with_content_type("", "bytes");
  EXPECT_EQ(read_raw_body(request).value(), "bytes");
  request.body_error = BodyError::too_large;
  EXPECT_EQ(read_raw_body(request).error().status, 413u);
}

TEST(MultipartBoundary, NeedsTheMultipartTypeWithABoundary) {
  EXPECT_EQ(read_multipart_boundary(with_content_type("multipart/form-data; boundary=abc")).value(), "abc");
  // The type is matched without regard to case, other parameters are skipped, and a quoted
  // boundary loses its quotes but keeps the space inside.
  EXPECT_EQ(read_multipart_boundary(with_content_type("Multipart/Form-Data;charset=x; boundary=\"q q\"")).value(), "q q");
  // A boundary that is present but empty is refused like a missing one, and multipart/mixed is
  // refused even with a usable boundary.
  for (const char* type : {"", "multipart/form-data", "multipart/form-data; boundary=", "application/json",
                           "multipart/mixed; boundary=abc"}) {
    auto refused = read_multipart_boundary(with_content_type(type));
    ASSERT_FALSE(refused) << type;
    EXPECT_EQ(refused.error().status, 400u);
    EXPECT_EQ(refused.error().body, "Invalid `boundary` for `multipart/form-data` request");
  }
}

TEST(MultipartBody, OpensTheBufferedBodyAndRefusesOnlyAnOversizedOne) {
  Request request = with_content_type("multipart/form-data; boundary=b",
                                      "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--b--\r\n");
  auto parts = read_multipart_body(request, "b");
  ASSERT_TRUE(parts);
  // The part has to be opened with next_part() before body() can read its content.
  EXPECT_EQ(parts->next_part().value()->name, "n");
  EXPECT_EQ(parts->body().value(), "v");

  // Opening still succeeds for an unreadable body; the failure shows up when the first part is
  // requested.
  request.body_error = BodyError::unreadable;
  parts = read_multipart_body(request, "b");
  ASSERT_TRUE(parts);
  EXPECT_FALSE(parts->next_part());

  // A body that outgrew the limit while being read gives 400, whereas one refused on its declared
  // length, further down, gives 413 with another message.
  request.body_error = BodyError::too_large;
  parts = read_multipart_body(request, "b");
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().status, 400u);
  EXPECT_EQ(parts.error().body, R"({"error":"Failed to read file"})");

  request.body_error = BodyError::declared_too_large;  // refused on its length, unread
  parts = read_multipart_body(request, "b");
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().status, 413u);
  EXPECT_EQ(parts.error().body, R"({"error":"Upload too large"})");
}

TEST(Query, PairsAreFormDecodedInOrder) {
  // Empty pieces between two ampersands are dropped, a name without "=" gets an empty value, and
  // the repeated name a is kept, which makes five pairs. Plus signs turn into spaces before
  // percent escapes are decoded, so x+y%2Bz becomes "x y+z".
  auto pairs = parse_query("a=1&b=x+y%2Bz&&c&d=%E2%9C%93&a=2");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y+z"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "\xE2\x9C\x93");
}

// Shows the contract read_query relies on: a static from_query that returns the filled struct or
// an error message. Fields are read in turn, so the first one that fails decides the message.
struct PageQuery {
  std::string state;
  std::optional<std::int64_t> limit;
  static std::expected<PageQuery, std::string> from_query(const QueryReader& query) {
    auto state = query.text("state");
    if (!state) return std::unexpected(state.error());
    auto limit = query.optional_integer("limit");
    if (!limit) return std::unexpected(limit.error());
    // The limit is still an optional after the dereference: an absent one stays empty and is not
    // an error.
    return PageQuery{*state, *limit};
  }
};

TEST(Query, TypedReadingAndItsRefusals) {
  Request request;
  request.query = "state=s1&limit=-5";
  auto page = read_query<PageQuery>(request);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->state, "s1");
  EXPECT_EQ(page->limit, -5);

  struct Case {
    const char* query;
    const char* message;
  };
  // The twenty-digit number exceeds the signed 64-bit maximum of 9223372036854775807. A present
  // but empty limit is an error, unlike an absent one.
  for (const auto& c : {Case{"limit=1", "missing field `state`"}, Case{"state=a&limit=x1", "invalid digit found in string"},
                        Case{"state=a&limit=", "cannot parse integer from empty string"},
                        Case{"state=a&limit=99999999999999999999", "number too large to fit in target type"},
                        Case{"state=a&state=b", "duplicate field `state`"}}) {
    request.query = c.query;
    auto refused = read_query<PageQuery>(request);
    ASSERT_FALSE(refused) << c.query;
    EXPECT_EQ(refused.error().status, 400u);
    EXPECT_EQ(refused.error().body, std::string("Failed to deserialize query string: ") + c.message);
  }
}

TEST(Query, UnsignedThirtyTwoBitFields) {
  // Each expectation is one of three outcomes: absent, a value, or a message. 4294967295 is the
  // largest 32-bit value and one more overflows. %2B7 decodes to "+7" and is accepted, but a bare
  // + decodes to a space and so fails as an invalid digit.
  const std::pair<const char*, std::expected<std::optional<std::uint32_t>, std::string>> cases[] = {
      {"", std::optional<std::uint32_t>()},
      {"n=0", std::optional<std::uint32_t>(0)},
      {"n=%2B7", std::optional<std::uint32_t>(7)},
      {"n=4294967295", std::optional<std::uint32_t>(4294967295u)},
      {"n=4294967296", std::unexpected(std::string("number too large to fit in target type"))},
      {"n=-1", std::unexpected(std::string("invalid digit found in string"))},
      {"n=1.5", std::unexpected(std::string("invalid digit found in string"))},
      {"n=+", std::unexpected(std::string("invalid digit found in string"))},
      {"n=", std::unexpected(std::string("cannot parse integer from empty string"))},
      {"n=1&n=2", std::unexpected(std::string("duplicate field `n`"))},
  };
  for (const auto& [query, expected] : cases) {
    const QueryPairs pairs = parse_query(query);
    // Comparing the whole result checks the error text as well as the value.
    EXPECT_EQ(QueryReader(pairs).optional_u32("n"), expected) << query;
  }
}

}  // namespace
}  // namespace tovik::http
