#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::test {

struct HttpResponse {
  int status = 0;  // 0 when no answer could be read
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in received order
  std::string body;

  // First value of a header (name in lower case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A blocking TCP connection to 127.0.0.1:`port` (socket type flags such as SOCK_CLOEXEC added to
// SOCK_STREAM), from the loopback address `source` ("127.0.0.7") when one is given; the descriptor,
// which the caller closes, or -1 when it cannot be made.
int connect_loopback(std::uint16_t port, int type_flags = 0, const char* source = nullptr);

// One blocking HTTP/1.1 exchange on a fresh loopback connection ("connection: close" is sent).
// A body gets a content-length header unless `headers` already has one.
HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          std::string_view body = {}, const HeaderList& headers = {});

// Sends raw bytes (optionally half-closing afterwards) and returns everything the server sends back
// until it closes the connection or `timeout` passes.
std::string send_raw(std::uint16_t port, std::string_view bytes, bool half_close = true,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Parses one HTTP/1.1 response from raw bytes; status 0 when it is not one.
HttpResponse parse_response(std::string_view raw);

}  // namespace tovik::test
