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

// A request the store did not carry out: why, and whether the store said that no object has the
// key (a 404, which is all a HEAD can say, or the code NoSuchKey).
struct Failure {
  std::string description;
  bool no_such_key = false;
};

// One bucket on an S3-compatible endpoint, addressed path-style ("<endpoint>/<bucket>/<key>").
// Every request is signed with SigV4 at the time `clock` gives; a put also carries the handle's
// put headers (how the object is written: encryption, access). Reads, deletes and listings never
// do: the store refuses a GET or HEAD of an encrypted object that names its encryption (400).
// Any answer outside 200-299 is a failure.
class Bucket {
 public:
  // Fails when the endpoint is not an http(s) URL.
  static std::expected<Bucket, std::string> create(std::string name, std::string region, std::string endpoint,
                                                   Credentials credentials, std::shared_ptr<const OutboundHttp> http,
                                                   Clock clock = {});

  // A header that every later put of this handle carries.
  void add_put_header(std::string name, std::string value);

  std::expected<void, std::string> put_object(std::string_view key, std::string_view bytes,
                                              std::string_view content_type) const;
  // The object's size in bytes (a HEAD request).
  std::expected<std::uint64_t, Failure> object_size(std::string_view key) const;
  // `count` bytes of the object from byte `first` on, fewer at its end (a ranged GET).
  std::expected<std::string, std::string> get_range(std::string_view key, std::uint64_t first, std::size_t count) const;
  std::expected<void, std::string> delete_object(std::string_view key) const;
  const std::string& name() const { return name_; }

 private:
  Bucket() = default;

  std::expected<OutboundResponse, Failure> request(std::string_view method, std::string_view key,
                                                       std::string_view body, std::string_view content_type,
                                                       std::vector<OutboundHeader> headers = {},
                                                       std::size_t max_body_bytes = SIZE_MAX) const;
  // A signed request to `path` (encoded).
  std::expected<OutboundResponse, Failure> send_signed(std::string_view method, const std::string& path,
                                                           std::string_view body,
                                                           std::string_view content_type,
                                                           std::vector<OutboundHeader> headers,
                                                           std::size_t max_body_bytes) const;

  std::string name_;
  std::string region_;
  std::string origin_;       // "http://host:port"
  std::string host_header_;  // "host:port" as sent
  std::string base_path_;    // endpoint path without trailing "/"
  Credentials credentials_;
  std::vector<OutboundHeader> put_headers_;
  std::shared_ptr<const OutboundHttp> http_;
  Clock clock_;
};

}  // namespace tovik::s3
