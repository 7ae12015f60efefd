#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/byte_source.hpp"

namespace tovik::http {

enum class Method : std::uint8_t { get, head, post, put, patch, del, options, other };

Method parse_method(std::string_view text);
std::string_view method_name(Method method);

// Header names are kept lower-cased; lookups ignore case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // First value of the header, if present.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Appends a field (a header may repeat).
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Why a body could not be buffered; the transport records it and the input reader that needs the
// body answers for it, so a route that reads no body is not refused. `declared_too_large`: the
// Content-Length alone is over the route's limit, and nothing of the body was read; `too_large`: a
// chunked body outgrew it while it was read.
enum class BodyError : std::uint8_t { none, too_large, declared_too_large, unreadable };

struct PathParam {
  std::string_view name;  // points into the route's pattern
  std::string value;
};

struct Request {
  Method method = Method::get;
  std::string target;  // as received: path and query, undecoded
  std::string path;    // undecoded path, without the query
  std::string query;   // undecoded query text after '?', empty when none
  Headers headers;
  std::string body;
  BodyError body_error = BodyError::none;
  std::string body_error_detail;
  std::optional<std::string> peer_ip;  // the connection peer's address text, no port
  // Decoded path parameters, named as in the route pattern and in its order.
  std::vector<PathParam> params;

  // The decoded parameter of that name; a name the route's pattern does not have is a fault of the
  // caller and throws std::logic_error.
  const std::string& param(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // A body given piece by piece in place of `body` (a file, an object, bytes held with a turn): the
  // transport sends its size as the content length and drains it in bounded pieces after the head.
  std::shared_ptr<ByteSource> source{};
};

// {"error": message} with content type application/json.
Response json_error(unsigned status, std::string_view message);
// An already serialised JSON document.
Response json_text(unsigned status, std::string body);
// Plain text with "text/plain; charset=utf-8".
Response plain_text(unsigned status, std::string body);
// A status without body or content type.
Response empty(unsigned status);

}  // namespace tovik::http
