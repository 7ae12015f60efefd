/*
 * Serves canned HTTP answers on the loopback interface from one background thread. The constructor
 * binds and listens before it starts that thread, so a client can connect as soon as it returns.
 * serve() accepts one client at a time and answer() reads its request, looks up the path and sends
 * the reply. The answer table and the request counts are shared with the caller's thread under
 * mutex_, while the atomic stopping_ ends the loop.
 */
#include "desktop/tests/support/static_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace tovik_app::test {

StaticHttpServer::StaticHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // sin_port was left at 0, which lets the kernel pick a free port; getsockname reads back which
  // one it was.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StaticHttpServer::~StaticHttpServer() {
  // An idle serve() sees the flag within one 50 ms poll. The join comes before the close, so the
  // thread never polls a descriptor that is already gone.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void StaticHttpServer::set(const std::string& path, int status, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  answers_[path] = Answer{status, std::move(body), std::move(content_type)};
}

int StaticHttpServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

void StaticHttpServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void StaticHttpServer::answer(int client) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd readable{client, POLLIN, 0};
    if (::poll(&readable, 1, 2000) <= 0) return;
    const ssize_t got = ::read(client, buffer, sizeof buffer);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  std::string path = request.substr(first_space + 1, second_space - first_space - 1);
  // The path is what stands between the first two spaces, without its query: "GET /a.json?v=1
  // HTTP/1.1" gives "/a.json".
  path = path.substr(0, path.find('?'));
  Answer reply{404, "not found", "text/plain"};
  {
    std::lock_guard lock(mutex_);
    // Paths without an answer are counted too. The reply is copied under the lock, so set() can
    // replace the entry while the old one is still being sent.
    ++counts_[path];
    if (const auto found = answers_.find(path); found != answers_.end()) reply = found->second;
  }
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Type: " +
                         reply.content_type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + reply.body;
  std::string_view rest = response;
  while (!rest.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a client that hung
    // up an error return here instead of a SIGPIPE that would end the process.
    const ssize_t sent = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace tovik_app::test
