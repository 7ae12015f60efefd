#include "desktop/tests/support/local_turn.hpp"

#include <chrono>
#include <csignal>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovik_app {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

LocalTurn::LocalTurn() : port_(free_tcp_port()) {
  pid_ = ::fork();
  if (pid_ == 0) {
    const std::string listening = "--listening-port=" + std::to_string(port_);
    ::execlp("turnserver", "turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--no-udp",
             "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", listening.c_str(), "--lt-cred-mech",
             "--user=sharer:turn-secret", "--realm=tovik.test", "--allow-loopback-peers", "--min-port=49200",
             "--max-port=49300", "--no-stdout-log", "--log-file=/dev/null", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

LocalTurn::~LocalTurn() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

bool LocalTurn::listening() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port_);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tovik_app
