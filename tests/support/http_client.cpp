/*
 * Makes blocking HTTP exchanges with a server on the loopback interface. http_request builds the
 * text of a request, sends it through a Socket, reads until the server closes and hands the bytes
 * to parse_response; send_raw takes the same path with the caller's bytes and no parsing. The end
 * of an answer is recognised by the closed connection, so without the "connection: close" header a
 * server that keeps connections open would hold a request until its timeout.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tovik::test {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7F can
  // be negative, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Owns one connected descriptor; copying is deleted because two owners would close the same number
// twice. A failed connection leaves fd_ at -1, which the destructor skips, so callers check ok()
// before they send.
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }

  void send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a connection closed by the peer into an error return, where SIGPIPE would end the
      // test process.
      auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Ends only the sending direction: the server sees the end of input, and its answer can still be
  // received.
  void half_close() const { ::shutdown(fd_, SHUT_WR); }

  std::string receive_until_closed(std::chrono::milliseconds timeout) const {
    std::string out;
    // One deadline covers the whole answer, so a server that sends a byte now and then can't
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
      auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      // 0 means that the server closed, a negative value an error; both end the loop and keep what
      // has arrived.
      if (got <= 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace

int connect_loopback(std::uint16_t port, int type_flags, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | type_flags, 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    // The port stays 0, so the system picks one for the source address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (key == name) values.push_back(value);
  return values;
}

HttpResponse parse_response(std::string_view raw) {
  HttpResponse response;
  auto header_end = raw.find("\r\n\r\n");
  if (header_end == std::string_view::npos || !raw.starts_with("HTTP/1.")) return response;
  std::string_view head = raw.substr(0, header_end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // In a line such as "HTTP/1.1 200 OK" the code is at offsets 9 to 11, so a line under 12
  // characters has no full code and status stays 0.
  if (status_line.size() < 12) return response;
  std::from_chars(status_line.data() + 9, status_line.data() + 12, response.status);
  head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      response.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  std::string_view rest = raw.substr(header_end + 4);
  if (auto length = response.header("content-length")) {
    std::size_t size = 0;
    std::from_chars(length->data(), length->data() + length->size(), size);
    // Bytes past the announced length are dropped: with a length of 5, "hello!!" becomes "hello".
    // A body that was cut short stays short.
    rest = rest.substr(0, size);
  }
  response.body = std::string(rest);
  return response;
}

HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          std::string_view body, const HeaderList& headers) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n");
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    // A transfer-encoding header counts as well, because such a body brings its own framing.
    has_length = has_length || lower(name) == "content-length" || lower(name) == "transfer-encoding";
    request.append(name).append(": ").append(value).append("\r\n");
  }
  // These three methods announce even an empty body, with a length of 0; a GET without a body gets
  // no such header.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    request.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("\r\n").append(body);

  Socket socket(port);
  if (!socket.ok()) return {};
  socket.send_all(request);
  return parse_response(socket.receive_until_closed(std::chrono::seconds(30)));
}

std::string send_raw(std::uint16_t port, std::string_view bytes, bool half_close, std::chrono::milliseconds timeout) {
  Socket socket(port);
  // A failed connection looks the same to the caller as a server that closes without an answer: an
  // empty string.
  if (!socket.ok()) return {};
  socket.send_all(bytes);
  if (half_close) socket.half_close();
  return socket.receive_until_closed(timeout);
}

}  // namespace tovik::test
