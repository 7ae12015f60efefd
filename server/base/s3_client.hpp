#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/clock.hpp"
#include "server/base/outbound_http.hpp"
#include "shared/time.hpp"

namespace tovik::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// AWS Signature Version 4 of one request. `headers` must hold every header to be signed, "host"
// and "x-amz-date" among them; names are compared without case.
struct SigningRequest {
  std::string_view method;
  std::string_view canonical_uri;    // the encoded path as sent
  std::string_view canonical_query;  // sorted, encoded; "" when none
  std::vector<OutboundHeader> headers;
  std::string_view payload_sha256_hex;
  std::string_view region;
  std::string_view service = "s3";
  std::string_view amz_date;  // "20130524T000000Z"
};

// The "Authorization" header value.
std::string sign_v4(const SigningRequest& request, const Credentials& credentials);

std::string sha256_hex(std::string_view data);

// Percent-encodes an object key for a path: unreserved characters and "/" stay, all else is %XX.
std::string encode_key(std::string_view key);

// Percent-encodes a query parameter's name or value: only unreserved characters stay.
std::string encode_query_part(std::string_view text);

// One object as a listing names it.
struct ListedObject {
  std::string key;
  Timestamp last_modified;
};

// One page of a listing and, when more follow, the token that asks for the next.
struct ListPage {
  std::vector<ListedObject> objects;
  std::string next_token;  // "" on the last page
};

// One bucket on an S3-compatible endpoint, addressed path-style ("<endpoint>/<bucket>/<key>").
// Every request carries the handle's extra headers and is signed with SigV4 at the time `clock`
// gives. Any answer outside 200-299 is a failure.
class Bucket {
 public:
  // Fails when the endpoint is not an http(s) URL.
  static std::expected<Bucket, std::string> create(std::string name, std::string region, std::string endpoint,
                                                   Credentials credentials, std::shared_ptr<const OutboundHttp> http,
                                                   Clock clock = {});

  void add_header(std::string name, std::string value);

  std::expected<void, std::string> put_object(std::string_view key, std::string_view bytes,
                                              std::string_view content_type) const;
  // The object's size in bytes (a HEAD request).
  std::expected<std::uint64_t, std::string> object_size(std::string_view key) const;
  // `count` bytes of the object from byte `first` on, fewer at its end (a ranged GET).
  std::expected<std::string, std::string> get_range(std::string_view key, std::uint64_t first, std::size_t count) const;
  std::expected<void, std::string> delete_object(std::string_view key) const;
  // The objects whose keys begin with `prefix`, in key order, at most `max_keys` (1-1000) a page:
  // the first page for an empty `continuation`, else the page after the one that gave the token
  // (ListObjectsV2). An answer that cannot be read is a failure. The handle's extra headers, which
  // say how objects are written, are not sent.
  std::expected<ListPage, std::string> list_objects(std::string_view prefix, std::string_view continuation = {},
                                                    std::size_t max_keys = 1000) const;

  const std::string& name() const { return name_; }

 private:
  Bucket() = default;

  std::expected<OutboundResponse, std::string> request(std::string_view method, std::string_view key,
                                                       std::string_view body, std::string_view content_type,
                                                       std::vector<OutboundHeader> headers = {},
                                                       std::size_t max_body_bytes = SIZE_MAX) const;
  // A signed request to `path` (encoded) with `query` (sorted, encoded; "" when none).
  std::expected<OutboundResponse, std::string> send_signed(std::string_view method, const std::string& path,
                                                           const std::string& query, std::string_view body,
                                                           std::string_view content_type,
                                                           std::vector<OutboundHeader> headers,
                                                           std::size_t max_body_bytes, bool extra_headers) const;

  std::string name_;
  std::string region_;
  std::string origin_;       // "http://host:port"
  std::string host_header_;  // "host:port" as sent
  std::string base_path_;    // endpoint path without trailing "/"
  Credentials credentials_;
  std::vector<OutboundHeader> extra_headers_;
  std::shared_ptr<const OutboundHttp> http_;
  Clock clock_;
};

}  // namespace tovik::s3
